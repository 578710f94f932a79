// The CPU record of a savestate: its bytes, its round trip with each prefix and interrupt mode, the three
// model tags, and the failures of a malformed record. No core instance is needed: only the mirror is encoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machines/cpu_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Holds the bare record that encode_cpu appends to an empty writer, so offset 0 is the first byte
// of the tag's length and the fixed offsets used in these tests count from there.
Bytes encoded(const Cpu& cpu) {
    StateWriter w;
    encode_cpu(w, cpu);
    return w.bytes;
}

// Pins the exact bytes, because a save and load through the same code would still pass if both
// sides changed the layout together. The pieces add up to 12 + 4 + 18 + 2 + 16 + 5 = 57 bytes.
TEST(CpuRecord, PowerOnCpuIsTheBlobThenTheLineThenTheFrameClock) {
    Cpu cpu;
    cpu.int_active = true;
    // Four different bytes make the order visible: the u32 must come out as 78 56 34 12, low byte
    // first.
    cpu.frame_ts = 0x12345678;
    // Bytes(18, 0) needs its parentheses, which mean eighteen zeros; in braces it would be the two
    // bytes 18 and 0.
    const Bytes expected = cat({{4, 0, 0, 0, 0, 0, 0, 0, 'N', 'M', 'O', 'S'},
                                {0xFF, 0xFF, 0xFF, 0xFF},  // af, afAlt
                                Bytes(18, 0),              // regs, regsAlt, ix, iy, pc
                                {0xFF, 0xFF},              // sp
                                Bytes(16, 0),              // memptr up to flavour, no prefix
                                {1, 0x78, 0x56, 0x34, 0x12}});
    EXPECT_EQ(encoded(cpu), expected);
}

struct PrefixCase {
    uint8_t prefix;
    size_t length;
    Bytes at_48;  // the prefix's presence byte and, when present, its u32 kind
};

class CpuRecordPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(CpuRecordPrefix, HasItsLengthAndRestoresThePrefix) {
    const PrefixCase& c = GetParam();
    Cpu cpu;
    cpu.inner.prefix = c.prefix;
    const Bytes bytes = encoded(cpu);
    // Stops the test on a wrong length, since the slice below reads as far as offset 53 and would
    // run past the end of a short record.
    ASSERT_EQ(bytes.size(), c.length);
    EXPECT_EQ(Bytes(bytes.begin() + 48, bytes.begin() + 48 + c.at_48.size()), c.at_48);
    StateReader r(bytes);
    const auto back = decode_cpu(r);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->inner.prefix, c.prefix);
    // A decoder that took the wrong width for the prefix would leave bytes over here or run out of
    // input earlier.
    EXPECT_EQ(r.remaining(), 0u);
}

// A present prefix adds a four-byte kind after its presence byte, so the record grows from 57 to
// 61 bytes and the fields behind it move up by four. The kind is an index, not the opcode: 0xDD is
// written as 0 and 0xFD as 1.
INSTANTIATE_TEST_SUITE_P(Prefixes, CpuRecordPrefix,
                         testing::Values(PrefixCase{kNoPrefix, 57, {0}}, PrefixCase{0xDD, 61, {1, 0, 0, 0, 0}},
                                         PrefixCase{0xFD, 61, {1, 1, 0, 0, 0}}));

// Gives the register words distinct values and sets iff1 and iff2 apart, so that two swapped
// fields fail the comparison. The fields that the record does not carry are set to the opposite of
// what decoding must produce.
Cpu busy_cpu(uint8_t im, uint8_t prefix) {
    Cpu cpu;
    Z80& z = cpu.inner;
    z.af = 0x1122;
    z.afAlt = 0x3344;
    z.regs = {0x5566, 0x7788, 0x99AA};
    z.regsAlt = {0xBBCC, 0xDDEE, 0xF001};
    z.index = {0x0203, 0x0405};
    z.pc = 0x0607;
    z.sp = 0x0809;
    z.memptr = 0x0A0B;
    z.lastEi = true;
    z.ir = 0x0C0D;
    z.im = im;
    z.iff1 = true;
    z.iff2 = false;
    z.halt = true;
    z.prefix = prefix;
    z.r = 0x7E;
    z.flavour = {true, false};
    z.z80n = true;
    cpu.int_active = true;
    // Larger than 65,535, so a frame clock cut to 16 bits would not survive the round trip.
    cpu.frame_ts = 69887;
    cpu.push_pending = false;
    cpu.pull_pending = true;
    return cpu;
}

class CpuRecordRoundTrip : public testing::TestWithParam<std::tuple<uint8_t, uint8_t>> {};

TEST_P(CpuRecordRoundTrip, RestoresEveryRegisterWithZ80nOffAndAPushPending) {
    const auto [im, prefix] = GetParam();
    const Cpu original = busy_cpu(im, prefix);
    Bytes bytes = encoded(original);
    // Bytes after the record stand for whatever follows it in a larger state; decode_cpu must
    // leave all three unread.
    bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE});
    StateReader r(bytes);
    const auto back = decode_cpu(r);
    ASSERT_TRUE(back.ok()) << back.error().message();
    Z80 want = original.inner;
    // The original has z80n on, but the record has no byte for it and a decoded CPU comes back
    // with it off.
    want.z80n = false;
    EXPECT_EQ(back->inner, want);
    EXPECT_TRUE(back->int_active);
    EXPECT_EQ(back->frame_ts, 69887u);
    EXPECT_EQ(back->handle, nullptr);
    // busy_cpu set these two flags the other way round, so the values seen here come from
    // decode_cpu itself and not from the record.
    EXPECT_TRUE(back->push_pending);
    EXPECT_FALSE(back->pull_pending);
    EXPECT_EQ(r.remaining(), 3u);
}

