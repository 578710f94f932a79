/*
 * Runs z80_decompress, decode_z80_48k and decode_z80_128k on snapshots built in memory and checks
 * either the decoded registers and RAM or the exact error text. The decompressor is tested by
 * itself first, then version 1 files with one RAM image, then version 2 and 3 files whose RAM
 * comes as numbered page blocks. Small helpers build a header or a damaged file, and the
 * table-driven suites pass such files to a short test body. Messages are compared in full, so
 * rewording an error in a reader needs the same change here. A last test feeds mutated files to
 * all three functions.
 */
#include "spectrum/z80_snapshot_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spectrum/tests/snapshot_fixtures.h"

namespace {

using namespace snapshot_fixtures;
using Bytes = std::vector<uint8_t>;

// Compares expected.size() bytes from offset bank * 16384, so bank 2 starts at 32768. A shorter
// `expected` checks just the start of the bank, and a longer one runs on into the next, so callers
// pass full 16384-byte pages.
bool bank_is(std::span<const uint8_t> ram, size_t bank, const Bytes& expected) {
    return std::equal(expected.begin(), expected.end(), ram.begin() + bank * 16384);
}

// `expected` is the output length handed to z80_decompress, not the length of `out`. When `error`
// is set, `out` is not looked at and stays empty in the table.
struct DecompressCase {
    Bytes in;
    size_t expected;
    Bytes out;
    std::string error;  // empty: `out` is the result
};

class Z80Decompress : public testing::TestWithParam<DecompressCase> {};

// Error cases return early, because the result holds no bytes to compare once decompression has
// failed.
TEST_P(Z80Decompress, ExpandsRunsAndChecksTheLength) {
    const DecompressCase& c = GetParam();
    const auto out = z80_decompress(c.in, c.expected);
    if (!c.error.empty()) {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.out);
}

// A run is ED ED count value, and the final 00 ED ED 00 is an end marker that yields no output.
// The offset in an overflow message is where the failing item starts in the input, not where its
// output would go: in 01 ED ED 05 AA with 5 expected, the literal makes 1 byte, the run would make
// 6, and the error names offset 1, the first ED.
INSTANTIATE_TEST_SUITE_P(
    Cases, Z80Decompress,
    testing::Values(
        DecompressCase{{0xED, 0xED, 0x05, 0xAA}, 5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
        DecompressCase{{0x01, 0xED, 0xED, 0x00, 0x07, 0x02}, 2, {0x01, 0x02}, ""},  // a count of 0 gives nothing
        DecompressCase{{0xED, 0xED, 0x03, 0x11, 0x00, 0xED, 0xED, 0x00}, 3, {0x11, 0x11, 0x11}, ""},
        DecompressCase{{0xED, 0x01, 0xED, 0x02}, 4, {0xED, 0x01, 0xED, 0x02}, ""},
        DecompressCase{{0x01, 0xED, 0xED, 0x02}, 4, {0x01, 0xED, 0xED, 0x02}, ""},  // too short for a run
        DecompressCase{{0xED, 0xED}, 2, {0xED, 0xED}, ""},
        DecompressCase{{0xED, 0xED, 0xED, 0x02}, 237, Bytes(237, 0x02), ""},  // the third ED is the count
        DecompressCase{{0x00, 0xED, 0xED, 0x00}, 0, {}, ""},
        DecompressCase{{0xED, 0xED, 0x05, 0xAA}, 4, {}, "Z80 decompress: output overflow at offset 0"},
        DecompressCase{{0x01, 0xED, 0xED, 0x05, 0xAA}, 5, {}, "Z80 decompress: output overflow at offset 1"},
        DecompressCase{{0x01, 0x02, 0x03}, 2, {}, "Z80 decompress: output overflow at offset 2"},
        // The marker counts only at the very end; elsewhere 00 is a byte and ED ED 00 v an empty run.
        DecompressCase{{0x01, 0x00, 0xED, 0xED, 0x00, 0x05}, 1, {}, "Z80 decompress: output overflow at offset 1"},
        DecompressCase{{0x01, 0x00, 0xED, 0xED, 0x00, 0x05}, 2, {0x01, 0x00}, ""},
        DecompressCase{{}, 5, {}, "Z80 decompress: expected 5 bytes, got 0"},
        DecompressCase{{0x00, 0xED, 0xED, 0x00}, 5, {}, "Z80 decompress: expected 5 bytes, got 0"},
        DecompressCase{{0xED, 0xED, 0xFF, 0x00, 0x01}, 16384, {}, "Z80 decompress: expected 16384 bytes, got 256"}));

// Fully expanded, this input would be 25,500,000 bytes. The limit must therefore be tested before
// each run is written; comparing the length at the end would come too late.
TEST(Z80Decompress, RunsCannotWritePastThePage) {
    Bytes bomb;
    for (int k = 0; k < 100000; ++k) bomb.insert(bomb.end(), {0xED, 0xED, 0xFF, 0x00});
    // 64 runs of 255 make 16,320 bytes; the 65th, at input offset 256, would pass 16,384.
    const auto out = z80_decompress(bomb, 16384);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Z80 decompress: output overflow at offset 256");
}

// Ties the fixture compressor to the real decompressor. Later tests build their files with
// z80_compress, so a mistake there would otherwise look like a reader fault.
TEST(Z80Decompress, TestCompressorRoundTrips) {
    Bytes data = pattern_block(16384, 0x21);
    // 800 equal bytes need more than one run, since a count byte holds at most 255: three full
    // runs and one of 35 would cover them.
    std::fill(data.begin() + 100, data.begin() + 900, 0x00);    // long runs
    std::fill(data.begin() + 1000, data.begin() + 1002, 0xED);  // ED ED must become a run
    data[2000] = 0xED;                                          // a lone ED before a run
    std::fill(data.begin() + 2001, data.begin() + 2010, 0x07);
    // A single ED as the last byte has nothing after it to form a run, so it must come back as a
    // literal.
    data.back() = 0xED;
    const Bytes packed = z80_compress(data);
    // Shows that the data really was packed; a compressor that just copied its input could pass
    // the comparison below for many patterns.
    EXPECT_LT(packed.size(), data.size());
    const auto out = z80_decompress(packed, data.size());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, data);
}

// Distinct values in every register byte of the 30-byte header, version 1 (PC 0x7E5D).
Bytes v1_header(uint8_t byte12) {
    // Words are stored low byte first, so 5D 7E at offsets 6 and 7 is PC 0x7E5D. AF is the
    // exception, with A before F. The nonzero PC is what marks the file as version 1; with zero
    // there, the readers look for an extra header after byte 30.
    Bytes f = {0xA1, 0xF1, 0xC1, 0xB1, 0x11, 0x44, 0x5D, 0x7E, 0x00, 0xFF, 0x3E, 0x95, 0x00, 0xE1, 0xD1,
               0xC2, 0xB2, 0xE2, 0xD2, 0x22, 0x44, 0xA2, 0xF2, 0x1A, 0xFD, 0x1B, 0xDD, 0x00, 0x01, 0x02};
    f[12] = byte12;
    return f;
}

// Since the register bytes differ from each other, swapped offsets or a wrong byte order change a
// checked value. Byte 12 is 0x0D, binary 00001101: bit 0 gives bit 7 of R, bits 1 to 3 give 110 =
// 6 for the border, and a clear bit 5 means the RAM follows unpacked.
TEST(Z80Reader, VersionOneHeaderFieldsComeFromTheirOffsets) {
    Bytes f = v1_header(0x0D);  // R bit 7 set, border 6, not compressed
    const Bytes ram = pattern_block(49152, 0x33);
    f.insert(f.end(), ram.begin(), ram.end());
    const auto s = decode_z80_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->af, 0xA1F1);
    EXPECT_EQ(s->bc, 0xB1C1);
    EXPECT_EQ(s->hl, 0x4411);
    EXPECT_EQ(s->pc, 0x7E5D);
    EXPECT_EQ(s->sp, 0xFF00);
    EXPECT_EQ(s->i, 0x3E);
    EXPECT_EQ(s->r, 0x95);
    EXPECT_EQ(s->border, 6);
    EXPECT_EQ(s->de, 0xD1E1);
    EXPECT_EQ(s->bc_alt, 0xB2C2);
    EXPECT_EQ(s->de_alt, 0xD2E2);
    EXPECT_EQ(s->hl_alt, 0x4422);
    EXPECT_EQ(s->af_alt, 0xA2F2);
    EXPECT_EQ(s->iy, 0xFD1A);
    EXPECT_EQ(s->ix, 0xDD1B);
    EXPECT_FALSE(s->iff1);
    EXPECT_TRUE(s->iff2);
    EXPECT_EQ(s->im, 2);
    EXPECT_EQ(Bytes(s->ram.begin(), s->ram.end()), ram);
}

