/*
 * Feeds built SNA images to the 48K and 128K decoders and checks registers, RAM and refusals. The
 * two forms differ in where PC comes from: the 48K decoder pops it from the RAM image and moves
 * SP, while the 128K decoder reads it from a field after the first 49179 bytes and leaves SP
 * alone. Most tests start from a valid fixture and alter single header bytes; the last one mutates
 * whole files and checks that accepted records stay in range.
 */
#include "spectrum/sna_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spectrum/tests/snapshot_fixtures.h"

namespace {

using namespace snapshot_fixtures;

// The 48K of RAM starts at address 0x4000, so an address is turned into an index by subtracting
// 0x4000.
std::vector<uint8_t> zero_ram() { return std::vector<uint8_t>(49152); }

TEST(SnaReader, HeaderFieldsComeFromTheirOffsets) {
    std::vector<uint8_t> ram = zero_ram();
    ram[0x9000 - 0x4000] = 0xCD;  // the word on top of the stack is PC
    ram[0x9001 - 0x4000] = 0xAB;
    std::vector<uint8_t> f = sna_48k(0x9000, ram);
    // Nearly every byte differs, so a field read from the wrong offset or with its bytes swapped
    // shows up. Words are little-endian: bytes 1 and 2 are 0x01 and 0x02, giving HL' = 0x0201.
    // Bytes 23 and 24 repeat SP = 0x9000, which must match the address where the PC word was
    // placed above.
    const std::vector<uint8_t> header = {0x3F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                         0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,
                                         0x12, 0x05, 0x9C, 0x13, 0x14, 0x00, 0x90, 0x02, 0x0B};
    std::copy(header.begin(), header.end(), f.begin());

    const auto s = decode_sna_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->i, 0x3F);
    EXPECT_EQ(s->hl_alt, 0x0201);
    EXPECT_EQ(s->de_alt, 0x0403);
    EXPECT_EQ(s->bc_alt, 0x0605);
    EXPECT_EQ(s->af_alt, 0x0807);
    EXPECT_EQ(s->hl, 0x0A09);
    EXPECT_EQ(s->de, 0x0C0B);
    EXPECT_EQ(s->bc, 0x0E0D);
    EXPECT_EQ(s->iy, 0x100F);
    EXPECT_EQ(s->ix, 0x1211);
    EXPECT_EQ(s->r, 0x9C);
    EXPECT_EQ(s->af, 0x1413);
    EXPECT_EQ(s->pc, 0xABCD);
    // Popping PC moves SP up by two, from 0x9000 to 0x9002.
    EXPECT_EQ(s->sp, 0x9002);
    EXPECT_EQ(s->im, 2);
    EXPECT_EQ(s->border, 3);  // 0x0B, low three bits
    EXPECT_TRUE(s->iff1);
    EXPECT_TRUE(s->iff2);
    EXPECT_EQ(s->ram[0x9000 - 0x4000], 0xCD) << "the popped bytes stay in RAM";
}

TEST(SnaReader, RamImageIsTakenWhole) {
    const std::vector<uint8_t> ram = pattern_block(49152, 0x5A);
    const auto s = decode_sna_48k(sna_48k(0x8000, ram));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(std::equal(s->ram.begin(), s->ram.end(), ram.begin()));
}

struct SpCase {
    uint16_t sp;
    // When this is set, the test checks the message and returns before looking at pc and sp_after,
    // which are then just placeholders.
    std::string error;  // empty: accepted
    uint16_t pc;
    uint16_t sp_after;
};

class SnaStackPointer : public testing::TestWithParam<SpCase> {};

TEST_P(SnaStackPointer, PcIsPoppedFromRamOrRefused) {
    const SpCase& c = GetParam();
    std::vector<uint8_t> ram = zero_ram();
    // A different word sits at the bottom, in the middle and at the very top of RAM, so the PC
    // value tells which address was read.
    ram[0] = 0x11, ram[1] = 0x22;            // 0x4000
    ram[0x7FFE] = 0x33, ram[0x7FFF] = 0x44;  // 0xBFFE
    ram[0xBFFE] = 0x55, ram[0xBFFF] = 0x66;  // 0xFFFE
    const auto s = decode_sna_48k(sna_48k(c.sp, ram));
    if (!c.error.empty()) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->pc, c.pc);
    EXPECT_EQ(s->sp, c.sp_after);
}

