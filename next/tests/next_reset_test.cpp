// The Next's resets and hotkey actions through the Machine operations: the CPU registers each reset keeps, the
// reset type NextReg 0x02 reads, the boot ROM and configuration mode, the state both resets restore, the gated
// actions, the register-change log and the reset palettes.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "next/next_machine.h"

namespace {

using Code = std::vector<uint8_t>;

constexpr uint16_t kOrg = 0x8000;

enum class ResetKind { Hard, Soft };

void apply_reset(SpectrumNextMachine& m, ResetKind kind) {
    if (kind == ResetKind::Hard) {
        m.reset();
    } else {
        m.machine_action(1);
    }
}

std::string reset_name(const testing::TestParamInfo<ResetKind>& info) {
    return info.param == ResetKind::Hard ? "Hard" : "Soft";
}

// Runs code at kOrg from a machine out of configuration mode; the code's NextReg 0x02 write resets it.
void run_reset_request(SpectrumNextMachine& m, uint8_t nr02) {
    m.hardware().nextreg_write(0x03, 0x03);
    m.write_memory(kOrg, Code{0xED, 0x91, 0x02, nr02, 0x18, 0xFE});  // NEXTREG 0x02,nr02; JR $
    m.set_register(0, kOrg);
    m.run_frame();
}

struct CpuResetCase {
    void (*apply)(SpectrumNextMachine&);
    bool soft;
    const char* what;
};

class NextCpuReset : public testing::TestWithParam<CpuResetCase> {};

TEST_P(NextCpuReset, RestartsAtZeroAndKeepsRegistersOnlyWhenSoft) {
    const CpuResetCase& c = GetParam();
    auto m = std::make_unique<SpectrumNextMachine>();
    for (uint8_t i = 1; i < 12; ++i) m->set_register(i, static_cast<uint16_t>(0x1010 * i + 1));
    m->set_register(12, 0x3F);  // I
    m->set_register(14, 2);     // IM 2
    m->set_iff(true, true);
    const RegisterSnapshot before = m->registers();
    c.apply(*m);
    EXPECT_EQ(m->hardware().bus.next_regs.reset_type, c.soft ? 2 : 4) << c.what;
    const RegisterSnapshot r = m->registers();
    EXPECT_EQ(r.pc, 0) << c.what;
    EXPECT_EQ(r.im, 0) << c.what;
    EXPECT_EQ(r.i, 0) << c.what;
    EXPECT_EQ(r.iff, 0) << c.what;
    EXPECT_EQ(m->cpu().frame_ts, 0u) << c.what;
    if (c.soft) {
        RegisterSnapshot kept = before;
        kept.pc = 0, kept.i = 0, kept.r = 0, kept.im = 0, kept.iff = 0;
        EXPECT_EQ(r, kept) << c.what;
    } else {
        RegisterSnapshot power_on;
        power_on.af = power_on.af_alt = power_on.sp = 0xFFFF;
        EXPECT_EQ(r, power_on) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NextCpuReset,
    testing::Values(CpuResetCase{[](SpectrumNextMachine& m) { m.reset(); }, false, "reset"},
                    CpuResetCase{[](SpectrumNextMachine& m) { m.machine_action(0); }, false, "action 0"},
                    CpuResetCase{[](SpectrumNextMachine& m) { m.machine_action(1); }, true, "action 1"},
                    CpuResetCase{[](SpectrumNextMachine& m) { run_reset_request(m, 0x01); }, true,
                                 "NextReg 0x02 bit 0 from code"}));

TEST(NextResetRequest, HardRequestFromCodeEndsTheFrameAtZero) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    m->machine_action(1);
    ASSERT_EQ(hw.bus.next_regs.reset_type, 2);
    m->set_register(1, 0x1234);
    run_reset_request(*m, 0x02);
    EXPECT_EQ(hw.bus.next_regs.reset_type, 4);
    EXPECT_EQ(m->pc(), 0) << "the frame ended with the reset; nothing ran after it";
    EXPECT_EQ(m->registers().sp, 0xFFFF);
    EXPECT_FALSE(hw.frame_state.frame_in_progress);
    EXPECT_EQ(hw.bus.reset_request, 0);
    EXPECT_TRUE(hw.bus.nr_03_config_mode);
}

TEST(NextResetType, NextReg02ReadsTheLastResetKind) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    m->reset();
    EXPECT_EQ(hw.bus.next_regs.reset_type, 4);
    EXPECT_EQ(hw.read_nextreg(0x02), 0) << "after a hard reset";
    const uint8_t soft[] = {2, 1, 1};
    for (uint8_t want : soft) {
        m->machine_action(1);
        EXPECT_EQ(hw.bus.next_regs.reset_type, want);
        EXPECT_EQ(hw.read_nextreg(0x02), want & 3);
    }
}