// Bit 7 of byte 11 is dropped and replaced by bit 0 of byte 12: 0x95 with 0x0C gives R 0x15, while
// 0x7F with 0x01 gives 0xFF. The mode comes from the low two bits of byte 29, so 0xFD gives 1 and
// 0xF0 gives 0. The value 3 is no interrupt mode and is read as 1.
TEST(Z80Reader, RegisterBitsOfBytes11And12AndTheModeByte) {
    struct Case {
        uint8_t byte11, byte12, byte29;
        uint8_t r, border, im;
    };
    for (const Case& c :
         {Case{0x95, 0x0C, 0x03, 0x15, 6, 1}, Case{0x7F, 0x01, 0xFD, 0xFF, 0, 1}, Case{0x00, 0x0E, 0xF0, 0x00, 7, 0}}) {
        Bytes f = v1_header(c.byte12);
        f[11] = c.byte11;
        f[29] = c.byte29;
        // Zero-filled RAM is enough here, but its length must be exact: none of the three byte 12
        // values has bit 5 set, and an unpacked image must be 49152 bytes.
        f.resize(30 + 49152);
        const auto s = decode_z80_48k(f);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->r, c.r);
        EXPECT_EQ(s->border, c.border);
        EXPECT_EQ(s->im, c.im);
    }
}

