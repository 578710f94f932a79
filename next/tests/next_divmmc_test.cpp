// The divMMC and the Multiface on the Next's opcode fetch: the automap entry and exit points with the reset
// NextRegs, the ROM 3 test, the RETN tracking, the NMI handlers of both run by the CPU, the Multiface ports,
// the divMMC control port and the RST and paging debug events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "next/next_machine.h"

namespace {

using Code = std::vector<uint8_t>;

constexpr uint8_t kDivRomByte = 0xD1;  // filled into the divMMC ROM (page 8)
constexpr uint8_t kDivRamByte = 0xD2;  // and its RAM bank 0 (page 16)

void fill_page(NextHardware& hw, uint32_t page, uint8_t v) {
    std::fill_n(hw.bus.memory.ram.begin() + page * kNextPageSize, kNextPageSize, v);
}

// Automap enabled, out of configuration mode; machine type 1 shows ROM 3 wherever the ROM is paged, the +3
// with both ROM bits clear shows ROM 0.
std::unique_ptr<SpectrumNextMachine> automap_machine(bool rom3) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x0A, 0x10);
    hw.nextreg_write(0x03, rom3 ? 0x01 : 0x03);
    fill_page(hw, 8, kDivRomByte);
    fill_page(hw, 16, kDivRamByte);
    return m;
}

bool from_divmmc(uint16_t a, uint8_t b) { return b == (a < 0x2000 ? kDivRomByte : kDivRamByte); }

// ---- Automap entry and exit points -----------------------------------------------------------------------------

enum Setup : uint8_t {
    kNone = 0,
    kAutomapped = 1,
    kDivNmi = 2,     // a divMMC NMI taken, its handler not ended
    kMfPaged = 4,    // the Multiface paged in
    kBootRom = 8,    // the boot ROM still active
    kNoEnable = 16,  // NextReg 0x0A bit 4 clear
};

struct AutomapCase {
    uint16_t addr;
    bool rom3;
    uint8_t setup;
    uint8_t nr_ba;
    uint8_t nr_bb;
    bool now;   // automap on for this fetch (and its byte from the divMMC)
    bool next;  // ... and for the fetch after it, at addr + 1
    const char* what;
};

class NextAutomap : public testing::TestWithParam<AutomapCase> {};

