// The Next's debug view and breakpoint list through the Machine operations: registers and flags read fresh from
// the CPU, memory by address and by physical page, NextRegs, the line, the counters, the instruction history,
// the packed device states, and kind-1 breakpoints by page with the id rule of the list.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "machines/debug_access.h"
#include "next/next_machine.h"

namespace {

using Code = std::vector<uint8_t>;

constexpr uint16_t kOrg = 0x8000;

std::unique_ptr<SpectrumNextMachine> next_running(const Code& code) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().nextreg_write(0x03, 0x03);
    m->write_memory(kOrg, code);
    m->set_register(0, kOrg);
    return m;
}

// Sets every register, IM 2 and halts: 21 steps, as the core steps a DD or FD prefix on its own.
const Code kRegisterProgram{
    0x31, 0x00, 0x90,                                      // LD SP,0x9000
    0x3E, 0x3C, 0xED, 0x47,                                // LD A,0x3C; LD I,A
    0x3E, 0xF5, 0xED, 0x4F,                                // LD A,0xF5; LD R,A
    0xED, 0x5E,                                            // IM 2
    0xF1, 0x08, 0xF1,                                      // POP AF; EX AF,AF'; POP AF
    0x01, 0x11, 0x22, 0x11, 0x33, 0x44, 0x21, 0x55, 0x66,  // LD BC/DE/HL
    0xD9,                                                  // EXX
    0x01, 0xBC, 0x9A, 0x11, 0xF0, 0xDE, 0x21, 0x35, 0x24,  // LD BC/DE/HL
    0xDD, 0x21, 0x57, 0x46,                                // LD IX,0x4657
    0xFD, 0x21, 0x79, 0x68,                                // LD IY,0x6879
    0x76,                                                  // HALT
};

TEST(NextDebugView, RegistersAndCpuStateAreReadFreshFromTheCore) {
    auto m = next_running(kRegisterProgram);
    m->write_memory(0x9000, Code{0x15, 0xA5, 0x2A, 0x5B});  // the two POP AF words
    for (int i = 0; i < 21; ++i) m->step_instruction();
    DebugAccess* d = m->debug_access();
    ASSERT_NE(d, nullptr);
    // PC stays on the HALT. R: bit 7 as loaded (0xF5), the counter 0x75 moved on by the 17 opcode fetches
    // after LD R,A.
    const std::vector<std::pair<uint8_t, uint16_t>> want{
        {0, 0x5B},   {1, 0x2A},   {2, 0x9A},    {3, 0xBC},    {4, 0xDE},    {5, 0xF0},    {6, 0x24},    {7, 0x35},
        {8, 0x5B2A}, {9, 0x9ABC}, {10, 0xDEF0}, {11, 0x2435}, {12, 0x4657}, {13, 0x6879}, {14, 0x9004}, {15, 0x802B},
        {16, 0x3C},  {17, 0x86},  {18, 0xA515}, {19, 0x2211}, {20, 0x4433}, {21, 0x6655}, {22, 0},      {255, 0},
    };
    for (const auto& [id, value] : want) EXPECT_EQ(d->read_register(id), value) << "register id " << int{id};
    EXPECT_EQ(d->interrupt_mode(), 2);
    EXPECT_TRUE(d->halt_flag());
    EXPECT_FALSE(d->iff1());
    EXPECT_FALSE(d->iff2());
    m->set_iff(true, false);
    EXPECT_TRUE(d->iff1());
    EXPECT_FALSE(d->iff2());
    m->set_iff(false, true);
    EXPECT_FALSE(d->iff1());
    EXPECT_TRUE(d->iff2());
}

struct FlagCase {
    uint8_t f;
    std::array<bool, 8> flags;  // ids 0-7: S, Z, H, P/V, N, C, C, C
};

class NextDebugFlags : public testing::TestWithParam<FlagCase> {};

TEST_P(NextDebugFlags, ReadTheirBitOfFAndIdsAboveFiveReadCarry) {
    const FlagCase& c = GetParam();
    auto m = next_running({});
    m->set_register(2, static_cast<uint16_t>(0x7700 | c.f));
    const DebugAccess* d = m->debug_access();
    for (uint8_t id = 0; id < 16; ++id)
        EXPECT_EQ(d->read_flag(id), c.flags[id & 7]) << "F 0x" << std::hex << int{c.f} << " id " << std::dec << int{id};
}

INSTANTIATE_TEST_SUITE_P(Values, NextDebugFlags,
                         testing::Values(FlagCase{0x15, {false, false, true, true, false, true, true, true}},
                                         FlagCase{0xEA, {true, true, false, false, true, false, false, false}}));

