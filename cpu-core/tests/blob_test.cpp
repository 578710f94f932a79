// The CPU state blob: its byte layout, the refusals, and how the library's save and load use it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording_bus.h"

namespace cpucore_test {
namespace {

// Every field distinct, so a field written at the wrong offset or in the wrong order shows.
Z80 distinct_record() {
    // Flags cannot all differ, so neighbours do: iff1 and iff2 are opposite, and so are the two
    // flavour flags, which makes a swapped pair visible.
    Z80 s;
    s.af = 0x1234;
    s.afAlt = 0x5678;
    s.regs = {0x0102, 0x0304, 0x0506};
    s.regsAlt = {0x0708, 0x090A, 0x0B0C};
    s.index = {0x0D0E, 0x0F10};
    s.pc = 0x1112;
    s.sp = 0x1314;
    s.memptr = 0x1516;
    s.lastEi = true;
    s.ir = 0x17C5;  // every bit of the stored R byte must survive
    s.im = 2;
    s.iff1 = true;
    s.iff2 = false;
    s.halt = true;
    s.prefix = kNoPrefix;
    s.r = 0xA9;
    s.flavour = {false, true};
    return s;
}

// distinct_record() written out by hand from the layout table.
const std::vector<uint8_t> kDistinctBlob = {
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'N',  'M',  'O',  'S',   // tag
    0x34, 0x12, 0x78, 0x56,                                                  // af, af'
    0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09, 0x0C, 0x0B,  // pairs
    0x0E, 0x0D, 0x10, 0x0F, 0x12, 0x11, 0x14, 0x13, 0x16, 0x15,              // ix iy pc sp memptr
    0x01,                                                                    // lastEi
    0xC5, 0x17,                                                              // ir
    0x02, 0x00, 0x00, 0x00,                                                  // im
    0x01, 0x00, 0x01,                                                        // iff1 iff2 halt
    0x00,                                                                    // no prefix
    0xA9, 0x00, 0x01,                                                        // r, flavour
};

// Turns a 52-byte blob into the 56-byte form: the presence byte at 48 becomes 1 and the kind
// follows as four little-endian bytes, pushing r from 49 to 53. The input must have a four-letter
// tag and no prefix, or offset 48 is a different field.
std::vector<uint8_t> with_prefix_kind(std::vector<uint8_t> blob, uint8_t kind) {
    blob[48] = 1;
    blob.insert(blob.begin() + 49, {kind, 0, 0, 0});
    return blob;
}

// Swaps the four tag letters for another tag and corrects the length. Writing one length byte is
// enough for tags under 256 characters. A shorter tag moves every later field: with "BM1" af
// starts at 11 instead of 12.
std::vector<uint8_t> retagged(std::vector<uint8_t> blob, const std::string& tag) {
    blob.erase(blob.begin() + 8, blob.begin() + 12);
    blob.insert(blob.begin() + 8, tag.begin(), tag.end());
    blob[0] = static_cast<uint8_t>(tag.size());
    return blob;
}

// Each direction is checked against the handwritten bytes, because a plain round trip would hide
// an encoder and a decoder that share the same mistake.
TEST(BlobCodec, EncodesEveryFieldAtItsOffset) {
    EXPECT_EQ(encode(distinct_record()), kDistinctBlob);

    Z80 decoded;
    ASSERT_EQ(decode_state(kDistinctBlob.data(), kDistinctBlob.size(), decoded), nullptr);
    EXPECT_EQ(diff(distinct_record(), decoded), "");
}

TEST(BlobCodec, PowerOnRecordBytes) {
    // Zero is right for everything not set below, including the prefix presence byte at 48: no
    // prefix is stored as 0, not as kNoPrefix.
    std::vector<uint8_t> want(52, 0x00);
    const uint8_t head[] = {0x04, 0, 0, 0, 0, 0, 0, 0, 'N', 'M', 'O', 'S', 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(want.data(), head, sizeof head);
    want[34] = want[35] = 0xFF;  // sp

    EXPECT_EQ(encode(Z80{}), want);
    // A new instance must save the same bytes as a default record, which ties the core's power-on
    // state to the defaults in Z80.
    CoreHandle fresh;
    EXPECT_EQ(fresh.save(), want);
}

// Expected bytes from the presence byte to the end of the blob, so r and the flavour flags are
// seen to move along behind the prefix.
struct PrefixCase {
    uint8_t prefix;
    std::vector<uint8_t> bytes_from_48;
};

class BlobPrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(BlobPrefix, EncodesPresenceAndKind) {
    Z80 s = distinct_record();
    s.prefix = GetParam().prefix;
    const auto blob = encode(s);
    // 48 + 8 = 56 bytes with a prefix, 48 + 4 = 52 without.
    ASSERT_EQ(blob.size(), 48 + GetParam().bytes_from_48.size());
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 48, blob.end()), GetParam().bytes_from_48);