struct BootCase {
    bool boot_rom;
    uint8_t a;  // what the first instruction loads
};

class NextBootRom : public testing::TestWithParam<BootCase> {};

TEST_P(NextBootRom, ConfigurationModeStartsFromTheBootRomOrBankZero) {
    const BootCase& c = GetParam();
    std::vector<uint8_t> image(kBootRomSize, 0x00);
    image[0] = 0x3E, image[1] = 0x24;  // LD A,0x24
    auto m = c.boot_rom ? std::make_unique<SpectrumNextMachine>(image) : std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.bus.memory.ram[0] = 0x3E, hw.bus.memory.ram[1] = 0x42;  // LD A,0x42 at the start of physical memory
    EXPECT_EQ(hw.bus.bootrom_active, c.boot_rom);
    EXPECT_TRUE(hw.bus.nr_03_config_mode);
    EXPECT_EQ(m->pc(), 0);
    m->step_instruction();
    EXPECT_EQ(m->registers().af >> 8, c.a);

    m->machine_action(1);
    EXPECT_EQ(hw.bus.bootrom_active, c.boot_rom) << "a soft reset in configuration mode keeps it";
    hw.nextreg_write(0x03, 0x03);
    EXPECT_FALSE(hw.bus.bootrom_active);
    EXPECT_FALSE(hw.bus.nr_03_config_mode);
    m->machine_action(1);
    EXPECT_FALSE(hw.bus.bootrom_active) << "out of configuration mode the soft reset leaves it off";
    EXPECT_FALSE(hw.bus.nr_03_config_mode);
    m->reset();
    EXPECT_EQ(hw.bus.bootrom_active, c.boot_rom);
    EXPECT_TRUE(hw.bus.nr_03_config_mode);
}

INSTANTIATE_TEST_SUITE_P(Images, NextBootRom, testing::Values(BootCase{false, 0x42}, BootCase{true, 0x24}),
                         [](const auto& info) { return info.param.boot_rom ? "BootRom" : "NoBootRom"; });

class NextResetState : public testing::TestWithParam<ResetKind> {};