TEST(NextDebugView, MemoryByAddressAndByPhysicalPage) {
    auto m = next_running({0x5A});
    NextHardware& hw = m->hardware();
    DebugAccess* d = m->debug_access();
    std::vector<uint8_t>& ram = hw.bus.memory.ram;
    ram[ram.size() - 1] = 0x77;
    ram[kNextRamBase + 10 * kNextPageSize + 5] = 0x61;
    ram[0x14066] = 0x5E;
    ram[0x10010] = 0xC4;

    EXPECT_EQ(d->read_ram_page_byte(479, 0x1FFF), 0x77) << "the last byte of memory";
    EXPECT_EQ(d->read_ram_page_byte(480, 0x0000), 0xFF);
    EXPECT_EQ(d->read_ram_page_byte(0xFFFF, 0x1FFF), 0xFF);
    EXPECT_EQ(d->read_ram_page_byte(10, 0x2005), 0x61) << "the offset is taken within the page";
    EXPECT_EQ(d->read_sram_byte(10, 0x0066), 0x5E) << "the ROM area counts";
    EXPECT_EQ(d->read_sram_byte(10, 0x2066), 0x5E) << "the offset is taken within the page";
    EXPECT_EQ(d->read_sram_byte(511, 0x1FFF), 0x77);
    EXPECT_EQ(d->read_sram_byte(512, 0x0000), 0xFF);

    EXPECT_EQ(d->read_byte(kOrg), 0x5A);
    EXPECT_NE(d->read_byte(0x0010), 0xC4);
    hw.out(0x00E3, 0x80);
    EXPECT_EQ(d->read_byte(0x0010), 0xC4) << "through the overlays, as the CPU reads";
}

TEST(NextDebugView, NextRegsMaskedAndRawLineAndCounters) {
    auto m = next_running({0x18, 0xFE});
    NextHardware& hw = m->hardware();
    const DebugAccess* d = m->debug_access();
    EXPECT_EQ(d->read_nextreg(0x85), 0x8F);
    EXPECT_EQ(d->read_nextreg_raw(0x85), 0xFF);

    hw.bus.frame_ts = hw.bus.ula.tstates_per_line() * 100 + 5;
    EXPECT_EQ(d->scanline(), 68u);

    m->run_frame();
    const uint64_t after_one = d->cycle_count();
    EXPECT_EQ(after_one, hw.frame.cycle_count);
    m->run_frame();
    EXPECT_GE(d->cycle_count(), after_one + m->tstates_per_frame()) << "a whole frame's T-states";

    hw.out(0x00FF, 0x3C);
    EXPECT_EQ(d->port_value(0x12FF), 0x3C);
    EXPECT_EQ(d->port_value(0x00FF), 0x3C);
    EXPECT_EQ(d->port_value(0x00FE), -1);
}

TEST(NextDebugView, PcHistoryListsTheLatestEntriesOldestFirst) {
    auto m = next_running({0x3B, 0x18, 0xFD});  // DEC SP; JR back to it
    const DebugAccess* d = m->debug_access();
    m->set_pc_history_enabled(true);
    for (int i = 0; i < 3; ++i) m->run_frame();  // well over the ring's 16384 entries
    const std::vector<uint32_t> h = d->pc_history();
    ASSERT_EQ(h.size(), PcHistory::kCapacity);
    const auto pc = [](uint32_t e) { return e & 0xFFFF; };
    const auto sp = [](uint32_t e) { return e >> 16; };
    for (size_t i = 0; i + 1 < h.size(); ++i) {
        const bool dec = pc(h[i]) == kOrg;
        ASSERT_EQ(pc(h[i + 1]), dec ? kOrg + 1u : kOrg) << i;
        ASSERT_EQ(sp(h[i + 1]), dec ? ((sp(h[i]) - 1) & 0xFFFF) : sp(h[i])) << i;
    }
    // The newest entry is the instruction just run.
    const RegisterSnapshot r = m->registers();
    const uint32_t last = h.back();
    EXPECT_EQ(pc(last), r.pc == kOrg ? kOrg + 1u : kOrg);
    EXPECT_EQ(sp(last), r.pc == kOrg ? r.sp : (r.sp + 1) & 0xFFFF);

    m->set_pc_history_enabled(false);
    EXPECT_TRUE(d->pc_history().empty());
}

struct DivmmcStateCase {
    bool automap, conmem, mapram, hold_on;
    uint8_t bank;
    bool hold_off;
    uint64_t word;
};

class NextDebugDivmmcState : public testing::TestWithParam<DivmmcStateCase> {};

TEST_P(NextDebugDivmmcState, PacksItsFields) {
    const DivmmcStateCase& c = GetParam();
    auto m = next_running({});
    DivMMC& dv = m->hardware().bus.divmmc;
    dv.automap = c.automap;
    dv.conmem = c.conmem;
    dv.mapram = c.mapram;
    dv.automap_hold_on = c.hold_on;
    dv.ram_bank = c.bank;
    dv.automap_hold_off = c.hold_off;
    EXPECT_EQ(m->debug_access()->divmmc_state(), c.word);
}