// Mixes patterned data with 5376 zeros and a stretch of 16 ED bytes, so packing meets long runs as
// well as the byte that introduces a run.
Bytes v1_image() {
    Bytes ram = pattern_block(49152, 0x47);
    std::fill(ram.begin() + 0x1B00, ram.begin() + 0x3000, 0x00);
    std::fill(ram.begin() + 0x5000, ram.begin() + 0x5010, 0xED);
    return ram;
}

// The end marker is optional: without it the data ends with the file, and both forms must give the
// same RAM.
TEST(Z80Reader, VersionOneCompressedWithAndWithoutEndMarker) {
    const Bytes ram = v1_image();
    const Bytes packed = z80_compress(ram);
    for (bool marker : {true, false}) {
        // 0x20 sets just bit 5, the flag for compressed RAM.
        Bytes f = v1_header(0x20);
        f.insert(f.end(), packed.begin(), packed.end());
        if (marker) f.insert(f.end(), {0x00, 0xED, 0xED, 0x00});
        const auto s = decode_z80_48k(f);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(Bytes(s->ram.begin(), s->ram.end()), ram) << "marker " << marker;
    }
}

// One more byte means the marker no longer ends the data, so its first 00 counts as a literal. The
// image is already full at that point, and the error names that 00. The offset counts from the
// start of the packed data, so the 30 header bytes are not in it.
TEST(Z80Reader, ByteAfterTheEndMarkerOverflows) {
    Bytes f = v1_header(0x20);
    const Bytes packed = z80_compress(v1_image());
    f.insert(f.end(), packed.begin(), packed.end());
    f.insert(f.end(), {0x00, 0xED, 0xED, 0x00, 0x42});
    const auto s = decode_z80_48k(f);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), fmt::format("Z80 decompress: output overflow at offset {}", packed.size()));
}