// Both bytes of the word must lie in RAM. 0xFFFF is refused because its second byte would be at
// 0x0000, whereas 0xFFFE is the last usable value, and there SP wraps: 0xFFFE + 2 = 0x0000 in 16
// bits.
INSTANTIATE_TEST_SUITE_P(Cases, SnaStackPointer,
                         testing::Values(SpCase{0x3FFE, "SNA: SP 0x3FFE outside RAM when reading PC", 0, 0},
                                         SpCase{0x0000, "SNA: SP 0x0000 outside RAM when reading PC", 0, 0},
                                         SpCase{0xFFFF, "SNA: SP 0xFFFF outside RAM when reading PC", 0, 0},
                                         SpCase{0x4000, "", 0x2211, 0x4002}, SpCase{0xBFFE, "", 0x4433, 0xC000},
                                         SpCase{0xFFFE, "", 0x6655, 0x0000}));

struct FlagCase {
    uint8_t byte19;
    bool iff1, iff2;
};

class SnaInterruptFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(SnaInterruptFlags, Bit0IsIff1AndBit2IsIff2) {
    std::vector<uint8_t> f = sna_48k(0x8000, zero_ram());
    f[19] = GetParam().byte19;
    const auto s = decode_sna_48k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->iff1, GetParam().iff1);
    EXPECT_EQ(s->iff2, GetParam().iff2);
}

// Other bits are ignored: 0xFA has bits 0 and 2 clear, so both flags are false although five other
// bits and more are set.
INSTANTIATE_TEST_SUITE_P(Cases, SnaInterruptFlags,
                         testing::Values(FlagCase{0x04, false, true}, FlagCase{0x05, true, true},
                                         FlagCase{0x01, true, false}, FlagCase{0x00, false, false},
                                         FlagCase{0xFA, false, false}, FlagCase{0xFF, true, true}));

TEST(SnaReader, InterruptModeIsTheLowTwoBitsWithThreeReadAsOne) {
    // The upper six bits are dropped first: 0xFE & 3 = 2 and 0xFC & 3 = 0. A remaining 3 is not a
    // Z80 interrupt mode and becomes 1.
    const std::vector<std::pair<uint8_t, uint8_t>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 1}, {0xFE, 2}, {0xFC, 0}};
    for (const auto& [byte, im] : cases) {
        std::vector<uint8_t> f = sna_48k(0x8000, zero_ram());
        f[25] = byte;
        const auto s = decode_sna_48k(f);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->im, im) << int(byte);
    }
}

TEST(SnaReader, FortyEightKSizeMustBeExact) {
    // The list includes a bare 27-byte header, one byte either side of the right size, and a valid
    // 128K size, which this decoder must refuse as well.
    for (size_t size : {size_t{0}, size_t{27}, kSna48KSize - 1, kSna48KSize + 1, kSna128KSize}) {
        const auto s = decode_sna_48k(std::vector<uint8_t>(size));
        ASSERT_FALSE(s) << size;
        EXPECT_EQ(s.error().message(), fmt::format("SNA must be exactly 49179 bytes, got {}", size));
    }
}

struct BankCase {
    uint8_t port;
    size_t size;
    std::string error;
};

class Sna128KBanks : public testing::TestWithParam<BankCase> {};

TEST_P(Sna128KBanks, EveryBankLandsInItsPlace) {
    const BankCase& c = GetParam();
    const auto s = decode_sna_128k(sna_128k(c.port, 0x6A5F, c.size));
    if (!c.error.empty()) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
        return;
    }
    ASSERT_TRUE(s) << s.error().message();
    for (unsigned b = 0; b < 8; ++b) {
        // Each bank has its own pattern seed, so two swapped banks fail the comparison. Banks are
        // stored by number, bank b at b * 16384, whatever order the file holds them in.
        const auto expected = pattern_block(16384, static_cast<uint8_t>(0x10 * b));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s->ram.begin() + b * 16384)) << "bank " << b;
    }
    EXPECT_EQ(s->pc, 0x6A5F);
    EXPECT_EQ(s->port_7ffd, c.port);
    EXPECT_EQ(s->sp, 0x8123) << "SP is not moved in the 128K form";
}

