// The 128K and +2A/+3 on ROMs built in code: frame timing, the interrupt window, contention, paging and port
// decoding, the picture of the two screens, sound, and the debugger's view of paged memory.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "machines/classic_machines.h"
#include "machines/tests/roms_128k.h"
#include "spectrum/contention.h"

namespace {

template <class M>
class Spectrum128KAndLater : public testing::Test {};
using Models = testing::Types<Spectrum128KMachine, SpectrumPlus2AMachine>;
TYPED_TEST_SUITE(Spectrum128KAndLater, Models);

TYPED_TEST(Spectrum128KAndLater, ZeroRomRunsOneFrameOfNops) {
    TypeParam m(typename TypeParam::Roms{});
    m.run_frame();
    // 70,908 T-states of NOPs; RAM at 0x4000 is reached only after the contended lines.
    EXPECT_EQ(m.pc(), 17727);
    EXPECT_EQ(m.bus().ula.hc, 0);
    EXPECT_EQ(m.bus().ula.vc, 0);
    EXPECT_EQ(m.frame_counter(), 1u);
    EXPECT_EQ(m.tstates_per_frame(), 70908u);
}

TYPED_TEST(Spectrum128KAndLater, PagingLockHoldsUntilReset) {
    TypeParam m(roms_with<TypeParam>(out_program({{0x7FFD, 0x21}, {0x7FFD, 0x03}})));
    run_outs(m, 2);
    EXPECT_EQ(m.bus().memory.port_7ffd, 0x21);
    EXPECT_TRUE(m.bus().memory.paging_locked);
    m.reset();
    EXPECT_FALSE(m.bus().memory.paging_locked);
    run_outs(m, 1);  // accepted again: the reset unlocked
    EXPECT_EQ(m.bus().memory.port_7ffd, 0x21);
}

// A bank paged in at 0xC000 is never contended, not even bank 5 or 7; 0x4000-0x7FFF always is.
struct BankCase {
    uint8_t port_7ffd;
    uint16_t address;
    bool contended;
};

TYPED_TEST(Spectrum128KAndLater, OnlyTheSlotAt4000IsContended) {
    for (const BankCase& c : {BankCase{0x05, 0xC000, false}, BankCase{0x07, 0xC000, false},
                              BankCase{0x00, 0x4000, true}, BankCase{0x00, 0x8000, false}}) {
        // LD BC,0x7FFD; LD A,n; OUT (C),A; loop: LD A,(address); JR loop
        TypeParam m(
            roms_with<TypeParam>({0x01, 0xFD, 0x7F, 0x3E, c.port_7ffd, 0xED, 0x79, 0x3A,
                                  static_cast<uint8_t>(c.address), static_cast<uint8_t>(c.address >> 8), 0x18, 0xFB}));
        run_outs(m, 1);
        uint32_t slowest = 0;
        while (m.cpu().frame_ts < 60000) {
            const uint32_t t = m.step_instruction();
            if (m.pc() == 0x000A) slowest = std::max(slowest, t);  // after an LD A,(nn)
        }
        EXPECT_EQ(slowest > 13, c.contended) << "bank " << (c.port_7ffd & 7) << " at " << c.address;
    }
}

// Writes to the shown screen's attributes appear from the moment they are made; writes to the other screen
// bank never reach the picture, through whichever slot they come.
struct ScreenCase {
    uint8_t port_7ffd;
    std::array<uint8_t, 3> cell0_rgb;  // cell (0,0), written through 0x5800: bank 5
    std::array<uint8_t, 3> cell1_rgb;  // cell (1,0), written through 0xD820: the bank at 0xC000
    const char* what;
};

TYPED_TEST(Spectrum128KAndLater, AttributeWritesReachOnlyTheShownBank) {
    const ScreenCase cases[] = {
        {0x0F, {0, 0, 0}, {0, 215, 215}, "bank 7 shown and paged at 0xC000"},
        {0x07, {215, 0, 0}, {0, 0, 0}, "bank 5 shown, bank 7 at 0xC000"},
    };
    for (const ScreenCase& c : cases) {
        // Paging, then LD A,0x10; LD (0x5800),A; LD A,0x28; LD (0xD820),A; JR $ — all in the top border.
        TypeParam m(roms_with<TypeParam>({0x01, 0xFD, 0x7F, 0x3E, c.port_7ffd, 0xED, 0x79, 0x3E, 0x10, 0x32, 0x00, 0x58,
                                          0x3E, 0x28, 0x32, 0x20, 0xD8, 0x18, 0xFE}));
        for (int frame = 0; frame < 2; ++frame) {
            m.run_frame();
            const auto fb = m.framebuffer();
            const auto pixel = [&](size_t x, size_t y) {
                const size_t at = (y * 352 + x) * 3;
                return std::array<uint8_t, 3>{fb[at], fb[at + 1], fb[at + 2]};
            };
            EXPECT_EQ(pixel(48, 56), c.cell0_rgb) << c.what << ", frame " << frame;
            EXPECT_EQ(pixel(48, 64), c.cell1_rgb) << c.what << ", frame " << frame;
        }
    }
}

TYPED_TEST(Spectrum128KAndLater, DebuggerMemoryAccessFollowsThePaging) {
    TypeParam m(roms_with<TypeParam>({0xAA, 0xBB}));
    m.write_memory(0xFFFF, std::vector<uint8_t>{0x99});
    EXPECT_EQ(m.read_memory(0xFFFF, 2), (std::vector<uint8_t>{0x99, 0xAA}));  // bank 0, then the ROM
    EXPECT_EQ(m.bus().memory.bank(0)[0x3FFF], 0x99);
    m.write_memory(0x3FFF, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(m.read_memory(0x3FFF, 2), (std::vector<uint8_t>{0, 2}));  // the ROM byte stays
    EXPECT_EQ(m.bus().memory.bank(5)[0], 2);
}

TYPED_TEST(Spectrum128KAndLater, NamesAndNeutralOperations) {
    TypeParam m(typename TypeParam::Roms{});
    const bool is_128k = std::is_same_v<TypeParam, Spectrum128KMachine>;
    EXPECT_EQ(m.name(), is_128k ? "ZX Spectrum 128K" : "ZX Spectrum +2A");
    EXPECT_EQ(m.snapshot_extensions(), (std::vector<std::string>{"sna", "z80"}));
    EXPECT_TRUE(m.disk_extensions().empty());
    EXPECT_EQ(m.tape_real_time(), false);
    EXPECT_EQ(m.frame_duration(), std::chrono::nanoseconds(uint64_t{70908} * 1'000'000'000 / 3'546'900));
    EXPECT_EQ(m.framebuffer().size(), 312576u);
    EXPECT_EQ(m.save_snapshot("x.z80").error().message(), "save_snapshot not implemented for " + m.name());
    if (is_128k) {
        EXPECT_EQ(m.insert_media(1, "x.dsk").error().message(), "insert_media not implemented for ZX Spectrum 128K");
    }
    for (int code = 1; code < 256; ++code) m.machine_action(static_cast<uint8_t>(code));
    EXPECT_EQ(m.pc(), 0);
}

// The interrupt line as each model raises it: 36 T-states in line 1, from T-state 292 on the 128K and 291 on
// the +2A/+3. After LD A,(HL) (7 T-states) the NOPs end at 7 + 4n.
struct IntCase {
    uint32_t ts;
    bool raised_128k;
    bool raised_plus2a;
};

TYPED_TEST(Spectrum128KAndLater, InterruptWindow) {
    const bool is_128k = std::is_same_v<TypeParam, Spectrum128KMachine>;
    for (const IntCase& c : {IntCase{287, false, false}, IntCase{291, false, true}, IntCase{295, true, true},
                             IntCase{323, true, true}, IntCase{327, true, false}, IntCase{331, false, false}}) {
        TypeParam m(roms_with<TypeParam>({0x7E}));
        while (m.cpu().frame_ts < c.ts) m.step_instruction();
        ASSERT_EQ(m.cpu().frame_ts, c.ts);
        EXPECT_EQ(m.cpu().int_active, is_128k ? c.raised_128k : c.raised_plus2a) << "T-state " << c.ts;
    }
}

// The AY at 3,546,900 Hz: tone period P flips every P + 1 ticks of 16 T-states.
TYPED_TEST(Spectrum128KAndLater, AyToneComesOutOfTheRingAtItsPitch) {
    TypeParam m(roms_with<TypeParam>(out_program({{0xFFFD, 0},
                                                  {0xBFFD, 251},
                                                  {0xFFFD, 1},
                                                  {0xBFFD, 0},
                                                  {0xFFFD, 7},
                                                  {0xBFFD, 0x3E},
                                                  {0xFFFD, 8},
                                                  {0xBFFD, 15}})));
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> samples, chunk(8192);
    for (int frame = 0; frame < 60; ++frame) {
        m.run_frame();
        const size_t n = consumer.pop(chunk.data(), chunk.size());
        if (frame >= 10) samples.insert(samples.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    }
    ASSERT_GT(samples.size(), 40000u);
    int rising = 0;
    for (size_t i = 1; i < samples.size(); ++i) rising += samples[i - 1] < 0.1f && samples[i] >= 0.1f;
    const double seconds = static_cast<double>(samples.size()) / 44100.0;
    EXPECT_NEAR(rising / seconds, 3'546'900.0 / (32 * 252), 2.0);
}

TYPED_TEST(Spectrum128KAndLater, BeeperAndLoudAyChordSaturateAtOne) {
    // All three channels always on at full volume, and EAR high.
    TypeParam m(roms_with<TypeParam>(out_program({{0xFFFD, 7},
                                                  {0xBFFD, 0x3F},
                                                  {0xFFFD, 8},
                                                  {0xBFFD, 15},
                                                  {0xFFFD, 9},
                                                  {0xBFFD, 15},
                                                  {0xFFFD, 10},
                                                  {0xBFFD, 15},
                                                  {0x00FE, 0x10}})));
    AudioConsumer consumer = m.attach_audio(48000);
    std::vector<float> chunk(8192);
    size_t total = 0;
    for (int frame = 0; frame < 20; ++frame) {
        m.run_frame();
        const size_t n = consumer.pop(chunk.data(), chunk.size());
        if (frame < 2) continue;  // the beeper's step settles
        total += n;
        // The two sources stay sample-aligned across frames: no sample lacks its beeper or AY part.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(chunk[i], 1.0f) << "frame " << frame << " sample " << i;
    }
    EXPECT_NEAR(static_cast<double>(total), 18 * 48000.0 * 70908 / 3546900, 2.0);  // nothing dropped or cut
}

TYPED_TEST(Spectrum128KAndLater, AySamplesDoNotPileUpWithoutARing) {
    TypeParam m(roms_with<TypeParam>(out_program({{0xFFFD, 8}, {0xBFFD, 15}})));
    for (int frame = 0; frame < 3; ++frame) m.run_frame();
    for (const auto& channel : m.bus().ay.samples) EXPECT_TRUE(channel.empty());
    for (int i = 0; i < 100000; ++i) m.step_instruction();
    for (const auto& channel : m.bus().ay.samples) EXPECT_TRUE(channel.empty());
}

// wait_states_128k: the delay of one bus cycle, by address, cycle kind and frame T-state.
struct WaitCase {
    uint16_t address;
    uint8_t kind;  // 0 fetch, 1 memory, 2 I/O, 3 internal
    uint32_t ts;
    uint32_t wait;
};

class Contention128K : public testing::TestWithParam<WaitCase> {};

TEST_P(Contention128K, DelaysTheCycle) {
    const WaitCase& c = GetParam();
    EXPECT_EQ(wait_states_128k(c.address, c.kind, c.ts), c.wait)
        << "address " << c.address << " kind " << int{c.kind} << " T-state " << c.ts;
}

INSTANTIATE_TEST_SUITE_P(Table, Contention128K,
                         testing::Values(WaitCase{0x4000, 1, 14656, 6},             // line 64, position 64
                                         WaitCase{0x7FFF, 0, 14657, 5},             // the pattern steps down
                                         WaitCase{0x5000, 1, 14662, 0},             // positions 6 and 7 of the pattern
                                         WaitCase{0x4000, 1, 14664, 6},             // and it repeats
                                         WaitCase{0x4000, 1, 14592 + 62, 0},        // before the paper in the line
                                         WaitCase{0x4000, 1, 14592 + 63, 0},        //
                                         WaitCase{0x4000, 1, 14592 + 189, 1},       // the last fetch of the line
                                         WaitCase{0x4000, 1, 14592 + 192, 0},       // the right border
                                         WaitCase{0x4000, 1, 14591, 0},             // line 63
                                         WaitCase{0x4000, 1, 58368 + 64, 0},        // line 256
                                         WaitCase{0x4000, 1, 58368 - 228 + 64, 6},  // line 255
                                         WaitCase{0xC000, 1, 14656, 0},             // whatever bank is paged there
                                         WaitCase{0x8000, 0, 14656, 0},             //
                                         WaitCase{0x00FE, 2, 14656, 6},             // an even port
                                         WaitCase{0x40FF, 2, 14656, 0},  // an odd port, whatever its high byte
                                         WaitCase{0x4000, 3, 14656, 0},  // internal cycles
                                         WaitCase{0x4000, 1, 70908 + 14656, 6}));  // the next frame

// Port decoding on the bus records themselves: each OUT in turn, then the state it left.
struct OutCase {
    std::vector<std::pair<uint16_t, uint8_t>> outs;
    uint8_t port_7ffd;
    bool locked;
    uint8_t port_1ffd;
    uint8_t border;
    uint8_t ay_selected;
    const char* what;
};

template <class Bus>
Bus after_outs(const OutCase& c) {
    Bus bus;
    for (auto [port, value] : c.outs) port_out(bus, port, value);
    return bus;
}

template <class Bus>
void expect_outs(const OutCase& c) {
    const Bus bus = after_outs<Bus>(c);
    EXPECT_EQ(bus.memory.port_7ffd, c.port_7ffd) << c.what;
    EXPECT_EQ(bus.memory.paging_locked, c.locked) << c.what;
    EXPECT_EQ(bus.memory.port_1ffd, c.port_1ffd) << c.what;
    EXPECT_EQ(bus.ula_port.border, c.border) << c.what;
    EXPECT_EQ(bus.ay.selected_reg, c.ay_selected) << c.what;
}

class PortWrites128K : public testing::TestWithParam<OutCase> {};
TEST_P(PortWrites128K, ReachEveryDeviceTheyMatch) { expect_outs<Bus128K>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, PortWrites128K,
    testing::Values(OutCase{{{0x7FFD, 0x07}}, 0x07, false, 0, 0, 0, "0x7FFD pages"},
                    OutCase{{{0x7FFD, 0x21}, {0x7FFD, 0x03}}, 0x21, true, 0, 0, 0, "bit 5 locks"},
                    OutCase{{{0x1FFD, 0x04}}, 0x04, false, 0, 0, 0, "0x1FFD is a 0x7FFD on the 128K"},
                    OutCase{{{0xFEFE, 0x0D}}, 0, false, 0, 5, 13, "0xFEFE: the border and an AY select"},
                    OutCase{{{0x7FFC, 0x03}}, 0x03, false, 0, 3, 0, "0x7FFC: paging and the border"},
                    OutCase{{{0xBF3B, 0x0C}, {0xFF3B, 0x0D}}, 0, false, 0, 0, 0, "the ULAplus ports go nowhere else"}));

class PortWritesPlus2A : public testing::TestWithParam<OutCase> {};
TEST_P(PortWritesPlus2A, ReachEveryDeviceTheyMatch) { expect_outs<BusPlus2A>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, PortWritesPlus2A,
    testing::Values(OutCase{{{0x7FFD, 0x21}, {0x7FFD, 0x03}}, 0x21, true, 0, 0, 0, "bit 5 locks"},
                    OutCase{{{0x1FFD, 0x04}}, 0, false, 0x04, 0, 0, "0x1FFD never changes 0x7FFD"},
                    OutCase{{{0x1FFD, 0x01}, {0x7FFD, 0x10}}, 0, false, 0x01, 0, 0, "special paging holds 0x7FFD"},
                    OutCase{{{0x1FFD, 0x01}, {0x1FFD, 0x00}, {0x7FFD, 0x10}},
                            0x10,
                            false,
                            0,
                            0,
                            0,
                            "leaving special paging frees 0x7FFD"},
                    OutCase{{{0x2FFD, 0x05}, {0x3FFD, 0x06}}, 0, false, 0, 0, 0, "the controller's ports do not page"},
                    OutCase{{{0xFEFE, 0x0D}}, 0, false, 0, 5, 13, "0xFEFE: the border and an AY select"},
                    OutCase{{{0x3FFC, 0x0A}}, 0, false, 0, 2, 0, "0x3FFC reaches the ULA"},
                    OutCase{{{0xFF3B, 0x1E}}, 0, false, 0, 0, 0x0E, "no ULAplus: 0xFF3B selects an AY register"}));

TEST(PortDecodePlus2A, BF3BWritesTheSelectedAyRegisterMasked) {
    BusPlus2A bus;
    port_out(bus, 0xFF3B, 0x01);
    port_out(bus, 0xBF3B, 0xFF);
    EXPECT_EQ(bus.ay.regs[1], 0x0F);
    EXPECT_EQ(port_in(bus, 0xFFFD), 0x0F);
}

TEST(PortDecode128K, UlaPlusAnswersOnlyItsOwnPorts) {
    Bus128K bus;
    port_out(bus, 0xBF3B, 0x80);  // a register above the palette and mode groups
    EXPECT_EQ(port_in(bus, 0xFF3B), 0xFF);
    port_out(bus, 0xFFFD, 0x05);
    port_out(bus, 0xBFFD, 0x0A);
    EXPECT_EQ(port_in(bus, 0xFFFD), 0x0A);
    EXPECT_EQ(bus.ulaplus.select, 0x80);
}

// The floating bus always comes from bank 5, and the +2A/+3 sets bit 0 of it.
TEST(PortDecode, FloatingBusReadsBankFiveWhicheverScreenIsShown) {
    Bus128K bus128;
    BusPlus2A bus2a;
    for (Memory128K* memory : {&bus128.memory, &bus2a.memory}) {
        memory->bank(5)[0] = 0x40;  // bitmap byte of the first paper cell
        memory->bank(7)[0] = 0x3C;
        memory->write_7ffd(0x08);  // bank 7 shown
    }
    EXPECT_EQ(port_in(bus128, 0x00FF), 0xFF);  // top border
    EXPECT_EQ(port_in(bus2a, 0x00FF), 0xFF);
    bus128.ula.vc = bus2a.ula.vc = 64;  // first paper line, first fetch
    bus128.ula.hc = bus2a.ula.hc = 0;
    EXPECT_EQ(port_in(bus128, 0x00FF), 0x40);
    EXPECT_EQ(port_in(bus2a, 0x00FF), 0x41);
}

// The +2A/+3's all-RAM configurations: a byte the CPU writes at the start of each slot lands in the table's
// bank.
struct SpecialCase {
    uint8_t port_1ffd;
    std::array<uint8_t, 4> banks;
};

class SpecialPaging : public testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialPaging, MapsRamIntoEverySlot) {
    const SpecialCase& c = GetParam();
    auto hw = std::make_unique<ClassicHardware<ModelPlus2A>>(ClassicHardware<ModelPlus2A>::Roms{});
    hw->out(0x7FFD, 0x01);  // normal paging's choices play no part
    hw->out(0x1FFD, c.port_1ffd);
    for (unsigned slot = 0; slot < 4; ++slot) {
        const uint16_t address = static_cast<uint16_t>(slot * 0x4000);
        hw->write(address, static_cast<uint8_t>(0xA0 + slot), 0);
        EXPECT_EQ(hw->bus.memory.bank(c.banks[slot])[0], 0xA0 + slot) << "slot " << slot;
        EXPECT_EQ(hw->read(address), 0xA0 + slot);
    }
}

// Clearing bit 0 of 0x1FFD brings back ROM, banks 5 and 2 and the 0x7FFD bank, and 0x7FFD pages again.
TEST_P(SpecialPaging, LeavingItBringsTheNormalMapBack) {
    auto hw = std::make_unique<ClassicHardware<ModelPlus2A>>(ClassicHardware<ModelPlus2A>::Roms{});
    hw->out(0x7FFD, 0x01);
    hw->out(0x1FFD, GetParam().port_1ffd);
    hw->out(0x1FFD, 0x00);
    for (const uint8_t top : {uint8_t{1}, uint8_t{3}}) {
        hw->out(0x7FFD, top);
        const std::vector<std::uint8_t> before = hw->bus.memory.ram;
        hw->write(0x0000, 0xB0, 0);
        EXPECT_EQ(hw->bus.memory.ram, before) << "ROM at 0x0000";
        const std::pair<uint16_t, unsigned> slots[] = {{0x4000, 5}, {0x8000, 2}, {0xC000, top}};
        for (const auto& [address, bank] : slots) {
            hw->write(address, static_cast<uint8_t>(0xB0 + bank), 0);
            EXPECT_EQ(hw->bus.memory.bank(bank)[0], 0xB0 + bank) << std::hex << address << ", 0x7FFD bank " << int{top};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, SpecialPaging,
                         testing::Values(SpecialCase{0x01, {0, 1, 2, 3}}, SpecialCase{0x03, {4, 5, 6, 7}},
                                         SpecialCase{0x05, {4, 5, 6, 3}}, SpecialCase{0x07, {4, 7, 6, 3}},
                                         SpecialCase{0x0F, {4, 7, 6, 3}}));  // with the motor bit

// Normal paging: ROM index = bit 2 of 0x1FFD * 2 + bit 4 of 0x7FFD; each image is told by its last byte.
TEST(SpecialPaging, NormalPagingChoosesTheRom) {
    const std::pair<std::vector<std::pair<uint16_t, uint8_t>>, uint8_t> cases[] = {
        {{}, 0},
        {{{0x7FFD, 0x10}}, 1},
        {{{0x1FFD, 0x04}}, 2},
        {{{0x7FFD, 0x10}, {0x1FFD, 0x04}}, 3},
        {{{0x1FFD, 0x01}, {0x7FFD, 0x10}, {0x1FFD, 0x04}}, 2},  // 0x7FFD was held in special paging
    };
    for (const auto& [outs, rom] : cases) {
        ClassicHardware<ModelPlus2A>::Roms roms{};
        for (unsigned i = 0; i < 4; ++i) roms[i][0x3FFF] = static_cast<uint8_t>(i);
        auto hw = std::make_unique<ClassicHardware<ModelPlus2A>>(roms);
        for (auto [port, value] : outs) hw->out(port, value);
        EXPECT_EQ(hw->read(0x3FFF), rom);
        hw->write(0x3FFF, 0x55, 0);  // ROM: ignored
        EXPECT_EQ(hw->read(0x3FFF), rom);
    }
}

TEST(SpectrumPlus2A, SpecialPagingLetsTheDebuggerWriteAddressZero) {
    SpectrumPlus2AMachine m(roms_with<SpectrumPlus2AMachine>(out_program({{0x1FFD, 0x07}})));
    run_outs(m, 1);
    m.write_memory(0x0000, std::vector<uint8_t>{0xAA});
    EXPECT_EQ(m.read_memory(0x0000, 1)[0], 0xAA);
    EXPECT_EQ(m.bus().memory.bank(4)[0], 0xAA);
    m.reset();
    EXPECT_EQ(m.bus().memory.port_1ffd, 0);
    EXPECT_EQ(m.read_memory(0x0000, 1)[0], 0x01);  // the ROM's LD BC,nn again
}

}  // namespace