// Every flag in byte 12 is taken from its own bit, with no special case for 255. If 255 were
// replaced by 1, the border would be 0 and the packed data would be rejected as an unpacked image
// of the wrong length.
TEST(Z80Reader, HeaderByte255IsUsedAsItStands) {
    Bytes f = v1_header(0xFF);
    const Bytes packed = z80_compress(v1_image());
    f.insert(f.end(), packed.begin(), packed.end());
    const auto s = decode_z80_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->r, 0x95);
    EXPECT_EQ(s->border, 7);
    EXPECT_EQ(Bytes(s->ram.begin(), s->ram.end()), v1_image()) << "bit 5 set: compressed";
}

// An extra header length of 23 means version 2, and 54 or 55 means version 3. The meaning of hw
// depends on that version: 3 is accepted as a 48K machine with length 54 but refused as 128K with
// length 23.
struct Pages48KCase {
    uint16_t extra_length;
    uint8_t hw;
};

class Z80Pages48K : public testing::TestWithParam<Pages48KCase> {};

// In the 48K reader page 8 fills the first 16384 bytes, page 4 the second and page 5 the third.
// The blocks are added in another order, so placing them by position in the file would fail. The
// last argument of add_block switches between packed and stored data, and both kinds are covered.
TEST_P(Z80Pages48K, Pages8And4And5FillTheImage) {
    Bytes f = z80_v23(GetParam().extra_length, GetParam().hw, 0x8A21);
    f[0] = 0x12, f[1] = 0x34;
    const Bytes p8 = pattern_block(16384, 0x08), p4 = pattern_block(16384, 0x04), p5 = pattern_block(16384, 0x05);
    add_block(f, 5, p5, true);
    add_block(f, 2, pattern_block(16384, 0x02), true);  // not a 48K page: skipped
    add_block(f, 8, p8, false);
    add_block(f, 11, Bytes(16384, 0x99), false);
    add_block(f, 4, p4, true);
    f.insert(f.end(), {0x01, 0x02});  // up to two trailing bytes are ignored
    const auto s = decode_z80_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->pc, 0x8A21);
    EXPECT_EQ(s->af, 0x1234);
    EXPECT_TRUE(bank_is(s->ram, 0, p8));
    EXPECT_TRUE(bank_is(s->ram, 1, p4));
    EXPECT_TRUE(bank_is(s->ram, 2, p5));
}

INSTANTIATE_TEST_SUITE_P(Cases, Z80Pages48K,
                         testing::Values(Pages48KCase{23, 0}, Pages48KCase{23, 1}, Pages48KCase{54, 0},
                                         Pages48KCase{54, 3}, Pages48KCase{55, 2}));

// A missing page is not an error: its part of the image is left at zero while page 4 still lands
// in the middle bank.
TEST(Z80Reader, PagesWithoutBlocksStayZero) {
    Bytes f = z80_v23(54, 0, 0x8000);
    add_block(f, 4, Bytes(16384, 0x44), true);
    const auto s = decode_z80_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(bank_is(s->ram, 0, Bytes(16384, 0)));
    EXPECT_TRUE(bank_is(s->ram, 1, Bytes(16384, 0x44)));
    EXPECT_TRUE(bank_is(s->ram, 2, Bytes(16384, 0)));
}

// Version 2 may end straight after its header in the 48K reader, whereas version 3 without blocks
// is an error in the table below.
TEST(Z80Reader, VersionTwoHeaderWithoutBlocksGivesZeroRam) {
    const auto s = decode_z80_48k(z80_v23(23, 0, 0x1234));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->pc, 0x1234);
    EXPECT_TRUE(std::all_of(s->ram.begin(), s->ram.end(), [](uint8_t b) { return b == 0; }));
}

