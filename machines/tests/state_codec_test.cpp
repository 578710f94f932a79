// The savestate binary encoding: bytes of each kind of value, the reader's failures, and every device record
// with a field list, with expected bytes worked out by hand from the little-endian layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machines/state_codec.h"
#include "spectrum/ay.h"
#include "spectrum/dac.h"
#include "spectrum/joystick.h"
#include "spectrum/ula.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts with nothing between them, just as the encoding does. A count has to be given as
// a part of its own, usually through u64_le.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the eight-byte form used for counts and lengths, lowest byte first: 300 becomes 0x2C,
// 0x01 and six zero bytes.
Bytes u64_le(uint64_t v) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record with an empty field list, so it takes no bytes in a payload. A sequence of these cannot
// have its count checked against the bytes left, which is why the reader needs a separate limit
// for it.
struct Bodiless {};
template <class V>
void visit_fields(V&, Bodiless&) {}

// A record inside a record, used to check that an error names the whole path to the failing field.
struct Holder {
    uint8_t tag = 0;
    KempstonState pad;
};
template <class V>
void visit_fields(V& v, Holder& r) {
    // The order of these calls is the byte order of the record, and the names are what error
    // messages show.
    v("tag", r.tag);
    v("pad", r.pad);
}

// ---- Encoding of each kind of value, and reading it back.

struct EncodingCase {
    std::string what;
    Bytes bytes;
    std::function<void(StateWriter&)> write;
    std::function<bool(StateReader&)> reads_back;  // the value again, every byte consumed
};

template <class T>
EncodingCase encoding(std::string what, T value, Bytes bytes) {
    // The lambdas keep their own copy of the value, since the case outlives this call. They also
    // hide T, so that values of many types fit in one list of EncodingCase.
    return {what, bytes, [value](StateWriter& w) { w.write(value); },
            [value](StateReader& r) {
                T back{};
                r.read(back);
                // Checking remaining() catches a reader that gets the right value but leaves part
                // of the encoding unread.
                return r.ok() && back == value && r.remaining() == 0;
            }};
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesItsBytesAndReadsThemBack) {
    const EncodingCase& c = GetParam();
    StateWriter w;
    c.write(w);
    ASSERT_TRUE(w.ok()) << c.what;
    EXPECT_EQ(w.bytes, c.bytes) << c.what;
    // The reader gets the bytes worked out by hand, not those just written, so matching mistakes
    // in writer and reader cannot cancel each other out.
    StateReader r(c.bytes);
    EXPECT_TRUE(c.reads_back(r)) << c.what << (r.ok() ? "" : ": " + r.error().message());
}

// Byte vectors, text, sequences and maps begin with a u64 count, while fixed arrays and tuples
// have none because their type settles the length. The count for text is in bytes: é takes two in
// UTF-8, so the two-character text is written with length 3. The map case lists key 9 before key 2
// to show that the keys are written in order.
INSTANTIATE_TEST_SUITE_P(
    Values, Encoding,
    testing::Values(
        encoding("empty byte vector is eight zero bytes", Bytes{}, Bytes(8, 0)),
        encoding("byte vector: count then raw bytes", Bytes{0xAA, 0xBB}, cat({u64_le(2), {0xAA, 0xBB}})),
        encoding("absent optional is one zero byte", std::optional<uint8_t>{}, Bytes{0}),
        encoding("present optional: tag 1 then the value", std::optional<uint8_t>{0x2A}, Bytes{1, 0x2A}),
        encoding("bool true", true, Bytes{1}), encoding("u16 little-endian", uint16_t{0x1234}, Bytes{0x34, 0x12}),
        encoding("u32 little-endian", uint32_t{0xDEADBEEF}, Bytes{0xEF, 0xBE, 0xAD, 0xDE}),
        encoding("u64 little-endian", uint64_t{0x0102030405060708}, Bytes{8, 7, 6, 5, 4, 3, 2, 1}),
        encoding("i16 two's complement", int16_t{-2}, Bytes{0xFE, 0xFF}),
        encoding("i64 two's complement", int64_t{-1}, Bytes(8, 0xFF)),
        encoding("f32 bit pattern", 1.0f, Bytes{0x00, 0x00, 0x80, 0x3F}),
        encoding("f64 bit pattern", -2.0, Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}),
        encoding("enum as u32 variant index", ClassicInterface::Cursor, Bytes{3, 0, 0, 0}),
        encoding("text: byte length then UTF-8", std::string("h\xC3\xA9"), cat({u64_le(3), {'h', 0xC3, 0xA9}})),
        encoding("path as text", std::filesystem::path("/t/a.tap"), cat({u64_le(8), text_bytes("/t/a.tap")})),
        encoding("fixed array has no count", std::array<uint16_t, 2>{1, 2}, Bytes{1, 0, 2, 0}),
        encoding("fixed byte array has no count", std::array<uint8_t, 3>{7, 8, 9}, Bytes{7, 8, 9}),
        encoding("sequence: count then elements", std::vector<uint16_t>{0x0102, 0x0304},
                 cat({u64_le(2), {0x02, 0x01, 0x04, 0x03}})),
        encoding("queue front to back", std::deque<bool>{true, false, true}, cat({u64_le(3), {1, 0, 1}})),
        encoding("map in ascending key order", std::map<uint8_t, uint16_t>{{9, 0x0A0B}, {2, 0x0304}},
                 cat({u64_le(2), {2, 0x04, 0x03, 9, 0x0B, 0x0A}})),
        encoding("optional text", std::optional<std::string>("ab"), cat({{1}, u64_le(2), {'a', 'b'}})),
        encoding("tuple back to back", std::tuple<uint8_t, bool, uint16_t>{5, true, 0x0607}, Bytes{5, 1, 7, 6})),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- The reader's failures.