TEST_P(NextAutomap, PagesAtTheEntryPointsAndOutAtTheExitPoints) {
    const AutomapCase& c = GetParam();
    auto m = automap_machine(c.rom3);
    NextHardware& hw = m->hardware();
    if (c.setup & kNoEnable) hw.nextreg_write(0x0A, 0x00);
    hw.nextreg_write(0xBA, c.nr_ba);
    hw.nextreg_write(0xBB, c.nr_bb);
    DivMMC& d = hw.bus.divmmc;
    d.automap = c.setup & kAutomapped;
    d.nmi_active = c.setup & kDivNmi;
    hw.bus.multiface.mf_enable = c.setup & kMfPaged;
    hw.bus.bootrom_active = c.setup & kBootRom;

    const uint8_t b = hw.fetch(c.addr);
    EXPECT_EQ(d.automap, c.now) << c.what;
    EXPECT_EQ(from_divmmc(c.addr, b), c.now) << c.what << ": the byte fetched";
    const uint16_t after = static_cast<uint16_t>(c.addr + 1);
    const uint8_t b2 = hw.fetch(after);
    EXPECT_EQ(d.automap, c.next) << c.what << ": at the following fetch";
    EXPECT_EQ(from_divmmc(after, b2), c.next) << c.what << ": the following byte";
    if (c.setup & kDivNmi) {
        EXPECT_EQ(d.nmi_active, !c.next) << c.what << ": a fetch while paged ends the NMI";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ResetNextRegs, NextAutomap,
    testing::Values(AutomapCase{0x0008, true, kNone, 0x00, 0xCD, false, true, "RST 8 with ROM 3: delayed"},
                    AutomapCase{0x0038, true, kNone, 0x00, 0xCD, false, true, "RST 0x38 with ROM 3: delayed"},
                    AutomapCase{0x0008, false, kNone, 0x00, 0xCD, false, false, "RST 8 needs ROM 3"},
                    AutomapCase{0x0000, true, kNone, 0x00, 0xCD, false, true, "0x0000 with ROM 3"},
                    AutomapCase{0x0000, false, kNone, 0x00, 0xCD, false, true, "0x0000 whatever the ROM"},
                    AutomapCase{0x0000, true, kMfPaged, 0x00, 0xCD, false, false, "0x0000 with the Multiface in"},
                    AutomapCase{0x0010, true, kNone, 0x00, 0xCD, false, false, "RST 0x10: NR B8 bit 2 clear"},
                    AutomapCase{0x04C6, true, kNone, 0x00, 0xCD, false, true, "0x04C6: delayed"},
                    AutomapCase{0x0562, true, kNone, 0x00, 0xCD, false, true, "0x0562: delayed"},
                    AutomapCase{0x04C6, false, kNone, 0x00, 0xCD, false, false, "0x04C6 needs ROM 3"},
                    AutomapCase{0x04D7, true, kNone, 0x00, 0xCD, false, false, "0x04D7: NR BB bit 4 clear"},
                    AutomapCase{0x056A, true, kNone, 0x00, 0xCD, false, false, "0x056A: NR BB bit 5 clear"},
                    AutomapCase{0x3D00, true, kNone, 0x00, 0xCD, true, true, "0x3D00 with ROM 3: instant"},
                    AutomapCase{0x3D00, false, kNone, 0x00, 0xCD, false, false, "0x3D00 needs ROM 3"},
                    AutomapCase{0x1FF8, true, kAutomapped, 0x00, 0xCD, true, false, "0x1FF8: out at the next fetch"},
                    AutomapCase{0x0000, true, kBootRom, 0x00, 0xCD, false, false, "boot ROM: 0x0000 does nothing"},
                    AutomapCase{0x3D00, true, kBootRom, 0x00, 0xCD, false, false, "boot ROM: 0x3D00 does nothing"},
                    AutomapCase{0x0000, true, kNoEnable, 0x00, 0xCD, false, false, "automap disabled"},
                    AutomapCase{0x0008, true, kNone, 0x02, 0xCD, true, true, "NR BA bit 1: RST 8 instant"},
                    AutomapCase{0x0066, true, kDivNmi, 0x00, 0xCD, false, true, "NMI at 0x0066: delayed"},
                    AutomapCase{0x0066, true, kDivNmi, 0x00, 0xCF, true, true, "NMI at 0x0066, NR BB bit 1: instant"},
                    AutomapCase{0x0066, true, kNone, 0x00, 0xCD, false, false, "0x0066 without a divMMC NMI"}));

// ---- The ROM 3 test --------------------------------------------------------------------------------------------

struct Rom3Case {
    Rom3Inputs in;
    bool paged;
    const char* what;
};

class NextRom3Paged : public testing::TestWithParam<Rom3Case> {};

TEST_P(NextRom3Paged, FollowsMachineTypeRomBitsAndOverride) {
    EXPECT_EQ(rom3_paged(GetParam().in), GetParam().paged) << GetParam().what;
}

// Inputs: NR8C, machine type, 0x7FFD ROM bit, 0x1FFD ROM bit, slot shows ROM, Multiface, Layer 2 read, config.
INSTANTIATE_TEST_SUITE_P(
    Table, NextRom3Paged,
    testing::Values(Rom3Case{{0x00, 1, false, false, true}, true, "48K: always ROM 3"},
                    Rom3Case{{0x00, 0, false, false, true}, true, "type 0 as 48K"},
                    Rom3Case{{0x10, 1, false, false, true}, true, "48K, override bits without bit 7"},
                    Rom3Case{{0x80, 1, false, false, true}, true, "48K alternate ROM, no override"},
                    Rom3Case{{0x90, 1, false, false, true}, false, "48K alternate ROM, override 01"},
                    Rom3Case{{0xBF, 1, false, false, true}, true, "48K alternate ROM, override 11"},
                    Rom3Case{{0x00, 2, true, false, true}, true, "128K, ROM bit 1"},
                    Rom3Case{{0x00, 2, false, true, true}, false, "128K, ROM bit 0"},
                    Rom3Case{{0x30, 2, false, false, true}, true, "128K, override 11"},
                    Rom3Case{{0x10, 2, true, false, true}, false, "128K, override 01"},
                    Rom3Case{{0xC0, 2, true, false, true}, true, "128K, NR8C 0xC0 is not the alternate form"},
                    Rom3Case{{0x20, 4, false, false, true}, true, "Pentagon, override 10"},
                    Rom3Case{{0x00, 4, false, false, true}, false, "Pentagon, ROM bit 0"},
                    Rom3Case{{0x00, 3, true, true, true}, true, "+3, both ROM bits"},
                    Rom3Case{{0x00, 3, true, false, true}, false, "+3, only the 0x7FFD bit"},
                    Rom3Case{{0x00, 3, false, true, true}, false, "+3, only the 0x1FFD bit"},
                    Rom3Case{{0x30, 3, false, false, true}, true, "+3, override 11"},
                    Rom3Case{{0x20, 3, true, true, true}, false, "+3, override 10"},
                    Rom3Case{{0xA0, 3, false, false, true}, true, "+3 alternate ROM: NR8C bit 5"},
                    Rom3Case{{0x90, 3, true, true, true}, false, "+3 alternate ROM, override 01"},
                    Rom3Case{{0x80, 3, true, false, true}, true, "+3 alternate ROM, no override: 0x7FFD bit"},
                    Rom3Case{{0x80, 3, false, true, true}, false, "+3 alternate ROM, no override, 0x7FFD bit clear"},
                    Rom3Case{{0x30, 5, false, false, true}, true, "type 5 as +3"},
                    Rom3Case{{0x09, 9, true, true, true}, true, "machine type taken AND 7"},
                    Rom3Case{{0x00, 1, false, false, false}, false, "RAM in the slot"},
                    Rom3Case{{0x00, 1, false, false, true, true}, false, "Multiface paged"},
                    Rom3Case{{0x00, 1, false, false, true, false, true}, false, "Layer 2 read mapping"},
                    Rom3Case{{0x00, 1, false, false, true, false, false, true}, false, "configuration mode"}));

// ---- RETN tracking ---------------------------------------------------------------------------------------------

struct RetnCase {
    Code bytes;
    bool ends;
    const char* what;
};

class NextRetnTracking : public testing::TestWithParam<RetnCase> {};

TEST_P(NextRetnTracking, EndsBothHandlersAtTheOpcodeOfRetn) {
    const RetnCase& c = GetParam();
    auto m = automap_machine(true);
    NextHardware& hw = m->hardware();
    m->write_memory(0x8000, c.bytes);
    hw.bus.divmmc.automap = true;
    hw.bus.multiface.nmi_active = hw.bus.multiface.mf_enable = true;
    for (uint16_t i = 0; i < c.bytes.size(); ++i) ASSERT_EQ(hw.fetch(static_cast<uint16_t>(0x8000 + i)), c.bytes[i]);
    EXPECT_EQ(hw.bus.divmmc.automap, !c.ends) << c.what;
    EXPECT_EQ(hw.bus.multiface.nmi_active, !c.ends) << c.what;
    EXPECT_EQ(hw.bus.multiface.mf_enable, !c.ends) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Sequences, NextRetnTracking,
                         testing::Values(RetnCase{{0xED, 0x45}, true, "RETN"},
                                         RetnCase{{0xED, 0x00, 0x45}, false, "ED, another opcode, 0x45"},
                                         RetnCase{{0xED, 0xED, 0x45}, false, "ED ED is one instruction"},
                                         RetnCase{{0xED, 0xED, 0xED, 0x45}, true, "ED ED, then RETN"},
                                         RetnCase{{0xED, 0x4D}, false, "RETI"}, RetnCase{{0x45}, false, "0x45 alone"}));

// ---- NMI handlers run by the CPU -------------------------------------------------------------------------------

enum class Runner { Frame, Steps };

class NextMultifaceNmi : public testing::TestWithParam<Runner> {};

TEST_P(NextMultifaceNmi, HandlerRunsFromItsRomReadsItsPortAndRetnPagesItOut) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);  // +3, configuration mode left; the Multiface in mode 0
    hw.nextreg_write(0x06, 0x08);
    hw.out(0x7FFD, 0x1B);  // bank 3, shadow screen, ROM bit
    // LD BC,0x7F3F; IN A,(C); LD (0x9000),A; RETN, in the Multiface ROM at its NMI address.
    const Code handler{0x01, 0x3F, 0x7F, 0xED, 0x78, 0x32, 0x00, 0x90, 0xED, 0x45};
    std::copy(handler.begin(), handler.end(), hw.bus.memory.ram.begin() + 0x14000 + 0x66);
    m->write_memory(0x8000, Code{0x18, 0xFE});  // JR $
    m->set_register(0, 0x8000);
    m->set_register(1, 0x7000);

    m->machine_action(5);
    ASSERT_EQ(hw.bus.nmi_pending, 2);
    const Multiface& mf = hw.bus.multiface;
    if (GetParam() == Runner::Steps) {
        m->step_instruction();  // the NMI, then LD BC from the Multiface ROM
        EXPECT_TRUE(mf.nmi_active);
        EXPECT_TRUE(mf.mf_enable);
        EXPECT_FALSE(mf.invisible);
        EXPECT_EQ(m->registers().bc, 0x7F3F);
        for (int i = 0; i < 3; ++i) m->step_instruction();
    } else {
        m->run_frame();
    }
    EXPECT_EQ(m->read_memory(0x9000, 1)[0], 0x1B) << "the 0x7FFD register, by the port's high bits";
    EXPECT_FALSE(mf.mf_enable);
    EXPECT_FALSE(mf.nmi_active);
    EXPECT_EQ(m->pc(), 0x8000);
    EXPECT_EQ(m->registers().sp, 0x7000);
}