// Appends a block header and zero data. `length` is what the header claims and `data_bytes` what
// is really there, so the two can disagree: 50 and 49 give a block one byte short. A claim of
// 0xFFFF stands for a stored page of 16384 bytes, which makes 16383 one short.
Bytes with_block_header(Bytes f, uint16_t length, uint8_t page, size_t data_bytes) {
    f.insert(f.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), page});
    f.resize(f.size() + data_bytes, 0x00);
    return f;
}

struct ErrorCase {
    Bytes file;
    std::string error;
};

class Z80Errors48K : public testing::TestWithParam<ErrorCase> {};

TEST_P(Z80Errors48K, NameTheFault) {
    const auto s = decode_z80_48k(GetParam().file);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), GetParam().error);
}

// Cuts a well-formed file off at `size` bytes. A size beyond the end would pad it with zeros
// instead.
Bytes truncated(Bytes f, size_t size) {
    f.resize(size);
    return f;
}

// `data` is the packed stream itself and goes in unchanged, so a case can give one that expands to
// too little.
Bytes v1_compressed(const Bytes& data) {
    Bytes f = v1_header(0x20);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

Bytes v1_uncompressed(size_t ram_bytes) {
    Bytes f = v1_header(0x00);
    f.resize(30 + ram_bytes);
    return f;
}

// The 55 bytes in two messages are 30 of header, 2 of length field and 23 of extra header.
// Bytes(31) is all zero, so its PC selects version 2 or 3, but the length field needs 32 bytes.
// Pages 2 and 11 are skipped by this reader, yet their data must still be complete. In the last
// case four zero bytes unpack to four literals, far from a full page.
INSTANTIATE_TEST_SUITE_P(
    Cases, Z80Errors48K,
    testing::Values(
        ErrorCase{Bytes(29), "Z80 file too short"}, ErrorCase{Bytes(31), "Z80 v2/v3 file too short for extra header"},
        ErrorCase{v1_uncompressed(49151), "Z80 v1 uncompressed: expected 49152 bytes, got 49151"},
        ErrorCase{v1_uncompressed(0), "Z80 v1 uncompressed: expected 49152 bytes, got 0"},
        ErrorCase{v1_compressed({0xED, 0xED, 0x10, 0x01}), "Z80 decompress: expected 49152 bytes, got 16"},
        ErrorCase{z80_v23(23, 3, 0), "Z80 v2: 128K hardware (hw=3) not supported in Phase 1"},
        ErrorCase{z80_v23(23, 4, 0), "Z80 v2: 128K hardware (hw=4) not supported in Phase 1"},
        ErrorCase{z80_v23(23, 2, 0), "Z80 v2: 128K hardware (hw=2) not supported in Phase 1"},
        ErrorCase{truncated(z80_v23(23, 0, 0), 54), "Z80 v2: file ends inside the extra header (54 of 55 bytes)"},
        ErrorCase{truncated(z80_v23(23, 0, 0), 32), "Z80 v2: file ends inside the extra header (32 of 55 bytes)"},
        ErrorCase{with_block_header(z80_v23(54, 4, 0), 3, 8, 3),
                  "Z80 v3: 128K hardware (hw=4) not supported in Phase 1"},
        ErrorCase{with_block_header(z80_v23(55, 7, 0), 3, 8, 3),
                  "Z80 v3: 128K hardware (hw=7) not supported in Phase 1"},
        ErrorCase{z80_v23(54, 0, 0), "Z80 v3: data truncated before blocks"},
        ErrorCase{z80_v23(55, 0, 0), "Z80 v3: data truncated before blocks"},
        ErrorCase{truncated(z80_v23(55, 0, 0), 40), "Z80 v3: data truncated before blocks"},
        ErrorCase{z80_v23(24, 0, 0), "Z80: unknown additional header length 24"},
        ErrorCase{truncated(z80_v23(0, 0, 0), 32), "Z80: unknown additional header length 0"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 0xFFFF, 8, 16383),
                  "Z80 block page 8: uncompressed data truncated"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 50, 4, 49), "Z80 block page 4: compressed data truncated"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 50, 2, 49), "Z80 block page 2: data truncated"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 0xFFFF, 11, 16383), "Z80 block page 11: data truncated"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 4, 5, 4), "Z80 decompress: expected 16384 bytes, got 4"}));

