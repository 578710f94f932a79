// The NextReg file: the three write paths and their debug event, read-only registers, the clip-window rotation,
// the hard-reset values, masked and computed read-backs, the configuration-mode store rules, and the side
// effects on timing, resets, NMIs, interrupts, paging read-outs and keys.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "next/next_machine.h"

namespace {

using Window = std::array<uint8_t, 4>;

template <class Base>
struct WithMachine : Base {
    std::unique_ptr<SpectrumNextMachine> m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();

    uint8_t read(uint8_t reg) const { return hw.read_nextreg(reg); }
    // Keeps the beam out of the frame-interrupt window and away from any line match.
    void park_beam() {
        hw.bus.ula.vc = 100;
        hw.bus.ula.hc = 0;
    }
};

using NextRegsTest = WithMachine<testing::Test>;

// ---- the write paths ------------------------------------------------------------------------------------------

struct WritePath {
    const char* name;
    void (*write)(SpectrumNextMachine& m, uint8_t reg, uint8_t value);
    uint8_t latch_after;
};

void run_at_8000(SpectrumNextMachine& m, std::vector<uint8_t> code) {
    m.write_memory(0x8000, code);
    m.set_register(0, 0x8000);
    m.step_instruction();
}

const WritePath kWritePaths[] = {
    {"Direct", [](SpectrumNextMachine& m, uint8_t r, uint8_t v) { m.hardware().nextreg_write(r, v); }, 0x24},
    {"Ports",
     [](SpectrumNextMachine& m, uint8_t r, uint8_t v) {
         m.hardware().out(0x243B, r);
         m.hardware().out(0x253B, v);
     },
     0x69},
    {"NextregImmediate",
     [](SpectrumNextMachine& m, uint8_t r, uint8_t v) {
         run_at_8000(m, {0xED, 0x91, r, v});
     },
     0x24},
    {"NextregA",
     [](SpectrumNextMachine& m, uint8_t r, uint8_t v) {
         m.set_register(2, static_cast<uint16_t>(v << 8));
         run_at_8000(m, {0xED, 0x92, r});
     },
     0x24},
};

void PrintTo(const WritePath& p, std::ostream* os) { *os << p.name; }

class NextRegWritePath : public WithMachine<testing::TestWithParam<WritePath>> {};

TEST_P(NextRegWritePath, StoresRunsTheSideEffectAndQueuesOneEvent) {
    hw.nextreg_write(0x69, 0x01);
    m->set_hook_mask(0x01, std::nullopt);
    hw.bus.frame_ts = 40 * 228 + 5;  // line 40 of 228-T-state lines, 32 lines above the display: event line 8

    GetParam().write(*m, 0x69, 0x80);
    EXPECT_EQ(m->take_debug_events(), (std::vector<DebugEvent>{{0, {0x69, 0x80, 8}}}));
    EXPECT_EQ(hw.bus.nr_pre, 0x01);
    EXPECT_EQ(hw.bus.next_regs.regs[0x69], 0x80);
    EXPECT_TRUE(hw.bus.layer2.enabled);
    EXPECT_EQ(hw.bus.port_ff & 0x3F, 0);
    EXPECT_EQ(hw.bus.next_regs.register_latch, GetParam().latch_after);
    hw.out(0x243B, 0x69);
    EXPECT_EQ(hw.in(0x253B), 0x80);
}

INSTANTIATE_TEST_SUITE_P(Paths, NextRegWritePath, testing::ValuesIn(kWritePaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NextRegsTest, WritesQueueNothingWithTheHookOff) {
    hw.nextreg_write(0x23, 0x10);
    hw.out(0x253B, 0x11);
    EXPECT_TRUE(m->take_debug_events().empty());
}

TEST_F(NextRegsTest, ReadOnlyRegistersAreNotStored) {
    for (const auto& [reg, value] :
         {std::pair<uint8_t, uint8_t>{0x00, 0x0A}, {0x01, 0x32}, {0x0E, 0x04}, {0x0F, 0x03}}) {
        hw.nextreg_write(reg, 0x55);
        EXPECT_EQ(hw.bus.next_regs.regs[reg], value) << int{reg};
        EXPECT_EQ(read(reg), value) << int{reg};
    }
}

// ---- clip windows ---------------------------------------------------------------------------------------------

struct ClipCase {
    const char* name;
    uint8_t reg;
    Window (*window)(const SpectrumNextBus& b);  // the live device window
    uint8_t (*index)(const SpectrumNextBus& b);
};

const ClipCase kClipCases[] = {
    {"Layer2", 0x18,
     [](const SpectrumNextBus& b) {
         const Layer2& l = b.layer2;
         return Window{l.clip_x1, l.clip_x2, l.clip_y1, l.clip_y2};
     },
     [](const SpectrumNextBus& b) { return b.layer2.clip_idx; }},
    {"Sprites", 0x19, [](const SpectrumNextBus& b) { return b.sprite_clip; },
     [](const SpectrumNextBus& b) { return b.sprite_clip_idx; }},
    {"Ula", 0x1A, [](const SpectrumNextBus& b) { return b.ula_clip; },
     [](const SpectrumNextBus& b) { return b.ula_clip_idx; }},
    {"Tilemap", 0x1B, [](const SpectrumNextBus& b) { return b.tilemap.clip; },
     [](const SpectrumNextBus& b) { return b.tilemap.clip_idx; }},
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class NextRegClip : public WithMachine<testing::TestWithParam<ClipCase>> {};

TEST_P(NextRegClip, FourWritesFillTheWindowAndTheFifthWrapsToByte0) {
    const ClipCase& c = GetParam();
    const unsigned n = c.reg - 0x18u;
    const NextRegs& nr = hw.bus.next_regs;
    const auto before = nr.clip;

    for (uint8_t v : {10, 20, 30, 40}) hw.nextreg_write(c.reg, v);
    EXPECT_EQ(nr.clip[n], (Window{10, 20, 30, 40}));
    EXPECT_EQ(c.window(hw.bus), (Window{10, 20, 30, 40}));
    EXPECT_EQ(read(c.reg), 10);
    EXPECT_EQ(read(0x1C), 0);
    EXPECT_EQ(nr.clip_idx[n], 0);
    EXPECT_EQ(c.index(hw.bus), 0);
    for (unsigned k = 0; k < 4; ++k) {
        if (k != n) {
            EXPECT_EQ(nr.clip[k], before[k]) << "window " << k;
        }
    }

    hw.nextreg_write(c.reg, 50);
    EXPECT_EQ(nr.clip[n], (Window{50, 20, 30, 40}));
    EXPECT_EQ(c.window(hw.bus), (Window{50, 20, 30, 40}));
    EXPECT_EQ(read(c.reg), 20);
    EXPECT_EQ(read(0x1C), 1 << (2 * n));
    EXPECT_EQ(c.index(hw.bus), 1);
}

INSTANTIATE_TEST_SUITE_P(Windows, NextRegClip, testing::ValuesIn(kClipCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NextRegsTest, ClipIndexResetPicksWindowsInBothCopies) {
    for (uint8_t reg = 0x18; reg <= 0x1B; ++reg) {
        hw.nextreg_write(reg, 1);
        hw.nextreg_write(reg, 2);
    }
    EXPECT_EQ(read(0x1C), 0xAA);

    hw.nextreg_write(0x1C, 0x05);
    EXPECT_EQ(hw.bus.next_regs.clip_idx, (std::array<uint8_t, 4>{0, 2, 0, 2}));
    EXPECT_EQ(read(0x1C), 0x88);
    EXPECT_EQ(hw.bus.layer2.clip_idx, 0);
    EXPECT_EQ(hw.bus.sprite_clip_idx, 2);
    EXPECT_EQ(hw.bus.ula_clip_idx, 0);
    EXPECT_EQ(hw.bus.tilemap.clip_idx, 2);

    hw.nextreg_write(0x18, 7);
    hw.nextreg_write(0x19, 9);
    EXPECT_EQ(hw.bus.layer2.clip_x1, 7);
    EXPECT_EQ(hw.bus.sprite_clip[2], 9);
}

// ---- hard reset -----------------------------------------------------------------------------------------------

struct ResetValue {
    uint8_t reg;
    uint8_t stored;
    uint8_t read;
};

// The registers with a reset value other than 0, and the computed reads of 0x02, 0x03, 0x08 and 0xC4.
const std::vector<ResetValue> kResetValues = {
    {0x00, 0x0A, 0x0A}, {0x01, 0x32, 0x32}, {0x02, 0x02, 0x00}, {0x03, 0x00, 0x33}, {0x06, 0xA0, 0xA0},
    {0x08, 0x10, 0x90}, {0x0B, 0x01, 0x01}, {0x0E, 0x04, 0x04}, {0x0F, 0x03, 0x03}, {0x12, 0x08, 0x08},
    {0x13, 0x0B, 0x0B}, {0x14, 0xE3, 0xE3}, {0x18, 0x00, 0x00}, {0x19, 0x00, 0x00}, {0x1A, 0x00, 0x00},
    {0x1B, 0x00, 0x00}, {0x1C, 0x00, 0x00}, {0x42, 0x07, 0x07}, {0x4A, 0xE3, 0xE3}, {0x4B, 0xE3, 0xE3},
    {0x4C, 0x0F, 0x0F}, {0x50, 0xFF, 0xFF}, {0x51, 0xFF, 0xFF}, {0x52, 0x0A, 0x0A}, {0x53, 0x0B, 0x0B},
    {0x54, 0x04, 0x04}, {0x55, 0x05, 0x05}, {0x56, 0x00, 0x00}, {0x57, 0x01, 0x01}, {0x6E, 0x2C, 0x2C},
    {0x6F, 0x0C, 0x0C}, {0x7F, 0xFF, 0xFF}, {0x82, 0xFF, 0xFF}, {0x83, 0xFF, 0xFF}, {0x84, 0xFF, 0xFF},
    {0x85, 0xFF, 0x8F}, {0x86, 0xFF, 0xFF}, {0x87, 0xFF, 0xFF}, {0x88, 0xFF, 0xFF}, {0x89, 0xFF, 0x8F},
    {0xB8, 0x83, 0x83}, {0xB9, 0x01, 0x01}, {0xBA, 0x00, 0x00}, {0xBB, 0xCD, 0xCD}, {0xC4, 0x80, 0x81},
};

TEST_F(NextRegsTest, HardResetLoadsEveryRegister) {
    NextRegs& nr = hw.bus.next_regs;
    nr.regs.fill(0x5A);
    nr.register_latch = 0;
    nr.reset_type = 1;
    for (auto& w : nr.clip) w.fill(0x33);
    nr.clip_idx = {1, 2, 3, 1};
    hw.bus.ula_clip = hw.bus.sprite_clip = hw.bus.tilemap.clip = Window{1, 2, 3, 4};
    hw.bus.sprite_clip_idx = hw.bus.ula_clip_idx = hw.bus.tilemap.clip_idx = hw.bus.layer2.clip_idx = 3;
    hw.bus.port_7ffd_locked = true;
    hw.bus.iotrap_cause = 3;
    hw.nextreg_write(0x03, 0x81);  // timing 0 (so 1), type 1, configuration mode over
    hw.nextreg_write(0x03, 0x08);  // timing lock on
    hw.bus.ula.timing = VideoTiming{447, 319, 439, 319, 60, 128};

    m->reset();

    std::array<uint8_t, 256> stored{};
    for (const ResetValue& r : kResetValues) stored[r.reg] = r.stored;
    for (unsigned reg = 0; reg < 256; ++reg) EXPECT_EQ(nr.regs[reg], stored[reg]) << "NextReg " << reg;
    for (const ResetValue& r : kResetValues) EXPECT_EQ(read(r.reg), r.read) << "NextReg " << int{r.reg};
    EXPECT_EQ(nr.register_latch, 0x24);
    EXPECT_EQ(nr.reset_type, 4);
    EXPECT_EQ(nr.clip,
              (std::array<Window, 4>{Window{0, 255, 0, 191}, {0, 255, 0, 191}, {0, 255, 0, 191}, {0, 159, 0, 255}}));
    EXPECT_EQ(nr.clip_idx, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(hw.bus.ula_clip, (Window{0, 255, 0, 191}));
    EXPECT_EQ(hw.bus.sprite_clip, (Window{0, 255, 0, 191}));
    EXPECT_EQ(hw.bus.tilemap.clip, (Window{0, 159, 0, 255}));
    EXPECT_EQ(hw.bus.ula_clip_idx + hw.bus.sprite_clip_idx + hw.bus.tilemap.clip_idx + hw.bus.layer2.clip_idx, 0);
    EXPECT_TRUE(hw.bus.nr_03_config_mode);
    EXPECT_EQ(hw.bus.ula.timing, (VideoTiming{455, 310, 128, 1, 64, 136}));
}

// ---- masked and plain read-backs ------------------------------------------------------------------------------

struct ReadBack {
    uint8_t reg;
    uint8_t written;
    uint8_t read;
};

std::vector<ReadBack> read_back_cases() {
    std::vector<ReadBack> cases = {
        {0x07, 0x02, 0x22}, {0x07, 0xFF, 0x33}, {0x09, 0xFF, 0xF7}, {0x0A, 0xFF, 0xFB}, {0x0B, 0xFF, 0xB1},
        {0x10, 0xFF, 0x7C}, {0x10, 0x21, 0x04}, {0x11, 0xFF, 0x07}, {0x2F, 0xFF, 0x03}, {0x4C, 0xFF, 0x0F},
        {0x68, 0xFF, 0xFD}, {0x6A, 0xFF, 0x3F}, {0x6E, 0xFF, 0xBF}, {0x6F, 0xFF, 0xBF}, {0x70, 0xFF, 0x3F},
        {0x71, 0xFF, 0x01}, {0x85, 0xFF, 0x8F}, {0x89, 0xFF, 0x8F}, {0x8F, 0xFF, 0x03}, {0xA0, 0xFF, 0x1D},
        {0xA0, 0x38, 0x1C}, {0xA0, 0x40, 0x00}, {0xA0, 0x01, 0x01}, {0xA2, 0xFF, 0xDF}, {0xA2, 0x00, 0x02},
        {0xA8, 0xFF, 0x01}, {0xC0, 0xFF, 0xE9}, {0xD8, 0xFF, 0x01}, {0xF8, 0xFF, 0x7F}, {0x04, 0xFF, 0x00},
        {0x21, 0xFF, 0x00}, {0x24, 0xFF, 0x00}, {0x25, 0xFF, 0x00}, {0xA9, 0xFF, 0x00}, {0xCA, 0xFF, 0x00},
        {0x23, 0xA5, 0xA5}, {0x40, 0xFF, 0xFF}, {0xC2, 0x5A, 0x5A}, {0xFF, 0xC3, 0xC3},
    };
    for (uint8_t reg = 0x35; reg <= 0x3F; ++reg) cases.push_back({reg, 0xFF, 0x00});
    return cases;
}

TEST_F(NextRegsTest, ReadBackMasksTheStoredValue) {
    for (const ReadBack& c : read_back_cases()) {
        hw.nextreg_write(c.reg, c.written);
        EXPECT_EQ(read(c.reg), c.read) << "NextReg " << int{c.reg} << " <- " << int{c.written};
    }
}

// ---- configuration-mode store rules of 0x0A and 0x11 ----------------------------------------------------------

struct ConfigStoreCase {
    uint8_t reg;
    uint8_t before;  // written in configuration mode
    bool config;
    uint8_t value;
    uint8_t stored;
    uint8_t read;
    uint8_t mf_mode;
    const char* what;
};

void PrintTo(const ConfigStoreCase& c, std::ostream* os) { *os << c.what; }

class NextRegConfigStore : public WithMachine<testing::TestWithParam<ConfigStoreCase>> {};

TEST_P(NextRegConfigStore, StoresTheCorrectedValue) {
    const ConfigStoreCase& c = GetParam();
    hw.nextreg_write(c.reg, c.before);
    ASSERT_EQ(hw.bus.next_regs.regs[c.reg], c.before) << c.what;
    if (!c.config) hw.nextreg_write(0x03, 0x03);
    ASSERT_EQ(hw.bus.nr_03_config_mode, c.config);

    hw.nextreg_write(c.reg, c.value);
    EXPECT_EQ(hw.bus.next_regs.regs[c.reg], c.stored) << c.what;
    EXPECT_EQ(read(c.reg), c.read) << c.what;
    EXPECT_EQ(hw.bus.multiface.mode, c.mf_mode) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, NextRegConfigStore,
    testing::Values(ConfigStoreCase{0x0A, 0x44, false, 0xFF, 0x5F, 0x5B, 1, "0x0A outside: bits 7-5 kept"},
                    ConfigStoreCase{0x0A, 0xE4, false, 0x00, 0xE0, 0xE0, 3, "0x0A outside: bits 4-0 written"},
                    ConfigStoreCase{0x0A, 0x24, true, 0x9B, 0xBB, 0xBB, 2, "0x0A config, bit 2 clear: bit 5 kept"},
                    ConfigStoreCase{0x0A, 0x04, true, 0xFB, 0xDB, 0xDB, 3, "0x0A config, bit 2 clear: bit 5 clear"},
                    ConfigStoreCase{0x0A, 0x24, true, 0x44, 0x44, 0x40, 1, "0x0A config, bit 2 set: as written"},
                    ConfigStoreCase{0x11, 0x05, false, 0xFA, 0xFD, 0x05, 0, "0x11 outside: bits 2-0 kept"},
                    ConfigStoreCase{0x11, 0x05, true, 0xFA, 0xFA, 0x02, 0, "0x11 config: as written"}));

// ---- NextReg 0x03: machine type, timing, lock -----------------------------------------------------------------

struct MachineTypeCase {
    bool config_before;
    bool lock_before;
    uint8_t type_before;
    uint8_t nr05;  // stored without its side effect: only the 0x03 write derives the timing
    uint8_t value;
    bool config;
    uint8_t type;
    uint8_t timing;
    bool lock;
    uint8_t read;
    uint32_t tstates;
    uint16_t int_hc;
    const char* what;
};

void PrintTo(const MachineTypeCase& c, std::ostream* os) { *os << c.what; }

class NextRegMachineType : public testing::TestWithParam<MachineTypeCase> {};

TEST_P(NextRegMachineType, SetsTypeTimingLockAndEndsTheBootRom) {
    const MachineTypeCase& c = GetParam();
    const std::vector<uint8_t> boot_rom{0x00};
    auto m = std::make_unique<SpectrumNextMachine>(boot_rom);
    NextHardware& hw = m->hardware();
    ASSERT_TRUE(hw.bus.bootrom_active);
    hw.bus.nr_03_config_mode = c.config_before;
    hw.bus.nr_03_user_dt_lock = c.lock_before;
    hw.bus.nr_03_machine_type = c.type_before;
    hw.bus.next_regs.regs[0x05] = c.nr05;

    hw.nextreg_write(0x03, c.value);
    EXPECT_FALSE(hw.bus.bootrom_active) << c.what;
    EXPECT_EQ(hw.bus.nr_03_config_mode, c.config) << c.what;
    EXPECT_EQ(hw.bus.nr_03_machine_type, c.type) << c.what;
    EXPECT_EQ(hw.bus.nr_03_machine_timing, c.timing) << c.what;
    EXPECT_EQ(hw.bus.nr_03_user_dt_lock, c.lock) << c.what;
    EXPECT_EQ(hw.read_nextreg(0x03), c.read) << c.what;
    EXPECT_EQ(m->tstates_per_frame(), c.tstates) << c.what;
    EXPECT_EQ(hw.bus.ula.timing.int_hc, c.int_hc) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NextRegMachineType,
    testing::Values(
        MachineTypeCase{true, false, 3, 0, 0x07, true, 3, 3, false, 0x33, 70'908, 126, "type 7 keeps config mode"},
        MachineTypeCase{true, false, 1, 0, 0x03, false, 3, 3, false, 0x33, 70'908, 126, "type 3 ends config mode"},
        MachineTypeCase{true, false, 1, 0, 0x00, true, 1, 3, false, 0x31, 70'908, 126, "0 changes neither"},
        MachineTypeCase{false, false, 3, 0, 0x01, false, 3, 3, false, 0x33, 70'908, 126, "type set only in config"},
        MachineTypeCase{true, false, 3, 0, 0x06, false, 3, 3, false, 0x33, 70'908, 126, "type 6 ends, not stored"},
        MachineTypeCase{true, false, 3, 0x04, 0xA0, true, 3, 2, false, 0x23, 60'192, 128, "timing 2 at 60 Hz"},
        MachineTypeCase{true, false, 3, 0, 0xA8, true, 3, 3, true, 0x3B, 70'908, 126, "0xA8 toggles the lock only"},
        MachineTypeCase{true, true, 3, 0, 0xA0, true, 3, 3, true, 0x3B, 70'908, 126, "locked: timing kept"},
        MachineTypeCase{true, true, 3, 0, 0x88, true, 3, 3, false, 0x33, 70'908, 126, "bit 3 unlocks"},
        MachineTypeCase{true, false, 3, 0, 0x80, true, 3, 1, false, 0x13, 69'888, 116, "timing 0 becomes 1"},
        MachineTypeCase{true, false, 3, 0, 0xC0, true, 3, 4, false, 0x43, 71'680, 439, "Pentagon timing"}));

// ---- NextReg 0x05 and the timing classes ----------------------------------------------------------------------

struct TimingCase {
    uint8_t nr03;
    uint8_t nr05;
    VideoTiming timing;
    uint32_t tstates;
    int64_t frame_ns;
};

TEST_F(NextRegsTest, EveryTimingClassAt50And60Hz) {
    const std::vector<TimingCase> cases = {
        {0x90, 0x00, {447, 311, 116, 0, 60, 128}, 69'888, 19'703'966},
        {0x90, 0x04, {447, 263, 116, 0, 60, 128}, 59'136, 16'672'587},
        {0xA0, 0x00, {455, 310, 128, 1, 64, 136}, 70'908, 19'991'541},
        {0xA0, 0x04, {455, 263, 128, 0, 64, 136}, 60'192, 16'970'312},
        {0xB0, 0x00, {455, 310, 126, 1, 64, 136}, 70'908, 19'991'541},
        {0xB0, 0x04, {455, 263, 126, 0, 64, 136}, 60'192, 16'970'312},
        {0xC0, 0x00, {447, 319, 439, 319, 60, 128}, 71'680, 20'209'196},
        {0xF0, 0x04, {447, 319, 439, 319, 60, 128}, 71'680, 20'209'196},
    };
    for (const TimingCase& c : cases) {
        hw.nextreg_write(0x03, c.nr03);
        hw.nextreg_write(0x05, c.nr05);
        EXPECT_EQ(hw.bus.ula.timing, c.timing) << int{c.nr03} << " " << int{c.nr05};
        EXPECT_EQ(m->tstates_per_frame(), c.tstates) << int{c.nr03} << " " << int{c.nr05};
        EXPECT_EQ(m->frame_duration().count(), c.frame_ns) << int{c.nr03} << " " << int{c.nr05};
    }
}

TEST_F(NextRegsTest, Nr05DerivesTheJoystickModes) {
    struct Case {
        uint8_t value, joy0, joy1;
    };
    for (const Case& c : {Case{0x00, 0, 0}, {0x40, 1, 0}, {0xC8, 7, 0}, {0x32, 0, 7}, {0x24, 0, 2}}) {
        hw.nextreg_write(0x05, c.value);
        EXPECT_EQ(hw.bus.nr_05_joy0, c.joy0) << int{c.value};
        EXPECT_EQ(hw.bus.nr_05_joy1, c.joy1) << int{c.value};
        EXPECT_EQ(read(0x05), c.value);
    }
}

// ---- NextReg 0x02: resets, NMIs and the cause bits ------------------------------------------------------------

TEST_F(NextRegsTest, ResetRequestIsServedByTheNextRunFrame) {
    struct Case {
        uint8_t value;
        bool hard;
    };
    for (const Case& c : {Case{0x01, false}, {0x02, true}, {0x03, true}}) {
        SCOPED_TRACE(int{c.value});
        m->reset();
        hw.nextreg_write(0x23, 0x77);  // a soft reset keeps it
        m->set_register(1, 0x1234);
        m->set_register(0, 0x8000);  // NOPs in RAM
        hw.nextreg_write(0x02, c.value);
        EXPECT_EQ(hw.bus.reset_request, c.value);
        m->run_frame();
        EXPECT_EQ(hw.bus.reset_request, 0);
        EXPECT_EQ(m->pc(), 0);
        EXPECT_EQ(read(0x23), c.hard ? 0x00 : 0x77);
        EXPECT_EQ(m->registers().sp, c.hard ? 0xFFFF : 0x1234);
        EXPECT_EQ(read(0x02), c.hard ? 0 : 2);
    }
}

TEST_F(NextRegsTest, ResetTypeCountsSoftResetsDown) {
    for (const auto& [value, reads] : {std::pair<uint8_t, uint8_t>{1, 2}, {1, 1}, {1, 1}, {2, 0}}) {
        hw.nextreg_write(0x02, value);
        m->run_frame();
        EXPECT_EQ(read(0x02), reads);
    }
}

TEST_F(NextRegsTest, NmiBitsAreGatedByNr06) {
    struct Case {
        uint8_t nr06, value, pending;
    };
    for (const Case& c : {Case{0x00, 0x0C, 0},
                          {0x10, 0x04, 1},
                          {0x08, 0x08, 2},
                          {0x18, 0x0C, 3},
                          {0x18, 0x00, 0},
                          {0x10, 0x08, 0},
                          {0x08, 0x04, 0}}) {
        hw.bus.nmi_pending = 0;
        hw.nextreg_write(0x06, c.nr06);
        hw.nextreg_write(0x02, c.value);
        EXPECT_EQ(hw.bus.nmi_pending, c.pending) << int{c.nr06} << " " << int{c.value};
        EXPECT_EQ(hw.bus.reset_request, 0);
    }
}

TEST_F(NextRegsTest, ClearBitsClearTheCausesAndTheReadShowsThem) {
    struct Case {
        uint8_t value;
        bool mf, divmmc;
        uint8_t iotrap, read;
    };
    for (const Case& c : {Case{0x00, false, false, 0, 0x00},
                          {0x1C, true, true, 2, 0x1C},
                          {0x08, true, false, 0, 0x08},
                          {0x14, false, true, 2, 0x14}}) {
        hw.bus.nr02_gen_mf_nmi = hw.bus.nr02_gen_divmmc_nmi = true;
        hw.bus.iotrap_cause = 2;
        ASSERT_EQ(read(0x02), 0x1C);
        hw.nextreg_write(0x02, c.value);
        EXPECT_EQ(hw.bus.nr02_gen_mf_nmi, c.mf) << int{c.value};
        EXPECT_EQ(hw.bus.nr02_gen_divmmc_nmi, c.divmmc) << int{c.value};
        EXPECT_EQ(hw.bus.iotrap_cause, c.iotrap) << int{c.value};
        EXPECT_EQ(read(0x02), c.read) << int{c.value};
    }
}

// ---- sound, divMMC and the 128K lock --------------------------------------------------------------------------

TEST_F(NextRegsTest, Nr08ReadShowsThe7ffdLock) {
    struct Case {
        bool locked;
        uint8_t nr8f;
        bool eff7_reg_2;
        uint8_t value, read;
        bool turbosound;
        const char* what;
    };
    for (const Case& c : {Case{false, 0, false, 0x12, 0x92, true, "unlocked"},
                          {true, 3, false, 0x12, 0x92, true, "locked, mode 3, 0xEFF7 bit 2 clear"},
                          {true, 3, true, 0x92, 0x12, true, "locked, mode 3, 0xEFF7 bit 2 set"},
                          {true, 0, false, 0x90, 0x10, false, "locked, mode 0"}}) {
        hw.nextreg_write(0x8F, c.nr8f);
        hw.bus.port_7ffd_locked = c.locked;
        hw.bus.port_eff7_reg_2 = c.eff7_reg_2;
        hw.nextreg_write(0x08, c.value);
        EXPECT_EQ(read(0x08), c.read) << c.what;
        EXPECT_EQ(hw.bus.turbosound_en, c.turbosound) << c.what;
    }
}

TEST_F(NextRegsTest, Nr06Bit0PicksTheAyVolumeTable) {
    for (const auto& [value, ay] : {std::pair<uint8_t, bool>{0x01, true}, {0xA0, false}, {0xA1, true}}) {
        for (Ay& a : hw.bus.ay) a.aymode_ay = !ay;
        hw.nextreg_write(0x06, value);
        for (const Ay& a : hw.bus.ay) EXPECT_EQ(a.aymode_ay, ay) << int{value};
    }
}

TEST_F(NextRegsTest, Nr09Bit3ClearsMapram) {
    struct Case {
        uint8_t value;
        bool mapram, mirror_tie;
        uint8_t read;
    };
    for (const Case& c : {Case{0x08, false, false, 0x00}, {0x17, true, true, 0x17}, {0xFF, false, true, 0xF7}}) {
        hw.bus.divmmc.mapram = true;
        hw.nextreg_write(0x09, c.value);
        EXPECT_EQ(hw.bus.divmmc.mapram, c.mapram) << int{c.value};
        EXPECT_EQ(hw.bus.sprites.mirror_tie, c.mirror_tie) << int{c.value};
        EXPECT_EQ(read(0x09), c.read) << int{c.value};
    }
}

// ---- interrupt control: 0x22, 0xC4, 0xC0, 0xC5, 0xC9 ----------------------------------------------------------

struct InterruptControlCase {
    uint8_t reg;
    uint8_t value;
    uint8_t port_ff;
    uint8_t read22;
    uint8_t read_c4;
    const char* what;
};

void PrintTo(const InterruptControlCase& c, std::ostream* os) { *os << c.what; }

class NextRegInterruptControl : public WithMachine<testing::TestWithParam<InterruptControlCase>> {};

TEST_P(NextRegInterruptControl, Nr22AndNrC4ShareTheFrameInterruptBit) {
    const InterruptControlCase& c = GetParam();
    park_beam();
    hw.bus.port_ff = 0x15;
    hw.nextreg_write(c.reg, c.value);
    EXPECT_EQ(hw.bus.port_ff, c.port_ff) << c.what;
    EXPECT_EQ(read(0x22), c.read22) << c.what;
    EXPECT_EQ(read(0xC4), c.read_c4) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NextRegInterruptControl,
    testing::Values(InterruptControlCase{0x22, 0x04, 0x55, 0x04, 0x80, "0x22 bit 2 holds the frame interrupt off"},
                    InterruptControlCase{0x22, 0x03, 0x15, 0x03, 0x83, "0x22 bits 1-0 read back"},
                    InterruptControlCase{0xC4, 0x00, 0x55, 0x04, 0x00, "0xC4 bit 0 clear holds it off"},
                    InterruptControlCase{0xC4, 0x83, 0x15, 0x02, 0x83, "0xC4 bit 1 is 0x22 bit 1"}));

TEST_F(NextRegsTest, NrC0SetsTheIm2ModeAndVectorBases) {
    struct Case {
        uint8_t value;
        bool im2_mode;
        uint8_t base, ctc_base;
        bool stackless_pending;
        uint8_t read;
    };
    for (const Case& c : {Case{0x01, true, 0x00, 0x00, false, 0x01},
                          {0xE9, true, 0xE0, 0xE0, true, 0xE9},
                          {0xA1, true, 0xA0, 0xA0, false, 0xA1},
                          {0xE8, false, 0xFF, 0xF8, true, 0xE8},
                          {0xFF, true, 0xE0, 0xE0, true, 0xE9}}) {
        hw.bus.stackless_retn_pending = true;
        hw.nextreg_write(0xC0, c.value);
        EXPECT_EQ(hw.bus.im2_mode, c.im2_mode) << int{c.value};
        EXPECT_EQ(hw.bus.im2_vector_base, c.base) << int{c.value};
        EXPECT_EQ(hw.bus.ctc.vector_base, c.ctc_base) << int{c.value};
        EXPECT_EQ(hw.bus.stackless_retn_pending, c.stackless_pending) << int{c.value};
        EXPECT_EQ(read(0xC0), c.read) << int{c.value};
    }
}

TEST_F(NextRegsTest, NrC5AndNrC9ReachTheCtc) {
    hw.out(0x1A3B, 0x85);  // channel 2: interrupt on, time constant follows
    hw.out(0x1A3B, 0x10);
    EXPECT_EQ(read(0xC5), 0x04);

    hw.nextreg_write(0xC5, 0x09);
    EXPECT_EQ(read(0xC5), 0x09);
    EXPECT_EQ(hw.bus.ctc.ch[0].control, 0x80);
    EXPECT_EQ(hw.bus.ctc.ch[2].control, 0x05);
    EXPECT_EQ(hw.bus.ctc.ch[3].control, 0x80);

    park_beam();
    hw.bus.ctc.ch[1].int_pending = hw.bus.ctc.ch[3].int_pending = true;
    EXPECT_EQ(read(0xC9), 0x0A);
    EXPECT_EQ(read(0x20), 0x0A);
}

// ---- Layer 2, paging and key read-outs ------------------------------------------------------------------------

TEST_F(NextRegsTest, Nr69SetsLayer2ShadowScreenAndPortFf) {
    struct Case {
        uint8_t value;
        bool enabled, shadow;
        uint8_t port_ff;
    };
    for (const Case& c : {Case{0xFF, true, true, 0x7F}, {0x80, true, false, 0x40}, {0x55, false, true, 0x55}}) {
        hw.bus.port_ff = 0x40;
        hw.nextreg_write(0x69, c.value);
        EXPECT_EQ(hw.bus.layer2.enabled, c.enabled) << int{c.value};
        EXPECT_EQ(hw.bus.shadow_screen, c.shadow) << int{c.value};
        EXPECT_EQ(hw.bus.port_ff, c.port_ff) << int{c.value};
        EXPECT_EQ(read(0x69), c.value);
    }
    hw.bus.shadow_screen = false;  // port 0x7FFD bit 3 moves it too
    EXPECT_EQ(read(0x69), 0x15);
}

TEST_F(NextRegsTest, Nr8eReadsTheLegacyPagingState) {
    EXPECT_EQ(read(0x8E), 0x08);
    hw.bus.port_7ffd_bank_lo = 5;
    hw.bus.port_dffd_bank_hi = 1;
    hw.bus.port_1ffd_rom_bit = true;
    hw.bus.port_7ffd_rom_bit = true;
    EXPECT_EQ(read(0x8E), 0xDB);

    hw.nextreg_write(0x8E, 0x2A);  // bank 2, 0x1FFD ROM bit, 0x7FFD ROM bit cleared
    EXPECT_EQ(read(0x8E), 0x2A);
}

TEST_F(NextRegsTest, NrB0AndNrB1MapTheExtendedKeys) {
    struct Case {
        unsigned key;
        uint8_t b0, b1;
    };
    const std::vector<Case> cases = {
        {0, 0x00, 0x01},  {1, 0x08, 0x00},  {2, 0x00, 0x02},  {3, 0x00, 0x04},  {4, 0x00, 0x08},  {5, 0x00, 0x10},
        {6, 0x00, 0x20},  {7, 0x00, 0x40},  {8, 0x80, 0x00},  {9, 0x40, 0x00},  {10, 0x20, 0x00}, {11, 0x10, 0x00},
        {12, 0x00, 0x80}, {13, 0x01, 0x00}, {14, 0x02, 0x00}, {15, 0x04, 0x00},
    };
    for (const Case& c : cases) {
        m->set_extended_keys(static_cast<uint16_t>(1u << c.key));
        EXPECT_EQ(read(0xB0), c.b0) << "key bit " << c.key;
        EXPECT_EQ(read(0xB1), c.b1) << "key bit " << c.key;
    }
    m->set_extended_keys(0xFFFF);
    EXPECT_EQ(read(0xB0), 0xFF);
    EXPECT_EQ(read(0xB1), 0xFF);
    hw.nextreg_write(0x68, 0x10);
    EXPECT_EQ(read(0xB0), 0x00);
    EXPECT_EQ(read(0xB1), 0x00);
}

}  // namespace