INSTANTIATE_TEST_SUITE_P(Runners, NextMultifaceNmi, testing::Values(Runner::Frame, Runner::Steps),
                         [](const testing::TestParamInfo<Runner>& info) {
                             return info.param == Runner::Frame ? "RunFrame" : "StepInstruction";
                         });

TEST(NextDivmmcNmi, PagesInAfterTheFetchAt0x0066AndRetnPagesOut) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x0A, 0x10);
    hw.nextreg_write(0x03, 0x03);
    hw.nextreg_write(0x06, 0x10);
    // 0x0066 is fetched from the ROM (NOP); from 0x0067 on the divMMC ROM: LD A,0x42; LD (0x9000),A; RETN.
    const Code handler{0x3E, 0x42, 0x32, 0x00, 0x90, 0xED, 0x45};
    std::copy(handler.begin(), handler.end(), hw.bus.memory.ram.begin() + 0x10000 + 0x67);
    m->write_memory(0x8000, Code{0x18, 0xFE});
    m->set_register(0, 0x8000);
    m->set_register(1, 0x7000);

    m->machine_action(6);
    ASSERT_EQ(hw.bus.nmi_pending, 1);
    const DivMMC& d = hw.bus.divmmc;
    m->step_instruction();
    EXPECT_TRUE(d.nmi_active);
    EXPECT_FALSE(d.automap);
    EXPECT_TRUE(d.automap_hold_on);
    m->step_instruction();
    EXPECT_TRUE(d.automap);
    EXPECT_FALSE(d.nmi_active) << "the first fetch while paged ends the NMI";
    m->step_instruction();
    m->step_instruction();
    EXPECT_EQ(m->read_memory(0x9000, 1)[0], 0x42);
    EXPECT_FALSE(d.automap);
    EXPECT_EQ(m->pc(), 0x8000);
}