TEST_P(NextResetState, RestoresPagingDevicesAndClipsAndHardOnlyTheRegisterFile) {
    const bool hard = GetParam() == ResetKind::Hard;
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    SpectrumNextBus& bus = hw.bus;
    hw.nextreg_write(0x03, 0x91);
    hw.nextreg_write(0x07, 0x03);
    hw.nextreg_write(0xC0, 0xA1);
    hw.nextreg_write(0x57, 0x20);
    for (uint8_t reg = 0x18; reg <= 0x1B; ++reg) {
        hw.nextreg_write(reg, 10);
        hw.nextreg_write(reg, 20);
    }
    hw.out(0x00FE, 0x05);
    bus.ctc.write_port(0, 0x85);
    bus.ctc.write_port(0, 0x10);
    bus.im2.periph[3].state = Im2State::Isr;
    bus.nmi_pending = 3;

    apply_reset(*m, GetParam());

    const std::array<uint8_t, 8> mmu{0xFF, 0xFF, 10, 11, 4, 5, 0, 1};
    EXPECT_EQ(bus.memory.mmu, mmu);
    EXPECT_EQ(hw.read_nextreg(0x57), 1);
    EXPECT_EQ(bus.nmi_pending, 0);
    EXPECT_EQ(bus.ula_port.border, 0);
    EXPECT_EQ(bus.ctc, Ctc{});
    // A soft reset keeps the 48K machine timing set before it, and the beam keeps that timing's frame.
    EXPECT_EQ(bus.ula.timing, hard ? kNextResetTiming : derive_video_timing(1, false));
    const std::array<uint8_t, 4> screen{0, 255, 0, 191};
    const std::array<uint8_t, 4> tiles{0, 159, 0, 255};
    EXPECT_EQ(bus.ula_clip, screen);
    EXPECT_EQ(bus.sprite_clip, screen);
    EXPECT_EQ(bus.ula_clip_idx, 0);
    EXPECT_EQ(bus.sprite_clip_idx, 0);
    const Layer2& l2 = bus.layer2;
    EXPECT_EQ((std::array<uint8_t, 4>{l2.clip_x1, l2.clip_x2, l2.clip_y1, l2.clip_y2}), screen);
    EXPECT_EQ(l2.clip_idx, 0);
    EXPECT_EQ(bus.tilemap.clip, tiles);
    EXPECT_EQ(bus.tilemap.clip_idx, 0);

    const NextRegs& nr = bus.next_regs;
    if (hard) {
        EXPECT_EQ(nr.regs[0x07], 0);
        EXPECT_EQ(nr.regs[0xC0], 0);
        EXPECT_EQ(bus.nr_03_machine_timing, 3);
        EXPECT_TRUE(bus.nr_03_config_mode);
        EXPECT_FALSE(bus.im2_mode);
        EXPECT_EQ(bus.im2_vector_base, 0xFF);
        EXPECT_EQ(bus.im2, Im2Device{});
        EXPECT_EQ(nr.clip, (std::array<std::array<uint8_t, 4>, 4>{screen, screen, screen, tiles}));
        EXPECT_EQ(nr.clip_idx, (std::array<uint8_t, 4>{}));
    } else {
        EXPECT_EQ(nr.regs[0x07], 0x03);
        EXPECT_EQ(nr.regs[0xC0], 0xA1);
        EXPECT_EQ(bus.nr_03_machine_timing, 1);
        EXPECT_FALSE(bus.nr_03_config_mode);
        EXPECT_TRUE(bus.im2_mode);
        EXPECT_EQ(bus.im2_vector_base, 0xA0);
        EXPECT_EQ(bus.im2.periph[3].state, Im2State::Isr);
        EXPECT_EQ(nr.clip[2], (std::array<uint8_t, 4>{10, 20, 0, 191})) << "the NextReg copy of the ULA clip";
        EXPECT_EQ(nr.clip_idx[2], 2);
    }
}

// After either reset NextRegs 0x18-0x1B read the byte each live window will take next, and 0x1C their indices.
TEST_P(NextResetState, ClipRegistersReadBackTheLiveWindows) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    SpectrumNextBus& bus = hw.bus;
    for (uint8_t reg = 0x18; reg <= 0x1B; ++reg) {
        for (uint8_t v : {10, 20, 30}) hw.nextreg_write(reg, v);
    }
    ASSERT_EQ(hw.read_nextreg(0x1C), 0xFF);

    apply_reset(*m, GetParam());

    const Layer2& l2 = bus.layer2;
    const std::array<std::array<uint8_t, 4>, 4> live{
        {{l2.clip_x1, l2.clip_x2, l2.clip_y1, l2.clip_y2}, bus.sprite_clip, bus.ula_clip, bus.tilemap.clip}};
    EXPECT_EQ(hw.read_nextreg(0x1C), 0);
    for (uint8_t n = 0; n < 4; ++n) EXPECT_EQ(hw.read_nextreg(0x18 + n), live[n][0]) << "window " << int{n};
    for (uint8_t reg = 0x18; reg <= 0x1B; ++reg) hw.nextreg_write(reg, 40);
    EXPECT_EQ(hw.read_nextreg(0x1C), 0x55);
    for (uint8_t n = 0; n < 4; ++n) EXPECT_EQ(hw.read_nextreg(0x18 + n), live[n][1]) << "window " << int{n};
}