    Z80 decoded;
    ASSERT_EQ(decode_state(blob.data(), blob.size(), decoded), nullptr);
    EXPECT_EQ(decoded.prefix, GetParam().prefix);
}

// Kind 0 stands for 0xDD and kind 1 for 0xFD; without a prefix the kind field is left out
// altogether.
INSTANTIATE_TEST_SUITE_P(Kinds, BlobPrefix,
                         testing::Values(PrefixCase{0xDD, {0x01, 0x00, 0x00, 0x00, 0x00, 0xA9, 0x00, 0x01}},
                                         PrefixCase{0xFD, {0x01, 0x01, 0x00, 0x00, 0x00, 0xA9, 0x00, 0x01}},
                                         PrefixCase{kNoPrefix, {0x00, 0xA9, 0x00, 0x01}}));

TEST(BlobCodec, AcceptsEveryModelTagAndIgnoresTrailingBytes) {
    std::vector<uint8_t> padded = kDistinctBlob;
    padded.insert(padded.end(), {0xEE, 0xEE, 0xEE});
    const std::vector<std::vector<uint8_t>> blobs = {retagged(kDistinctBlob, "CMOS"), retagged(kDistinctBlob, "BM1"),
                                                     padded};
    // One letter less than NMOS, so 52 - 1 = 51 bytes; this makes sure the decoder is tried on
    // shifted offsets.
    ASSERT_EQ(blobs[1].size(), 51u);
    for (const auto& blob : blobs) {
        Z80 decoded;
        ASSERT_EQ(decode_state(blob.data(), blob.size(), decoded), nullptr);
        EXPECT_EQ(diff(distinct_record(), decoded), "");
        // The record has no place for the model, so every accepted tag comes back as NMOS and the
        // trailing bytes are gone.
        EXPECT_EQ(encode(decoded), kDistinctBlob);
    }
}

struct BadBlob {
    const char* what;
    std::vector<uint8_t> blob;
};

// gtest finds this by argument lookup and shows the case's description in place of a dump of the
// struct.
void PrintTo(const BadBlob& b, std::ostream* os) { *os << b.what; }

// The blob comes last and has a default, so patches can be nested to change several bytes of one
// blob.
std::vector<uint8_t> patched(size_t offset, uint8_t value, std::vector<uint8_t> blob = kDistinctBlob) {
    blob[offset] = value;
    return blob;
}

std::vector<uint8_t> cut(std::vector<uint8_t> blob, size_t len) {
    blob.resize(len);
    return blob;
}

// A tag length of 2^64 - 1. Adding the 8 header bytes to it wraps to 7 in 64 bits, so a bounds
// check written as a sum would let it through.
std::vector<uint8_t> huge_tag_length() {
    std::vector<uint8_t> b = kDistinctBlob;
    std::fill(b.begin(), b.begin() + 8, 0xFF);
    return b;
}

// Each entry breaks one rule. "im 256" holds 00 01 00 00 in bytes 41 to 44, which a decoder
// looking at the low byte alone would take for mode 0. The short blobs cover the plain, prefixed
// and BM1 lengths, each one byte under its size.
const std::vector<BadBlob> kBadBlobs = {
    {"empty", {}},
    {"tag length cut", cut(kDistinctBlob, 7)},
    {"tag text cut", cut(kDistinctBlob, 10)},
    {"tag length beyond the blob", huge_tag_length()},
    {"lower-case tag", retagged(kDistinctBlob, "nmos")},
    {"tag NMO", retagged(kDistinctBlob, "NMO")},
    {"tag not UTF-8", retagged(kDistinctBlob, "\xFF\xFE\xFD\xFC")},
    {"lastEi byte 2", patched(38, 2)},
    {"im 3", patched(41, 3)},
    {"im 256", patched(42, 1, patched(41, 0))},
    {"iff1 byte 2", patched(45, 2)},
    {"iff2 byte 2", patched(46, 2)},
    {"halt byte 2", patched(47, 2)},
    {"prefix presence 2", patched(48, 2)},
    {"prefix kind 2", with_prefix_kind(kDistinctBlob, 2)},
    {"flagsModified byte 2", patched(50, 2)},
    {"lastFlagsModified byte FF", patched(51, 0xFF)},
    {"one byte short", cut(kDistinctBlob, 51)},
    {"prefixed one byte short", cut(with_prefix_kind(kDistinctBlob, 1), 55)},
    {"BM1 one byte short", cut(retagged(kDistinctBlob, "BM1"), 50)},
};

class BlobRefusal : public testing::TestWithParam<BadBlob> {};

TEST_P(BlobRefusal, DecoderRefusesAndLeavesTheRecord) {
    const auto& blob = GetParam().blob;
    // Starts from a filled record, so a decoder that stores fields before it finds the fault is
    // caught.
    Z80 out = base_state();
    EXPECT_NE(decode_state(blob.data(), blob.size(), out), nullptr);
    EXPECT_EQ(diff(base_state(), out), "");
}

// The instance keeps every register and its Z80N switch: SETAE still runs afterwards.
TEST_P(BlobRefusal, LoadLeavesTheInstanceAlone) {
    Z80 s = base_state();
    // E = 3 makes the SETAE below give 0x80 >> 3 = 0x10.
    s.regs.de = 0x0003;
    s.z80n = true;
    CoreHandle cpu;
    cpu.load(s);
    const auto before = cpu.save();

    const auto& blob = GetParam().blob;
    const uint8_t none = 0;
    // An empty vector may return a null data pointer; a real address with length 0 keeps this case
    // about the length.
    cpucore_load_state(cpu.get(), blob.empty() ? &none : blob.data(), blob.size());
    EXPECT_EQ(cpu.save(), before);

    RecordingBus host;
    // z80n is not in the blob, so comparing saves cannot show it; running a Z80N instruction can.
    host.poke(s.pc, {0xED, 0x95});  // SETAE: A := 0x80 >> (E & 7)
    cpu.step(host);
    EXPECT_EQ(cpucore_af(cpu.get()) >> 8, 0x10) << "z80n was switched off";
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobRefusal, testing::ValuesIn(kBadBlobs));

// One instance serves a whole test, so each load must fully replace the state left by the one
// before, a pending prefix included.
class SaveState : public testing::Test {
protected:
    void load_prefixed(bool prefixed) {
        Z80 s = distinct_record();
        if (prefixed) s.prefix = 0xFD;
        cpu.load(s);
    }
    CoreHandle cpu;
};

TEST_F(SaveState, ReportsTheLengthAndWritesNothingWhenTooSmall) {
    for (bool prefixed : {false, true}) {
        load_prefixed(prefixed);
        const size_t len = prefixed ? 56 : 52;
        // Null with capacity 0 is the size query: the length comes back and nothing is written.
        EXPECT_EQ(cpucore_save_state(cpu.get(), nullptr, 0), len);

        std::vector<uint8_t> buf(64, 0xA5);
        // 51 is too small for both forms; len - 1 is the closest miss, 55 for the prefixed blob.
        for (size_t cap : {size_t{0}, size_t{51}, len - 1}) {
            EXPECT_EQ(cpucore_save_state(cpu.get(), buf.data(), cap), len) << "cap " << cap;
            EXPECT_EQ(buf, std::vector<uint8_t>(64, 0xA5)) << "cap " << cap;
        }
        EXPECT_EQ(cpucore_save_state(cpu.get(), buf.data(), len), len);
        // Exactly len bytes may be touched: the last 12 of the 64 stay 0xA5 for the plain form,
        // the last 8 for the prefixed one.
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + len, buf.end()), std::vector<uint8_t>(64 - len, 0xA5));
    }
}

TEST_F(SaveState, GivesBackTheLoadedBytes) {
    std::vector<uint8_t> padded = with_prefix_kind(kDistinctBlob, 0);
    padded.insert(padded.end(), {1, 2, 3, 4});
    // Pairs of bytes loaded and bytes expected back. They differ where the blob has trailing bytes
    // or a tag other than NMOS.
    const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> loads = {
        {kDistinctBlob, kDistinctBlob},
        {with_prefix_kind(kDistinctBlob, 1), with_prefix_kind(kDistinctBlob, 1)},
        {padded, with_prefix_kind(kDistinctBlob, 0)},
        {retagged(kDistinctBlob, "CMOS"), kDistinctBlob},
        {retagged(kDistinctBlob, "BM1"), kDistinctBlob},
    };
    for (const auto& [loaded, saved] : loads) {
        cpu.load(loaded);
        EXPECT_EQ(cpu.save(), saved);
    }
}

}  // namespace
}  // namespace cpucore_test