struct Pages128KCase {
    uint16_t extra_length;
    uint8_t hw;
};

class Z80Pages128K : public testing::TestWithParam<Pages128KCase> {};

// Page p goes to bank p - 3, so page 3 is bank 0 and page 10 is bank 7. The shuffled page order
// shows that the number in the block header decides, not the position in the file.
TEST_P(Z80Pages128K, Pages3To10AreBanks0To7) {
    Bytes f = z80_v23(GetParam().extra_length, GetParam().hw, 0xC0DE, 0x1B);
    f[8] = 0x34, f[9] = 0x12;  // SP
    f[27] = 1, f[28] = 1;
    for (uint8_t page : {10, 0, 3, 4, 9, 5, 1, 6, 7, 11, 8}) {
        // Even pages stored, odd ones compressed; pages 0, 1 and 11 are not RAM banks.
        add_block(f, page, pattern_block(16384, static_cast<uint8_t>(0x40 + page)), page % 2 == 1);
    }
    const auto s = decode_z80_128k(f);
    ASSERT_TRUE(s) << s.error().message();
    for (size_t bank = 0; bank < 8; ++bank) {
        // The pattern was seeded with 0x40 + page, hence the + 3 to get from the bank back to its
        // page: bank 0 must hold pattern 0x43.
        EXPECT_TRUE(bank_is(s->ram, bank, pattern_block(16384, static_cast<uint8_t>(0x40 + bank + 3)))) << bank;
    }
    EXPECT_EQ(s->pc, 0xC0DE);
    EXPECT_EQ(s->sp, 0x1234);
    EXPECT_EQ(s->port_7ffd, 0x1B);
    EXPECT_TRUE(s->iff1 && s->iff2);
}

// These are the accepted pairs: hw 3 or 4 for version 2, and 4 or 5 for version 3. The error table
// holds near misses such as 5 with length 23 and 3 with length 54.
INSTANTIATE_TEST_SUITE_P(Cases, Z80Pages128K,
                         testing::Values(Pages128KCase{23, 3}, Pages128KCase{23, 4}, Pages128KCase{54, 4},
                                         Pages128KCase{55, 5}));

// Page 8 is bank 5 here, although the 48K reader puts the same page at the start of its image.
TEST(Z80Reader, OneTwoEightKBanksWithoutBlocksStayZero) {
    Bytes f = z80_v23(23, 3, 0x8000);
    add_block(f, 8, Bytes(16384, 0x55), true);
    const auto s = decode_z80_128k(f);
    ASSERT_TRUE(s) << s.error().message();
    for (size_t bank = 0; bank < 8; ++bank) {
        EXPECT_TRUE(bank_is(s->ram, bank, Bytes(16384, bank == 5 ? 0x55 : 0x00))) << bank;
    }
}

class Z80Errors128K : public testing::TestWithParam<ErrorCase> {};

TEST_P(Z80Errors128K, NameTheFault) {
    const auto s = decode_z80_128k(GetParam().file);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), GetParam().error);
}