INSTANTIATE_TEST_SUITE_P(Kinds, NextResetState, testing::Values(ResetKind::Hard, ResetKind::Soft), reset_name);

struct BeamCase {
    uint16_t vc, hc;
    uint16_t want_vc, want_hc;
    uint32_t frames;
};

class NextResetBeam : public testing::TestWithParam<ResetKind> {};

TEST_P(NextResetBeam, MovesOn256PixelClocksWithTheResetTiming) {
    const BeamCase cases[] = {
        {5, 100, 5, 356, 0},
        {5, 300, 6, 100, 0},
        {310, 400, 0, 200, 1},
    };
    for (const BeamCase& c : cases) {
        auto m = std::make_unique<SpectrumNextMachine>();
        Ula& u = m->hardware().bus.ula;
        u.vc = c.vc;
        u.hc = c.hc;
        const uint32_t frames = u.frame;
        apply_reset(*m, GetParam());
        EXPECT_EQ(u.vc, c.want_vc) << "from " << c.vc << "," << c.hc;
        EXPECT_EQ(u.hc, c.want_hc) << "from " << c.vc << "," << c.hc;
        EXPECT_EQ(u.frame - frames, c.frames) << "from " << c.vc << "," << c.hc;
        EXPECT_EQ(u.frame_complete, c.frames > 0) << "from " << c.vc << "," << c.hc;
        EXPECT_EQ(u.last_advance_from, c.vc * 456u + c.hc);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NextResetBeam, testing::Values(ResetKind::Hard, ResetKind::Soft), reset_name);

class NextResetPalette : public testing::TestWithParam<ResetKind> {};

// The ULA palettes repeat the 16 Spectrum colours over all 256 entries; the Layer 2, sprite and tilemap palettes
// start as the identity, entry i the 8-bit colour i with the ninth bit the OR of its blue bits.
TEST_P(NextResetPalette, LoadsTheUlaColoursAndTheIdentity) {
    struct Entry {
        unsigned index;  // bank * 256 + entry
        uint16_t value;
    };
    const Entry entries[] = {
        {0, 0x000},
        {1, 0x005},
        {2, 0x140},
        {8, 0x000},
        {9, 0x007},
        {11, 0x1CF},  // bright magenta 0xE7, not the transparency colour 0xE3
        {15, 0x1FF},
        {16 + 2, 0x140},
        {16 + 9, 0x007},
        {32, 0x000},
        {135, 0x16D},  // white 0xB6
        {255, 0x1FF},
        {4 * 256 + 2, 0x140},
        {4 * 256 + 9, 0x007},
        {4 * 256 + 139, 0x1CF},
        {256 + 2, 0x005},
        {256 + 0x71, 0x0E3},
        {256 + 0xE3, 0x1C7},
        {2 * 256 + 0x10, 0x020},
        {3 * 256 + 0x80, 0x100},
        {5 * 256 + 0x03, 0x007},
        {6 * 256 + 0x1C, 0x038},
        {7 * 256 + 255, 0x1FF},
    };
    auto m = std::make_unique<SpectrumNextMachine>();
    auto& palettes = m->hardware().bus.layer2.palettes;
    std::fill(palettes.begin(), palettes.end(), uint16_t{0x1FF});
    palettes[11] = palettes[256 + 2] = 0;
    apply_reset(*m, GetParam());
    ASSERT_EQ(palettes.size(), kPaletteEntries);
    for (const Entry& e : entries) EXPECT_EQ(palettes[e.index], e.value) << "entry " << e.index;
}

// Read back through NextRegs 0x41 (the 8-bit colour) and 0x44 (the ninth bit) from each palette 0x43 selects.
TEST_P(NextResetPalette, ReadsBackThroughThePaletteRegisters) {
    struct ReadBack {
        uint8_t palette, index, colour, ninth;
    };
    const ReadBack cases[] = {
        {1, 0x71, 0x71, 0x01}, {2, 0x71, 0x71, 0x01}, {3, 0x71, 0x71, 0x01}, {5, 0x71, 0x71, 0x01},
        {6, 0x70, 0x70, 0x00}, {7, 0xFE, 0xFE, 0x01}, {0, 0x8B, 0xE7, 0x01}, {4, 0xFE, 0xFC, 0x00},
    };
    auto m = std::make_unique<SpectrumNextMachine>();
    apply_reset(*m, GetParam());
    NextHardware& hw = m->hardware();
    const auto nr_read = [&](uint8_t reg) {
        hw.out(0x243B, reg);
        return hw.in(0x253B);
    };
    for (const ReadBack& c : cases) {
        hw.nextreg_write(0x43, static_cast<uint8_t>(c.palette << 4));
        hw.nextreg_write(0x40, c.index);
        EXPECT_EQ(nr_read(0x41), c.colour) << "palette " << int{c.palette} << " entry " << int{c.index};
        EXPECT_EQ(nr_read(0x44), c.ninth) << "palette " << int{c.palette} << " entry " << int{c.index};
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NextResetPalette, testing::Values(ResetKind::Hard, ResetKind::Soft), reset_name);

// The paths under which two state exports differ; an array counts as one value, so the RAM is one path.
void differing_paths(const nlohmann::json& a, const nlohmann::json& b, const std::string& at,
                     std::vector<std::string>& out) {
    if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key)) {
                out.push_back(at + "/" + key);
            } else {
                differing_paths(value, b[key], at + "/" + key, out);
            }
        }
        return;
    }
    if (a != b) out.push_back(at);
}