// ---- Multiface ports -------------------------------------------------------------------------------------------

struct MfReadCase {
    uint8_t mode;
    uint16_t port;
    bool invisible;
    bool dly;
    bool shadow;
    uint8_t value;
    bool mf_enable;
    bool nmi_active;  // from true
    const char* what;
};

class NextMultifacePortRead : public testing::TestWithParam<MfReadCase> {};

TEST_P(NextMultifacePortRead, PagesAndAnswersByMode) {
    const MfReadCase& c = GetParam();
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x0A, static_cast<uint8_t>(c.mode << 6));
    SpectrumNextBus& b = hw.bus;
    b.shadow_screen = c.shadow;
    b.port_7ffd_bank_lo = 5;
    b.port_7ffd_locked = true;
    b.port_1ffd_rom_bit = true;
    b.port_1ffd_page = 0;
    b.port_dffd_bank_hi = 3;
    b.port_eff7_reg_2 = true;
    b.border = 6;
    Multiface& mf = b.multiface;
    mf.invisible = c.invisible;
    mf.port_io_dly = c.dly;
    mf.nmi_active = true;
    mf.mf_enable = !c.mf_enable;  // from the other state, so the port must set it
    EXPECT_EQ(hw.in(c.port), c.value) << c.what;
    EXPECT_EQ(mf.mf_enable, c.mf_enable) << c.what;
    EXPECT_EQ(mf.nmi_active, c.nmi_active) << c.what;
    EXPECT_TRUE(mf.port_io_dly) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NextMultifacePortRead,
    testing::Values(MfReadCase{0, 0x7F3F, false, false, true, 0x2D, true, true, "mode 0, 0x7FFD read-back"},
                    MfReadCase{0, 0x1F3F, false, false, false, 0x04, true, true, "mode 0, 0x1FFD read-back"},
                    MfReadCase{0, 0xDF3F, false, false, false, 0x01, true, true, "mode 0, 0xDFFD read-back"},
                    MfReadCase{0, 0xEF3F, false, false, false, 0x04, true, true, "mode 0, 0xEFF7 read-back"},
                    MfReadCase{0, 0x303F, false, false, false, 0x06, true, true, "mode 0, the border"},
                    MfReadCase{0, 0x7F3F, true, false, false, 0xFF, false, true, "mode 0 invisible"},
                    MfReadCase{1, 0x7FBF, false, false, false, 0x7F, true, true, "mode 1"},
                    MfReadCase{2, 0x009F, false, false, true, 0xFF, true, true, "mode 2, shadow screen"},
                    MfReadCase{2, 0x009F, true, false, false, 0xFF, false, true, "mode 2 invisible"},
                    MfReadCase{3, 0x009F, true, false, false, 0xFF, true, true, "mode 3 pages even invisible"},
                    MfReadCase{0, 0x00BF, false, false, false, 0xFF, false, false, "mode 0 disable port"},
                    MfReadCase{0, 0x00BF, false, true, false, 0xFF, false, true, "mode 0 disable, port delay set"},
                    MfReadCase{1, 0x003F, false, false, false, 0xFF, false, true, "mode 1 disable port"}));