struct FailureCase {
    std::string what;
    Bytes input;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*decode)(StateReader&);
    std::string root;  // the innermost message
};

class DecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailure, GivesItsMessage) {
    const FailureCase& c = GetParam();
    StateReader r(c.input);
    c.decode(r);
    ASSERT_FALSE(r.ok()) << c.what;
    // root() leaves out the "decoding ..." context that message() puts in front, so these cases
    // need not care which field was being read.
    EXPECT_EQ(r.error().root(), c.root) << c.what;
}

// How much is reported missing depends on the kind of value. Containers name the first element
// that does not fit: ten bytes hold five u16 values, and the sixth lacks 2 bytes. Text names the
// whole shortfall, 10 counted less 3 present. For bad UTF-8, the sequence length covers the bytes
// that could still have begun a character: 0xE0 must not be followed by 0x80, so just 1 is bad,
// while 0xF0 0x9F 0x98 is a good start spoiled by the 'y', which makes 3.
INSTANTIATE_TEST_SUITE_P(
    Primitives, DecodeFailure,
    testing::Values(
        FailureCase{"bool byte 2", {2}, [](StateReader& r) { r.read<bool>(); }, "invalid bool byte 2, expected 0 or 1"},
        FailureCase{"optional tag 2",
                    {2, 0x55},
                    [](StateReader& r) { r.read<std::optional<uint8_t>>(); },
                    "invalid optional-value tag 2, expected 0 <= tag <= 1"},
        FailureCase{"u32 with two bytes left",
                    {1, 2},
                    [](StateReader& r) { r.read<uint32_t>(); },
                    "unexpected end of input: 2 bytes missing"},
        FailureCase{"f64 with seven bytes left", Bytes(7, 0), [](StateReader& r) { r.read<double>(); },
                    "unexpected end of input: 1 byte missing"},
        FailureCase{"byte vector counting 2^40 with ten bytes behind",
                    cat({u64_le(uint64_t{1} << 40), Bytes(10, 0xEE)}), [](StateReader& r) { r.read<Bytes>(); },
                    "unexpected end of input: 1 byte missing"},
        FailureCase{"u16 sequence counting 2^40 runs out after five elements",
                    cat({u64_le(uint64_t{1} << 40), Bytes(10, 0xEE)}),
                    [](StateReader& r) { r.read<std::vector<uint16_t>>(); },
                    "unexpected end of input: 2 bytes missing"},
        FailureCase{"2^40 elements that take no bytes", u64_le(uint64_t{1} << 40),
                    [](StateReader& r) { r.read<std::vector<Bodiless>>(); },
                    "invalid length 1099511627776 for a sequence of elements that take no bytes"},
        FailureCase{"16K bank of 16,383 bytes", cat({u64_le(16383), Bytes(16383, 0)}),
                    [](StateReader& r) { (void)decode_bytes_16k(r); }, "expected 16384 elements, got 16383"},
        FailureCase{"exact-size image one byte short", cat({u64_le(49151), Bytes(49151, 0)}),
                    [](StateReader& r) { r.exact_size(r.read<Bytes>(), 49152); }, "expected 49152 elements, got 49151"},
        FailureCase{"enum index 4 of 4",
                    {4, 0, 0, 0},
                    [](StateReader& r) { r.read<ClassicInterface>(); },
                    "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        FailureCase{"text longer than the input", cat({u64_le(10), {'a', 'b', 'c'}}),
                    [](StateReader& r) { r.read<std::string>(); }, "unexpected end of input: 7 bytes missing"},
        FailureCase{"text with a byte that starts nothing", cat({u64_le(3), {'a', 'b', 0xFF}}),
                    [](StateReader& r) { r.read<std::string>(); },
                    "invalid UTF-8 in text: valid up to byte 2, then a bad sequence of 1 byte"},
        FailureCase{"text with an overlong three-byte form", cat({u64_le(3), {0xE0, 0x80, 0x80}}),
                    [](StateReader& r) { r.read<std::string>(); },
                    "invalid UTF-8 in text: valid up to byte 0, then a bad sequence of 1 byte"},
        FailureCase{"text with a four-byte form broken at its last byte",
                    cat({u64_le(5), {'x', 0xF0, 0x9F, 0x98, 'y'}}), [](StateReader& r) { r.read<std::string>(); },
                    "invalid UTF-8 in text: valid up to byte 1, then a bad sequence of 3 bytes"},
        FailureCase{"text cut off inside a character", cat({u64_le(4), {'a', 'b', 0xE2, 0x82}}),
                    [](StateReader& r) { r.read<std::string>(); },
                    "invalid UTF-8 in text: valid up to byte 2, then a cut-off sequence"},
        FailureCase{"path that is not UTF-8", cat({u64_le(2), {'/', 0xC0}}),
                    [](StateReader& r) { r.read<std::filesystem::path>(); },
                    "invalid UTF-8 in text: valid up to byte 1, then a bad sequence of 1 byte"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StateReader, KeepsTheFirstFailureAndReadsNothingAfterIt) {
    // The 2 is no valid bool. The 1 and the 5 would be good values for the next two fields, so
    // reading on after the failure would show in second and third.
    const Bytes input{2, 1, 5};
    StateReader r(input);
    bool first = false, second = false;
    uint8_t third = 0;
    r("first", first);
    r("second", second);
    r("third", third);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decoding first: invalid bool byte 2, expected 0 or 1");
    EXPECT_FALSE(second);
    EXPECT_EQ(third, 0);
    // The failing byte counts as consumed. The two reads after it moved nothing.
    EXPECT_EQ(r.remaining(), 2u);
}

TEST(StateReader, NamesTheNestedFieldThatFailed) {
    const Bytes input{7, 0, 0, 0, 0, 3, 0, 0, 0};  // tag, then KempstonState with fire = 3
    StateReader r(input);
    Holder h;
    r.read(h);
    ASSERT_FALSE(r.ok());
    // Nested names are joined with dots, outermost first, and the bytes before fire decode without
    // complaint.
    EXPECT_EQ(r.error().message(), "decoding pad.fire: invalid bool byte 3, expected 0 or 1");
}

TEST(StateReader, IgnoresBytesAfterTheLastField) {
    const Bytes input{1, 0, 1, 0, 0, 1, 0, 1, 0xEE, 0xFF};
    StateReader r(input);
    KempstonState k;
    r.read(k);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(k.right && k.down && k.fire2 && k.start);
    EXPECT_FALSE(k.left || k.up || k.fire || k.a);
    // The record takes eight bytes, one for each flag. Leaving the rest alone is what lets records
    // follow one another in a single buffer.
    EXPECT_EQ(r.remaining(), 2u);
}

TEST(StateReader, ReadsElementsThatTakeNoBytesUpToAPlausibleCount) {
    const Bytes input = u64_le(3);
    StateReader r(input);
    // No bytes follow the count, yet this is not an end-of-input error, because the elements need
    // none.
    EXPECT_EQ(r.read<std::vector<Bodiless>>().size(), 3u);
    EXPECT_TRUE(r.ok());
}

// ---- A damaged count costs no memory: it is held against the bytes left before anything is allocated.

struct Allocations {
    // Bytes handed out and not yet returned, over all containers that use CountingAllocator.
    size_t live = 0;
    // The highest value live has reached since the last reset.
    size_t peak = 0;
};
// Global because containers create and convert their allocators themselves, leaving no instance in
// which a test could look up the totals. Each case has to reset it before decoding.
Allocations g_allocations;

// Hands out memory as std::allocator does and keeps the most it had out at once.
template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    // std::map allocates tree nodes, not pairs, so it converts the allocator to one for its node
    // type. There is no state to carry over.
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n) {
        // T is the type really allocated, which for a map is the node, so its links are counted
        // along with the entry.
        g_allocations.live += n * sizeof(T);
        g_allocations.peak = std::max(g_allocations.peak, g_allocations.live);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) {
        g_allocations.live -= n * sizeof(T);
        std::allocator<T>{}.deallocate(p, n);
    }
    // There are no members to compare, so any two are equal and memory from one may be released
    // through another, as containers expect when they move or swap.
    bool operator==(const CountingAllocator&) const = default;
};