// The low three bits of the port name the bank paged in at the top. The file starts with banks 5,
// 2 and that one, then the rest in ascending order. For 0x13 that is bank 3, leaving five banks;
// for 0x02 or 0x15 the paged bank repeats 2 or 5, leaving six, so the short form runs out at bank
// 7 and the long form is needed.
INSTANTIATE_TEST_SUITE_P(Cases, Sna128KBanks,
                         testing::Values(BankCase{0x00, kSna128KSize, ""}, BankCase{0x01, kSna128KSize, ""},
                                         BankCase{0x13, kSna128KSize, ""}, BankCase{0x04, kSna128KSize, ""},
                                         BankCase{0x36, kSna128KSize, ""}, BankCase{0x07, kSna128KSize, ""},
                                         BankCase{0x03, kSna128KLongSize, ""}, BankCase{0x05, kSna128KLongSize, ""},
                                         BankCase{0x02, kSna128KLongSize, ""},
                                         BankCase{0x02, kSna128KSize, "SNA 128K: truncated at bank 7"},
                                         BankCase{0x15, kSna128KSize, "SNA 128K: truncated at bank 7"}));

TEST(SnaReader, OneTwoEightKHeaderKeepsItsFlagsAndMode) {
    std::vector<uint8_t> f = sna_128k(0x00, 0, kSna128KSize);
    // Byte 19 has just bit 2 set, so IFF2 alone is on; mode 3 reads as 1, and 0xFD & 7 gives
    // border 5.
    f[19] = 0x04;
    f[25] = 0x03;
    f[26] = 0xFD;
    const auto s = decode_sna_128k(f);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->iff1);
    EXPECT_TRUE(s->iff2);
    EXPECT_EQ(s->im, 1);
    EXPECT_EQ(s->border, 5);
}

TEST(SnaReader, OneTwoEightKSizesOtherThanTheTwoFormsAreRefused) {
    // A 48K file is refused here too, so each decoder turns down the other's format by size.
    for (size_t size : {size_t{0}, kSna48KSize, kSna128KSize - 1, kSna128KSize + 1, kSna128KLongSize + 1}) {
        EXPECT_FALSE(decode_sna_128k(std::vector<uint8_t>(size))) << size;
    }
}

// Damaged files give errors or records within the format's ranges; a crash or overrun fails under ASan.
TEST(SnaReaderFuzz, MutatedFilesNeverBreakTheReaders) {
    // A fixed seed makes a failing iteration repeatable.
    Rng rng{0x5EED5A};
    const std::vector<std::vector<uint8_t>> seeds = {sna_48k(0x8000, pattern_block(49152, 1)),
                                                     sna_128k(0x03, 0x8000, kSna128KSize),
                                                     sna_128k(0x05, 0x8000, kSna128KLongSize)};
    int accepted = 0;
    for (int n = 0; n < 3000; ++n) {
        const std::vector<uint8_t> f = mutate(seeds[n % seeds.size()], rng);
        // Both decoders get every mutated file, whichever form it grew from, so each also meets
        // files meant for the other.
        if (const auto s = decode_sna_48k(f)) {
            ++accepted;
            EXPECT_LE(s->border, 7);
            EXPECT_LE(s->im, 2);
            // SP has already moved past the popped word, so stepping back two finds PC's low byte.
            // The cast restores 16-bit wrapping: SP 0x0000 gives 0xFFFE, index 0xBFFE, where plain
            // int arithmetic would go negative.
            EXPECT_EQ(s->ram[static_cast<uint16_t>(s->sp - 2) - 0x4000], s->pc & 0xFF);
        }
        if (const auto s = decode_sna_128k(f)) {
            ++accepted;
            EXPECT_LE(s->border, 7);
            EXPECT_LE(s->im, 2);
            // The port byte follows the 49179-byte header and RAM and the two-byte PC, so it is at
            // 49181.
            EXPECT_EQ(s->port_7ffd, f[49181]);
        }
    }
    // Without this, a run in which every file was refused would pass without testing a single
    // record.
    EXPECT_GT(accepted, 0) << "the mutations should leave some files readable";
}

}  // namespace