INSTANTIATE_TEST_SUITE_P(ModesAndPrefixes, CpuRecordRoundTrip,
                         testing::Combine(testing::Values(0, 1, 2), testing::Values(kNoPrefix, 0xDD, 0xFD)));

// The record with its 12-byte NMOS tag swapped for another.
Bytes retagged(const Bytes& nmos, const Bytes& tag) {
    Bytes out = tag;
    out.insert(out.end(), nmos.begin() + 12, nmos.end());
    return out;
}

// The tag is an eight-byte little-endian length and then its text. BM1 is one byte shorter than
// NMOS, so the fields after it start at offset 11 instead of 12 and the decoder has to follow the
// length.
const Bytes kCmosTag = {4, 0, 0, 0, 0, 0, 0, 0, 'C', 'M', 'O', 'S'};
const Bytes kBm1Tag = {3, 0, 0, 0, 0, 0, 0, 0, 'B', 'M', '1'};

TEST(CpuRecord, CmosAndBm1TagsDecodeAlikeAndAreWrittenAgainAsNmos) {
    const Bytes nmos = encoded(busy_cpu(1, 0xDD));
    for (const Bytes& tag : {kCmosTag, kBm1Tag}) {
        const Bytes other = retagged(nmos, tag);
        ASSERT_EQ(other.size(), nmos.size() - 12 + tag.size());
        StateReader r(other);
        const auto back = decode_cpu(r);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(r.remaining(), 0u);
        // The chip variant is therefore lost after one load and save, while the rest of the record
        // stays byte for byte the same.
        EXPECT_EQ(encoded(*back), nmos);
    }
}

// An empty replacement cuts the record off at offset; otherwise the bytes overwrite the record
// from there without changing its length, so offset plus replacement must stay within 57.
struct CpuFailureCase {
    std::string what;
    size_t offset;  // in a 57-byte record without prefix
    Bytes replacement;
    std::string message;
};

class CpuRecordFailure : public testing::TestWithParam<CpuFailureCase> {};

TEST_P(CpuRecordFailure, NamesTheFieldAndTheFault) {
    const CpuFailureCase& c = GetParam();
    Bytes bytes = encoded(busy_cpu(2, kNoPrefix));
    // The offsets in the cases hold only for this length; with a prefix present, the fields after
    // it would sit four bytes later.
    ASSERT_EQ(bytes.size(), 57u);
    if (c.replacement.empty()) {
        bytes.resize(c.offset);
    } else {
        std::copy(c.replacement.begin(), c.replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
    }
    StateReader r(bytes);
    const auto back = decode_cpu(r);
    ASSERT_FALSE(back.ok()) << c.what;
    EXPECT_EQ(back.error().message(), c.message) << c.what;
}

// The offsets follow the layout: tag length at 0, tag text at 8, lastEi at 38, im as a u32 at 41,
// iff1 at 45, prefix at 48, int_active at 52 and frame_ts at 53. For the overlong tag, 0x40 asks
// for 64 bytes while 57 - 8 = 49 remain, hence 15 missing. A cut at 56 leaves frame_ts three of
// its four bytes.
INSTANTIATE_TEST_SUITE_P(
    Malformed, CpuRecordFailure,
    testing::Values(
        CpuFailureCase{"lower-case tag",
                       8,
                       {'n', 'm', 'o', 's'},
                       "decoding inner.type: unknown variant `nmos`, expected one of `NMOS`, `CMOS`, `BM1`"},
        CpuFailureCase{"tag that is not UTF-8",
                       8,
                       {0xFF},
                       "decoding inner.type: invalid UTF-8 in text: valid up to byte 0, then a bad sequence of 1 byte"},
        CpuFailureCase{
            "tag longer than the record", 0, {0x40}, "decoding inner.type: unexpected end of input: 15 bytes missing"},
        CpuFailureCase{"lastEi byte 2", 38, {2}, "decoding inner.lastEi: invalid bool byte 2, expected 0 or 1"},
        CpuFailureCase{"interrupt mode 3",
                       41,
                       {3, 0, 0, 0},
                       "decoding inner.im: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        CpuFailureCase{"iff1 byte 2", 45, {2}, "decoding inner.iff1: invalid bool byte 2, expected 0 or 1"},
        CpuFailureCase{"prefix presence 2",
                       48,
                       {2},
                       "decoding inner.prefix: invalid optional-value tag 2, expected 0 <= tag <= 1"},
        CpuFailureCase{"prefix kind 2",
                       48,
                       {1, 2, 0, 0, 0},
                       "decoding inner.prefix: invalid value: integer `2`, expected variant index 0 <= i < 2"},
        CpuFailureCase{"flavour byte 2",
                       51,
                       {2},
                       "decoding inner.flavour.lastFlagsModified: invalid bool byte 2, expected 0 or 1"},
        CpuFailureCase{"int_active byte 2", 52, {2}, "decoding int_active: invalid bool byte 2, expected 0 or 1"},
        CpuFailureCase{"cut short by one byte", 56, {}, "decoding frame_ts: unexpected end of input: 1 byte missing"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