INSTANTIATE_TEST_SUITE_P(Fields, NextDebugDivmmcState,
                         testing::Values(DivmmcStateCase{true, false, true, false, 0x0B, true, 0x010B00010001ull},
                                         DivmmcStateCase{false, true, false, true, 0x04, false, 0x0004'01000100ull}));

struct RomStateCase {
    bool rom_1ffd, rom_7ffd, config;
    uint8_t rom_bank;
    uint8_t nr8c;
    uint64_t word;
};

class NextDebugRomState : public testing::TestWithParam<RomStateCase> {};

TEST_P(NextDebugRomState, PacksItsFields) {
    const RomStateCase& c = GetParam();
    auto m = next_running({});
    SpectrumNextBus& b = m->hardware().bus;
    b.port_1ffd_rom_bit = c.rom_1ffd;
    b.port_7ffd_rom_bit = c.rom_7ffd;
    b.nr_03_config_mode = c.config;
    b.memory.rom_bank = c.rom_bank;
    b.next_regs.regs[0x8C] = c.nr8c;
    EXPECT_EQ(m->debug_access()->rom_paging_state(), c.word);
}

INSTANTIATE_TEST_SUITE_P(Fields, NextDebugRomState,
                         testing::Values(RomStateCase{true, false, true, 2, 0x80, 0x01'02'01'00'01ull},
                                         RomStateCase{false, true, false, 3, 0x7F, 0x00'03'00'01'00ull}));

TEST(NextDebugView, CopperStatePacksItsAddressesAndMode) {
    auto m = next_running({});
    Copper& c = m->hardware().bus.copper;
    c.exec_addr = 0x0123;
    c.mode = 2;
    c.write_addr = 0x03FF;
    EXPECT_EQ(m->debug_access()->copper_state(), 0x03FF'0002'0123ull);
}

// ---- Breakpoints -----------------------------------------------------------------------------------------------

struct PageBreakCase {
    uint8_t slot;
    uint8_t page;  // put in the slot
    uint16_t base;
    bool fires;
    const char* what;
};

class NextPageBreakpoint : public testing::TestWithParam<PageBreakCase> {};

TEST_P(NextPageBreakpoint, Kind1FiresWhereverItsPageIsMapped) {
    const PageBreakCase& c = GetParam();
    auto m = next_running({});
    ASSERT_TRUE(m->set_mmu_slot(c.slot, c.page));
    m->write_memory(c.base, Code{0x00, 0x00, 0x00, 0x3E, 0x55, 0x18, 0xFE});  // NOP x3; LD A,0x55; JR $
    m->set_register(0, c.base);
    const uint16_t id = m->add_breakpoint(0x0A01, 0x0123);
    m->set_breakpoints_enabled(true);
    m->run_frame();
    const BreakpointHit hit = m->take_breakpoint_hit();
    if (c.fires) {
        EXPECT_EQ(hit.packed(), (BreakpointHit{1, 10, 0x0123, id}.packed())) << c.what;
        EXPECT_EQ(m->pc(), c.base + 3) << c.what;
    } else {
        EXPECT_EQ(hit.kind, kNoHit) << c.what;
        EXPECT_EQ(m->pc(), c.base + 5) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, NextPageBreakpoint,
                         testing::Values(PageBreakCase{2, 10, 0x4120, true, "page 10 in slot 2"},
                                         PageBreakCase{0, 10, 0x0120, true, "page 10 in slot 0"},
                                         PageBreakCase{0, 11, 0x0120, false, "page 11 in slot 0"}));

// The list never holds two records with one id: once the counter has wrapped it passes over ids in use, so
// removing an id removes exactly the breakpoint it was given for.
TEST(NextBreakpointIds, WrappedCounterSkipsIdsInUseAndRemoveTakesOnlyThatOne) {
    auto m = next_running({0x00, 0x00, 0x00, 0x18, 0xFE});
    const uint16_t kept = m->add_breakpoint(kBreakPc, kOrg + 1);
    uint16_t id = 0;
    do {
        id = m->add_breakpoint(kBreakPc, 0x9000);
        m->remove_breakpoint(id);
    } while (id != 0xFFFF);
    const uint16_t again = m->add_breakpoint(kBreakPc, kOrg + 2);
    EXPECT_NE(again, 0);
    EXPECT_NE(again, kept);
    m->set_breakpoints_enabled(true);

    m->remove_breakpoint(kept);
    m->run_frame();
    EXPECT_EQ(m->take_breakpoint_hit().packed(), (BreakpointHit{kBreakPc, 0, kOrg + 2, again}.packed()));
    m->remove_breakpoint(again);
    m->run_frame();
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit);
    EXPECT_EQ(m->pc(), kOrg + 3);
}

}  // namespace
