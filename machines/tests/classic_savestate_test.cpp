// Savestates of the 16K and 48K: round trips, model mismatch, what a load keeps, and corrupt files.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/test_material.h"
#include "machines/tests/savestate_mutation.h"
#include "machines/classic_machines.h"
#include "spectrum/rom_file.h"

namespace {

using Rom = std::array<uint8_t, 0x4000>;

// A busy little program: border stripes, screen writes, a loop counter in IX, and a DD prefix on the way.
Rom busy_rom() {
    Rom rom{};
    const uint8_t program[] = {
        0x21, 0x00, 0x58,  // LD HL,0x5800
        0x3C,              // loop: INC A
        0xD3, 0xFE,        // OUT (0xFE),A
        0x77,              // LD (HL),A
        0x23,              // INC HL
        0xDD, 0x23,        // INC IX
        0xCB, 0x64,        // BIT 4,H
        0x28, 0xF5,        // JR Z,loop
        0x18, 0xF0,        // JR start
    };
    std::copy(std::begin(program), std::end(program), rom.begin());
    return rom;
}

template <class M>
class ClassicSavestate : public testing::Test {};
using Models = testing::Types<Spectrum16KMachine, Spectrum48KMachine>;
TYPED_TEST_SUITE(ClassicSavestate, Models);

TYPED_TEST(ClassicSavestate, SaveLoadSaveIsByteIdentical) {
    for (bool compress : {false, true}) {
        TypeParam m(busy_rom());
        for (int i = 0; i < 3; ++i) m.run_frame();
        for (int i = 0; i < 17; ++i) m.step_instruction();  // mid-frame, possibly mid-prefix
        const std::vector<uint8_t> first = m.save_state(compress);
        ASSERT_FALSE(first.empty());
        TypeParam other(Rom{});
        ASSERT_TRUE(other.load_state(first)) << "compress " << compress;
        EXPECT_EQ(other.save_state(compress), first);
        // Both continue identically.
        m.run_frame();
        other.run_frame();
        EXPECT_EQ(other.save_state(false), m.save_state(false));
    }
}

TYPED_TEST(ClassicSavestate, NeverRunMachineSavesItsConstructedState) {
    TypeParam m(busy_rom());
    const std::vector<uint8_t> state = m.save_state(false);
    TypeParam other(Rom{});
    ASSERT_TRUE(other.load_state(state));
    EXPECT_EQ(other.registers(), m.registers());
    EXPECT_EQ(other.read_memory(0, 4), m.read_memory(0, 4));  // the ROM travels with the state
}

TYPED_TEST(ClassicSavestate, LoadKeepsBreakpointsAndClearsTheLatch) {
    TypeParam m(busy_rom());
    const std::vector<uint8_t> state = m.save_state(true);
    const uint16_t id = m.add_breakpoint(kBreakPc, 0x0003);
    m.set_breakpoints_enabled(true);
    m.run_frame();
    ASSERT_TRUE(m.load_state(state));
    EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
    m.run_frame();
    const BreakpointHit hit = m.take_breakpoint_hit();
    EXPECT_EQ(hit.kind, kBreakPc);
    EXPECT_EQ(hit.id, id);
}

TEST(ClassicSavestate, OtherModelsStateIsRefusedAndChangesNothing) {
    Spectrum48KMachine big(busy_rom());
    big.run_frame();
    Spectrum16KMachine small(busy_rom());
    small.run_frame();
    const std::vector<uint8_t> before = small.save_state(false);
    auto loaded = small.load_state(big.save_state(false));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("savestate is for Spectrum 48K"), std::string::npos)
        << loaded.error().message();
    EXPECT_NE(loaded.error().message().find("but the current machine is Spectrum 16K"), std::string::npos);
    EXPECT_EQ(small.save_state(false), before);
}

// Corrupt files only ever give errors, and a failed load leaves the machine exactly as it was.
TYPED_TEST(ClassicSavestate, CorruptFilesFailCleanly) {
    TypeParam m(busy_rom());
    m.run_frame();
    const std::vector<uint8_t> good = m.save_state(false);
    const std::vector<uint8_t> good_packed = m.save_state(true);
    TypeParam target(busy_rom());
    target.run_frame();
    target.run_frame();
    const std::vector<uint8_t> before = target.save_state(false);

    std::mt19937 rng(1234);
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::vector<uint8_t> bad = mutate_savestate(i % 2 ? good : good_packed, i, rng);
        auto loaded = target.load_state(bad);
        if (!loaded) {
            ++refused;
            ASSERT_EQ(target.save_state(false), before) << "a refused load changed the machine (case " << i << ")";
        } else {
            ASSERT_TRUE(target.load_state(before));  // a mutation that still decodes; start again
        }
    }
    EXPECT_GT(refused, 1000);
}

TEST(ClassicSavestate48K, WrongRamSizeIsNamed) {
    Spectrum48KMachine m(busy_rom());
    std::vector<uint8_t> state = m.save_state(false);
    // Envelope header (magic, version, creator text, marker, flags), the 57-byte CPU record, then the ROM as a
    // length and 16,384 bytes; the RAM's length follows. Shrink it to a 16K's.
    const size_t header = 4 + 2 + 1 + state[6] + 1 + 1;
    const size_t ram_length_at = header + 57 + 8 + 16384;
    ASSERT_EQ(state[ram_length_at + 1], 0xC0);  // 49,152 = 0xC000
    state[ram_length_at + 1] = 0x40;
    auto loaded = m.load_state(state);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("expected 49152 elements, got 16384"), std::string::npos)
        << loaded.error().message();
}

TEST(ClassicSavestate48K, RealRomMidProgramRoundTrips) {
    const auto path = std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / "48.rom";
    auto rom = read_rom(path);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + path.string());
    Spectrum48KMachine m(*rom);
    for (int i = 0; i < 60; ++i) m.run_frame();
    for (int i = 0; i < 1000; ++i) m.step_instruction();
    const std::vector<uint8_t> state = m.save_state(true);
    Spectrum48KMachine other(*rom);
    ASSERT_TRUE(other.load_state(state));
    EXPECT_EQ(other.save_state(true), state);
    for (int i = 0; i < 50; ++i) m.run_frame(), other.run_frame();
    EXPECT_TRUE(std::equal(m.framebuffer().begin(), m.framebuffer().end(), other.framebuffer().begin()));
}

}  // namespace