// Large in memory, one byte in a payload.
struct Wide {
    uint8_t id = 0;
    // Missing from the field list below, so it adds 4,096 bytes to each element in memory and none
    // to the payload. This makes a reservation based on a false count easy to see in the peak.
    std::array<uint8_t, 4096> scratch{};
};
template <class V>
void visit_fields(V& v, Wide& r) {
    v("id", r.id);
}

using WideList = std::vector<Wide, CountingAllocator<Wide>>;
using CountedMap =
    std::map<uint32_t, uint32_t, std::less<uint32_t>, CountingAllocator<std::pair<const uint32_t, uint32_t>>>;
using CountedBlocks =
    std::map<uint32_t, Bytes, std::less<uint32_t>, CountingAllocator<std::pair<const uint32_t, Bytes>>>;

// An entry as read_blocks expects it: u32 key, u64 length, then the contents. Only the low 16 bits
// of the key are written, so keys must stay below 65,536. With 512 bytes of contents an entry
// takes 4 + 8 + 512 = 524 bytes.
Bytes block_entry(uint32_t key, size_t length) {
    return cat(
        {{static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8), 0, 0}, u64_le(length), Bytes(length, 0xB1)});
}
Bytes repeat(const Bytes& b, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct CountCase {
    std::string what;
    Bytes input;
    void (*decode)(StateReader&);
    std::string root;   // the innermost message; empty when the input is read whole
    size_t peak_bytes;  // the most the containers may have had allocated
};

// Lets the test framework print the case by name instead of dumping its input, which can run to
// more than 150,000 bytes.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

class CountAgainstBytes : public testing::TestWithParam<CountCase> {};

TEST_P(CountAgainstBytes, IsRefusedBeforeItCostsMemory) {
    const CountCase& c = GetParam();
    // The totals are global, so without this the peak of an earlier case would count against this
    // one.
    g_allocations = {};
    StateReader r(c.input);
    c.decode(r);
    // Whatever was decoded, in part or in full, is destroyed before decode returns, so a remainder
    // would be a leak on the success or the failure path.
    EXPECT_EQ(g_allocations.live, 0u) << c.what;
    EXPECT_LE(g_allocations.peak, c.peak_bytes) << c.what;
    if (c.root.empty()) {
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    } else {
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().root(), c.root) << c.what;
    }
}