// What a hard reset leaves as it was: the memories' contents, the UARTs, the clock and the cards.
bool kept_by_hard_reset(const std::string& path) {
    static const char* const kKept[] = {"/bus/memory/ram", "/bus/divmmc/ram", "/bus/uart", "/bus/rtc", "/bus/spi"};
    for (const char* kept : kKept) {
        if (path.rfind(kept, 0) == 0) return true;
    }
    return false;
}

// Every NextReg but the reset request, then the ports that keep their own state; then a hard reset.
void drive_everything(SpectrumNextMachine& m) {
    NextHardware& hw = m.hardware();
    hw.nextreg_write(0x03, 0x03);
    for (unsigned reg = 0; reg < 256; ++reg) {
        if (reg == 0x02) continue;
        hw.nextreg_write(static_cast<uint8_t>(reg), static_cast<uint8_t>(0xA5 ^ reg));
        hw.nextreg_write(static_cast<uint8_t>(reg), static_cast<uint8_t>(0xFF - reg));
    }
    const std::pair<uint16_t, uint8_t> ports[] = {
        {0x00FE, 0x15}, {0x00FF, 0x7F}, {0x7FFD, 0x17}, {0x1FFD, 0x04}, {0xDFFD, 0x03}, {0xFFFD, 0xFE},
        {0xFFFD, 0x07}, {0xBFFD, 0x38}, {0x123B, 0x13}, {0x303B, 0x21}, {0x0057, 0x44}, {0x005B, 0x66},
        {0x00E3, 0x83}, {0x183B, 0x85}, {0x183B, 0x10}, {0x00DF, 0x90}, {0x00FB, 0x70}, {0x000B, 0xC3},
        {0x006B, 0x7D}, {0x006B, 0x00}, {0x006B, 0x90}, {0x153B, 0x40}, {0x243B, 0x22}, {0x253B, 0x04},
    };
    for (const auto& [port, value] : ports) m.write_port(port, value);
    m.machine_action(0);
}

TEST(NextHardReset, LeavesEveryDeviceAsANewMachineHasIt) {
    auto driven = std::make_unique<SpectrumNextMachine>();
    drive_everything(*driven);
    auto fresh = std::make_unique<SpectrumNextMachine>();
    fresh->machine_action(0);
    std::vector<std::string> paths;
    differing_paths(driven->state_json(), fresh->state_json(), "", paths);
    std::vector<std::string> out_of_step;
    for (const std::string& p : paths) {
        if (!kept_by_hard_reset(p)) out_of_step.push_back(p);
    }
    EXPECT_EQ(out_of_step, std::vector<std::string>{});
}

