/*
 * Checks the blob codec both ways: records survive encoding and decoding except for z80n, and
 * damaged blobs give an error with a message. Both tests build their records with the same helper.
 */
#include "z80/z80_codec.h"

#include <gtest/gtest.h>

namespace {

// The 16-bit registers all differ, so a field decoded from another's place fails the comparison.
Z80 with_prefix(uint8_t prefix) {
    Z80 s;
    s.af = 0x12D7;
    s.regs = {0x0102, 0x0304, 0x0506};
    s.regsAlt = {0xA1A2, 0xA3A4, 0xA5A6};
    s.index = {0xB1B2, 0xC1C2};
    s.pc = 0x8123;
    s.sp = 0x5FFE;
    s.memptr = 0x3344;
    s.ir = 0x3F80;
    s.im = 2;
    s.iff1 = s.iff2 = true;
    s.prefix = prefix;
    s.r = 0x55;
    s.flavour.lastFlagsModified = true;
    return s;
}

struct RoundTripCase {
    const char* what;
    Z80 record;
    size_t size;
};

// GoogleTest calls this to print a parameter, giving the case name instead of raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.what; }

class Z80BlobRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(Z80BlobRoundTrip, DecodesWhatItEncodedWithZ80nOff) {
    const RoundTripCase& c = GetParam();
    const std::vector<uint8_t> blob = encode_z80_blob(c.record);
    EXPECT_EQ(blob.size(), c.size) << c.what;
    auto decoded = decode_z80_blob(blob);
    // Must stop the test here, since the decoded value is dereferenced below.
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message();
    Z80 expected = c.record;
    expected.z80n = false;
    EXPECT_EQ(*decoded, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, Z80BlobRoundTrip, testing::Values(
    RoundTripCase{"power-on", Z80{}, 52},
    RoundTripCase{"no prefix", with_prefix(kNoPrefix), 52},
    RoundTripCase{"DD pending", with_prefix(0xDD), 56},
    RoundTripCase{"FD pending", with_prefix(0xFD), 56}));

TEST(Z80BlobDecode, MalformedBlobsAreErrors) {
    // A pending DD makes this the 56-byte form, so dropping one byte cuts into its last field.
    const std::vector<uint8_t> good = encode_z80_blob(with_prefix(0xDD));
    std::vector<uint8_t> lower_tag = good;
    lower_tag[8] = 'n';
    std::vector<uint8_t> bad_bool = good;
    bad_bool[45] = 2;  // iff1
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"lower-case tag", lower_tag},
        {"bool byte 2", bad_bool},
    };
    for (const auto& [what, blob] : cases) {
        auto decoded = decode_z80_blob(blob);
        ASSERT_FALSE(decoded) << what;
        EXPECT_FALSE(decoded.error().message().empty()) << what;
    }
}

}  // namespace