// A peak of 0 means that the count was refused before any allocation. The 1000 whole records are
// allowed 2 × 1024 elements, since a growing vector holds its old and new buffers at once. The
// case with the empty second block has 524 + 299 × 12 + 300 × 512 = 157,712 bytes behind its
// count, more than the 300 × 524 = 157,200 needed, so it passes the count check and fails on the
// length of entry 2. Block contents use the ordinary allocator, so for blocks the peak covers the
// map nodes alone.
INSTANTIATE_TEST_SUITE_P(
    Containers, CountAgainstBytes,
    testing::Values(
        CountCase{"1000 wide records with 999 bytes behind", cat({u64_le(1000), Bytes(999, 7)}),
                  [](StateReader& r) { (void)r.read<WideList>(); }, "unexpected end of input: 1 byte missing", 0},
        CountCase{"1000 wide records, all there", cat({u64_le(1000), Bytes(1000, 7)}),
                  [](StateReader& r) { EXPECT_EQ(r.read<WideList>().size(), 1000u); }, "", 2 * 1024 * sizeof(Wide)},
        CountCase{"a map counting 1000 entries with 500 behind", cat({u64_le(1000), Bytes(500 * 8, 1)}),
                  [](StateReader& r) { (void)r.read<CountedMap>(); }, "unexpected end of input: 8 bytes missing", 0},
        CountCase{"blocks counting 1000 with two behind", cat({u64_le(1000), repeat(block_entry(1, 512), 2)}),
                  [](StateReader& r) {
                      CountedBlocks m;
                      r.read_blocks("sectors", m, 512);
                  },
                  "unexpected end of input: 524 bytes missing", 0},
        CountCase{"blocks whose second is empty",
                  cat({u64_le(300), block_entry(1, 512), repeat(block_entry(2, 0), 299), Bytes(300 * 512, 0)}),
                  [](StateReader& r) {
                      CountedBlocks m;
                      r.read_blocks("sectors", m, 512);
                  },
                  "entry 2 holds 0 bytes, 512 expected", 2 * 1024},
        CountCase{"three whole blocks", cat({u64_le(3), block_entry(1, 512), block_entry(2, 512), block_entry(3, 512)}),
                  [](StateReader& r) {
                      CountedBlocks m;
                      r.read_blocks("sectors", m, 512);
                      ASSERT_EQ(m.size(), 3u);
                      EXPECT_EQ(m.at(3), Bytes(512, 0xB1));
                  },
                  "", 3 * 1024}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StateReader, BlocksOfTheWrongLengthNameTheField) {
    // The extra byte brings the input after the count to 4 + 8 + 511 + 1 = 524, the size of one
    // whole entry. Without it the count check would fail first and the wrong length would not be
    // reached.
    const Bytes input = cat({u64_le(1), block_entry(9, 511), Bytes(1, 0)});
    StateReader r(input);
    std::map<uint32_t, Bytes> m{{4, Bytes(512, 1)}};
    r("overlay", m);
    ASSERT_TRUE(r.ok()) << "a plain map takes any length";
    StateReader blocks(input);
    // Same input and same map as above, so the fixed block size is the only reason for the
    // different outcome. read_blocks takes the field name itself and puts it in the error.
    blocks.read_blocks("overlay", m, 512);
    ASSERT_FALSE(blocks.ok());
    EXPECT_EQ(blocks.error().message(), "decoding overlay: entry 9 holds 511 bytes, 512 expected");
}

TEST(StateReader, SharedPrimitivesReadOneBufferInTurn) {
    // The parts are, in order, a bool, a byte vector, a 16K bank with its count, a text, a present
    // optional and an absent one.
    const Bytes input = cat({{1},
                             u64_le(2),
                             {0xAB, 0xCD},
                             cat({u64_le(16384), Bytes(16384, 0x5A)}),
                             u64_le(2),
                             {'o', 'k'},
                             {1, 0x33},
                             {0}});
    StateReader r(input);
    EXPECT_EQ(decode_bool(r).value(), true);
    EXPECT_EQ(decode_byte_vec(r).value(), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(decode_bytes_16k(r).value(), Bytes(16384, 0x5A));
    EXPECT_EQ(decode_string(r).value(), "ok");
    EXPECT_EQ(decode_option_u8(r).value(), std::optional<uint8_t>(0x33));
    EXPECT_EQ(decode_option_u8(r).value(), std::nullopt);
    // Each helper must stop exactly at the end of its own value. One byte too many or too few
    // would spoil every read that follows, or leave a remainder here.
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(StateWriter, RefusesTextThatIsNotUtf8) {
    struct Case {
        const char* what;
        std::function<void(StateWriter&)> write;
        const char* message;
    };
    // 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte character whose second byte is
    // absent. Paths and plain text have separate messages.
    const std::vector<Case> cases = {
        {"path", [](StateWriter& w) { w.write(std::filesystem::path("/tapes/\xFF.tap")); },
         "path contains invalid UTF-8 characters"},
        {"text", [](StateWriter& w) { w.write(std::string("a\xC3")); }, "text contains invalid UTF-8 characters"},
    };
    for (const Case& c : cases) {
        StateWriter w;
        c.write(w);
        ASSERT_FALSE(w.ok()) << c.what;
        EXPECT_EQ(w.error().message(), c.message) << c.what;
        // The text is checked before its length goes out, so a refusal leaves no stray count in
        // the buffer.
        EXPECT_TRUE(w.bytes.empty()) << c.what;
    }
}

TEST(StateWriter, OptionalU8HelperWritesTagAndByte) {
    StateWriter w;
    encode_option_u8(w, 0x7F);
    encode_option_u8(w, std::nullopt);
    // The absent value is the tag 0 alone, with no placeholder for the missing byte.
    EXPECT_EQ(w.bytes, (Bytes{1, 0x7F, 0}));
}

// ---- Every device record with a field list, through writer and reader.

struct RecordCase {
    std::string name;
    Bytes bytes;
    // Works on a copy of the sample held in the closure, so it can be called at any time after the
    // table is built.
    std::function<Bytes()> encode;
    std::function<Bytes(const Bytes&, size_t&)> decode_and_reencode;  // also reports the bytes left unread
};

template <class T>
Bytes encode_record(const T& value) {
    StateWriter w;
    w.write(value);
    return w.bytes;
}

template <class T>
RecordCase record(std::string name, T value, Bytes bytes) {
    // The round trip is judged by encoding the decoded record again and comparing bytes, so the
    // record types need no equality operator. A field that is not saved therefore has no part in
    // the comparison.
    return {name, bytes, [value] { return encode_record(value); },
            [](const Bytes& input, size_t& left) {
                StateReader r(input);
                T back{};
                r.read(back);
                left = r.remaining();
                // A failed decode gives an empty vector, which differs from the expected bytes of
                // every record in the table and so fails the test.
                return r.ok() ? encode_record(back) : Bytes{};
            }};
}

// Nearly every byte here is different, so two fields in the wrong order or a value written high
// byte first changes the output: hc = 0x0102 has to appear as 0x02, 0x01.
Ula sample_ula() {
    Ula u;
    u.hc = 0x0102;
    u.vc = 0x0304;
    u.frame = 0x05060708;
    u.timing = VideoTiming{0x090A, 0x0B0C, 0x0D0E, 0x0F10, 0x11121314, 0x1516};
    u.frame_complete = true;
    u.last_advance_from = 0x1718191A;
    return u;
}

UlaPort sample_ula_port() {
    UlaPort p;
    p.border = 5;
    p.mic = true;
    p.ear_in = true;
    // Each row has a different bit clear, so rows in the wrong order cannot go unnoticed.
    p.rows = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};
    p.attr_writes.push_back(42);  // a per-frame list, not saved
    return p;
}

UlaPlus sample_ula_plus() {
    UlaPlus p;
    // The largest entry is 3 × 63 = 189, so the values fit in a byte and all 64 are different.
    for (size_t i = 0; i < p.palette.size(); ++i) p.palette[i] = static_cast<uint8_t>(3 * i);
    p.select = 0x45;
    p.enabled = true;
    return p;
}

Bytes ula_plus_bytes() {
    Bytes b;
    for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(3 * i));
    return cat({b, {0x45, 1}});
}

KempstonState sample_kempston() {
    KempstonState k;
    k.right = k.down = k.fire2 = k.start = true;
    return k;
}

Ay sample_ay() {
    Ay a;
    for (int i = 0; i < 16; ++i) a.regs[i] = static_cast<uint8_t>(i + 1);
    a.selected_reg = 7;
    a.tone_counter = {0x0102, 0x0304, 0x0506};
    a.tone_high = {true, false, true};
    a.noise_counter = 0x0708;
    // Needs 17 bits, so a field saved in 16 would lose its top 1.
    a.noise_lfsr = 0x0001ABCD;
    a.noise_toggle = true;
    a.env_tick = 0x11223344;
    a.env_internal = 9;
    a.env_level = 31;
    a.env_first = false;
    a.env_rev = true;
    a.aymode_ay = false;
    // These four doubles are exact in binary and can be compared byte for byte. The negative one
    // also covers the sign bit.
    a.threshold = 80.0;
    a.accumulated = 0.5;
    a.tone_frac = 0.25;
    a.env_frac = -1.0;
    a.samples[0].push_back(0.5f);  // not saved
    return a;
}

Bytes ay_bytes() {
    // Grouped by field in the order they are saved. The row {9, 31, 0, 1, 0} holds env_internal,
    // env_level, env_first, env_rev and aymode_ay.
    return cat({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                {7},
                {0x02, 0x01, 0x04, 0x03, 0x06, 0x05},
                {1, 0, 1},
                {0x08, 0x07},
                {0xCD, 0xAB, 0x01, 0x00},
                {1},
                {0x44, 0x33, 0x22, 0x11},
                {9, 31, 0, 1, 0},
                {0, 0, 0, 0, 0, 0, 0x54, 0x40},    // 80.0
                {0, 0, 0, 0, 0, 0, 0xE0, 0x3F},    // 0.5
                {0, 0, 0, 0, 0, 0, 0xD0, 0x3F},    // 0.25
                {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}});  // -1.0
}

Dac sample_dac() {
    Dac d;
    // 3,500,000 is 0x003567E0 and 44,100 is 0x0000AC44, which gives the two four-byte groups at
    // the start of the expected record.
    d.clock_rate = 3500000;
    d.sample_rate = 44100;
    d.levels = {1, 2, 3, 0x80};
    return d;
}

class RecordRoundTrip : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordRoundTrip, WritesItsLayoutAndReadsItBack) {
    const RecordCase& c = GetParam();
    EXPECT_EQ(c.encode(), c.bytes) << c.name;
    Bytes with_tail = c.bytes;
    // Two foreign bytes after the record show that the reader stops at its end. They must still be
    // unread afterwards, which the check on left confirms.
    with_tail.insert(with_tail.end(), {0xEE, 0xEE});
    size_t left = 0;
    EXPECT_EQ(c.decode_and_reencode(with_tail, left), c.bytes) << c.name;
    EXPECT_EQ(left, 2u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordRoundTrip,
    testing::Values(record("Ula", sample_ula(),
                           Bytes{0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x0A, 0x09, 0x0C, 0x0B, 0x0E, 0x0D,
                                 0x10, 0x0F, 0x14, 0x13, 0x12, 0x11, 0x16, 0x15, 0x01, 0x1A, 0x19, 0x18, 0x17}),
                    record("UlaPort", sample_ula_port(),
                           Bytes{5, 1, 0, 1, 0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F}),
                    record("UlaPlus", sample_ula_plus(), ula_plus_bytes()),
                    record("VideoTiming", kTiming48K,
                           Bytes{0xBF, 0x01, 0x37, 0x01, 0x74, 0x00, 0x00, 0x00, 0x3C, 0, 0, 0, 0x80, 0}),
                    record("KempstonState", sample_kempston(), Bytes{1, 0, 1, 0, 0, 1, 0, 1}),
                    record("Ay", sample_ay(), ay_bytes()),
                    record("Dac", sample_dac(), Bytes{0xE0, 0x67, 0x35, 0x00, 0x44, 0xAC, 0, 0, 1, 2, 3, 0x80})),
    [](const auto& info) { return info.param.name; });

TEST(RecordRoundTrip, LeavesUnsavedListsEmpty) {
    const Bytes port_bytes = encode_record(sample_ula_port());
    StateReader r(port_bytes);
    UlaPort port;
    r.read(port);
    EXPECT_TRUE(r.ok());
    // The sample had one entry in this list. It is neither written nor restored, so the record
    // read back keeps the empty list it was constructed with, while rows, which is saved, returns
    // intact.
    EXPECT_TRUE(port.attr_writes.empty());
    EXPECT_EQ(port.rows, sample_ula_port().rows);

    // Starts from the bytes written by hand, so this half of the test does not depend on the
    // writer.
    const Bytes ay = ay_bytes();
    StateReader ra(ay);
    Ay back;
    ra.read(back);
    EXPECT_TRUE(ra.ok());
    EXPECT_TRUE(back.samples[0].empty());
    // env_frac is the last field in the layout, so its correct value shows that the reader was
    // still in step at the end of the record.
    EXPECT_EQ(back.env_frac, -1.0);
}

}  // namespace