// Unlike the 48K reader, this one refuses a version 2 file that has no blocks. Most cases carry a
// complete 3-byte block so that the length or hardware check is what fails, not the check for
// missing blocks. Page 1 is no RAM bank, but its data must be complete as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Z80Errors128K,
    testing::Values(
        ErrorCase{Bytes(29), "Z80 file too short"},
        ErrorCase{v1_uncompressed(49152), "Z80 v1 format does not support 128K snapshots"},
        ErrorCase{Bytes(31), "Z80 v2/v3 file too short"},
        ErrorCase{with_block_header(z80_v23(30, 4, 0), 3, 3, 3), "Z80: unknown additional header length 30"},
        ErrorCase{with_block_header(z80_v23(23, 0, 0), 3, 3, 3), "Z80 file is not a 128K snapshot (hw=0, addl_len=23)"},
        ErrorCase{with_block_header(z80_v23(23, 5, 0), 3, 3, 3), "Z80 file is not a 128K snapshot (hw=5, addl_len=23)"},
        ErrorCase{with_block_header(z80_v23(54, 3, 0), 3, 3, 3), "Z80 file is not a 128K snapshot (hw=3, addl_len=54)"},
        ErrorCase{with_block_header(z80_v23(55, 7, 0), 3, 3, 3), "Z80 file is not a 128K snapshot (hw=7, addl_len=55)"},
        ErrorCase{z80_v23(23, 3, 0), "Z80 128K: data truncated before blocks"},
        ErrorCase{truncated(z80_v23(54, 4, 0), 40), "Z80 128K: data truncated before blocks"},
        ErrorCase{with_block_header(z80_v23(23, 3, 0), 100, 7, 99), "Z80 128K block page 7: data truncated"},
        ErrorCase{with_block_header(z80_v23(23, 3, 0), 100, 1, 99), "Z80 128K block page 1: data truncated"},
        ErrorCase{with_block_header(z80_v23(54, 4, 0), 0xFFFF, 3, 16383), "Z80 128K block page 3: data truncated"},
        ErrorCase{with_block_header(z80_v23(54, 4, 0), 4, 3, 4), "Z80 decompress: expected 16384 bytes, got 4"}));

// Damaged files give errors or records within the format's ranges; a crash or overrun fails under ASan.
TEST(Z80ReaderFuzz, MutatedFilesNeverBreakTheReaders) {
    Rng rng{0xC0FFEE};
    Bytes v1 = v1_header(0x20);
    const Bytes packed = z80_compress(v1_image());
    v1.insert(v1.end(), packed.begin(), packed.end());
    v1.insert(v1.end(), {0x00, 0xED, 0xED, 0x00});
    Bytes v2 = z80_v23(23, 0, 0x8000);
    const Bytes image = v1_image();
    add_block(v2, 8, std::span<const uint8_t>(image).first(16384), true);
    // A page full of ED packs into runs whose value is ED, so a mutation there can shift where
    // later runs seem to begin.
    add_block(v2, 4, Bytes(16384, 0xED), true);
    Bytes v3 = z80_v23(54, 4, 0x8000, 0x11);
    for (uint8_t page = 3; page <= 10; ++page) {
        // Page 6 is stored while the others are packed, which puts both block kinds in one seed.
        add_block(v3, page, pattern_block(16384, page), page != 6);
    }
    const std::vector<Bytes> seeds = {v1, v2, v3};
    // A seed that neither reader accepts would let its mutations stop at an early check and test
    // little.
    for (const Bytes& seed : seeds) ASSERT_TRUE(decode_z80_48k(seed) || decode_z80_128k(seed));

    int accepted = 0;
    for (int n = 0; n < 4500; ++n) {
        // The three seeds take turns, 1500 mutations each.
        const Bytes f = mutate(seeds[n % seeds.size()], rng);
        if (const auto s = decode_z80_48k(f)) {
            ++accepted;
            EXPECT_LE(s->border, 7);
            EXPECT_LE(s->im, 2);
        }
        if (const auto s = decode_z80_128k(f)) {
            ++accepted;
            EXPECT_LE(s->border, 7);
            EXPECT_LE(s->im, 2);
            // Reading f[35] is in range because an accepted file has at least the 55 bytes of the
            // version 2 headers.
            EXPECT_EQ(s->port_7ffd, f[35]);
        }
        // The whole file, header included, serves as packed input. It rarely makes sense as such,
        // but a success must still have exactly the requested length.
        const auto d = z80_decompress(f, 16384);
        if (d) {
            EXPECT_EQ(d->size(), 16384u);
        }
    }
    EXPECT_GT(accepted, 0) << "the mutations should leave some files readable";
}

}  // namespace