TEST(NextResetLog, RegisterChangeLogStartsWithTheFirstHardReset) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    EXPECT_FALSE(hw.debug.change_log_on);
    hw.nextreg_write(0x12, 9);  // a video register
    EXPECT_EQ(hw.debug.change_log_count, 0u);
    m->machine_action(1);
    EXPECT_FALSE(hw.debug.change_log_on) << "a soft reset does not switch it on";
    m->reset();
    EXPECT_TRUE(hw.debug.change_log_on);
    hw.nextreg_write(0x12, 10);
    hw.nextreg_write(0x7F, 1);  // not a video register
    EXPECT_EQ(hw.debug.change_log_count, 1u);
    m->machine_action(1);
    EXPECT_TRUE(hw.debug.change_log_on);
}

TEST(NextAction, TwoTogglesSixtyHertzWhileNextReg06Allows) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x91);  // 48K timing
    ASSERT_EQ(m->tstates_per_frame(), 69'888u);
    m->machine_action(2);
    EXPECT_EQ(m->tstates_per_frame(), 59'136u);
    EXPECT_EQ(hw.bus.next_regs.regs[0x05] & 0x04, 0x04);
    m->machine_action(2);
    EXPECT_EQ(m->tstates_per_frame(), 69'888u);
    EXPECT_EQ(hw.bus.next_regs.regs[0x05] & 0x04, 0);
    hw.nextreg_write(0x06, 0x80);  // bit 5 clear
    m->machine_action(2);
    EXPECT_EQ(m->tstates_per_frame(), 69'888u);
    EXPECT_EQ(hw.bus.next_regs.regs[0x05] & 0x04, 0);
}

TEST(NextAction, FourStepsTheScanlineWeight) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const uint8_t weights[] = {1, 2, 3, 0};
    for (uint8_t w : weights) {
        m->machine_action(4);
        EXPECT_EQ(m->scanline_weight(), w);
    }
}

struct GatedCase {
    uint8_t code;
    uint8_t nr06;
    uint8_t nr07;
    uint8_t want_nr07;
    uint8_t want_nmi;  // nmi_pending: bit 0 divMMC, bit 1 Multiface
    const char* what;
};

class NextGatedAction : public testing::TestWithParam<GatedCase> {};

TEST_P(NextGatedAction, ActsOnlyWithItsNextReg06Bit) {
    const GatedCase& c = GetParam();
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x06, c.nr06);
    hw.nextreg_write(0x07, c.nr07);
    m->machine_action(c.code);
    EXPECT_EQ(hw.bus.next_regs.regs[0x07], c.want_nr07) << c.what;
    EXPECT_EQ(hw.bus.nmi_pending, c.want_nmi) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Codes, NextGatedAction,
                         testing::Values(GatedCase{3, 0x80, 0x03, 0x00, 0, "speed: 28 MHz wraps to 3.5 MHz"},
                                         GatedCase{3, 0x80, 0x01, 0x02, 0, "speed: 7 to 14 MHz"},
                                         GatedCase{3, 0x80, 0xF1, 0xF2, 0, "speed: the other bits stay"},
                                         GatedCase{3, 0x20, 0x03, 0x03, 0, "speed: bit 7 clear"},
                                         GatedCase{5, 0x08, 0x00, 0x00, 2, "Multiface NMI"},
                                         GatedCase{5, 0xF7, 0x00, 0x00, 0, "Multiface NMI: bit 3 clear"},
                                         GatedCase{6, 0x10, 0x00, 0x00, 1, "divMMC NMI"},
                                         GatedCase{9, 0x10, 0x00, 0x00, 1, "divMMC NMI from any higher code"},
                                         GatedCase{6, 0xEF, 0x00, 0x00, 0, "divMMC NMI: bit 4 clear"}));

}  // namespace