// ---- divMMC control port ---------------------------------------------------------------------------------------

TEST(NextDivmmcControl, MapramOnlySetsAndPortReadsTheControlBack) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.out(0x00E3, 0x40);
    hw.out(0x00E3, 0x00);
    EXPECT_TRUE(hw.bus.divmmc.mapram);
    EXPECT_EQ(hw.in(0x00E3), 0x40);
    hw.out(0x00E3, 0x8F);
    EXPECT_TRUE(hw.bus.divmmc.conmem);
    EXPECT_EQ(hw.bus.divmmc.ram_bank, 0x0F);
    EXPECT_EQ(hw.in(0x00E3), 0xCF);
    hw.nextreg_write(0x09, 0x08);
    EXPECT_EQ(hw.in(0x00E3), 0x8F) << "NextReg 0x09 bit 3 clears it";
}

// ---- Debug events ----------------------------------------------------------------------------------------------

TEST(NextDivmmcEvents, RstFetchesAndPagingChangesAreReported) {
    auto m = automap_machine(true);
    NextHardware& hw = m->hardware();
    m->write_memory(0x8000, Code{0xEF, 0xFF});                    // RST 0x28; RST 0x38
    hw.bus.memory.ram[(16 + 5) * kNextPageSize + 0x1D00] = 0xFF;  // RST 0x38 in divMMC RAM bank 5 at 0x3D00
    hw.bus.frame_ts = hw.bus.ula.tstates_per_line() * 40;
    const uint32_t line = hw.event_line();
    hw.set_hook_mask(0x300, std::nullopt);

    hw.fetch(0x8000);
    hw.out(0x00E3, 0x85);  // conmem, bank 5
    hw.fetch(0x8001);
    hw.fetch(0x8001);  // nothing changed
    hw.fetch(0x3D00);  // automap at once, then the RST it fetches
    const std::vector<DebugEvent> want{
        {9, {0x28, 0, 0x8000, 0x8001, line}}, {10, {5, 0, 1, 0, 0x8001, line}}, {9, {0x38, 1, 0x8001, 0x8002, line}},
        {9, {0x38, 1, 0x8001, 0x8002, line}}, {10, {5, 1, 1, 0, 0x3D00, line}}, {9, {0x38, 1, 0x3D00, 0x3D01, line}},
    };
    EXPECT_EQ(hw.take_debug_events(), want);
}

}  // namespace
