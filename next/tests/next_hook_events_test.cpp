// The events a script asks for are the same, and end each run of the machine at the same instruction, whether the
// quiet stretches run or every step is taken one by one.
#include <gtest/gtest.h>

#include "common/test_material.h"
#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"

namespace {

struct HookRow {
    const char* name;
    HookMask mask;
    std::vector<uint8_t> code;
};

// Each program: EI; HALT, then a loop of 300 port accesses, and back to the HALT.
const HookRow kRows[] = {
    // LD BC,00FE; EI; HALT; LD HL,300; OUT (C),A; DEC HL; LD A,H; OR L; JR NZ; JR to the HALT
    {"PortWrites",
     kHookPortWrite,
     {0x01, 0xFE, 0x00, 0xFB, 0x76, 0x21, 0x2C, 0x01, 0xED, 0x79, 0x2B, 0x7C, 0xB5, 0x20, 0xF9, 0x18, 0xF3}},
    // The same with IN A,(C): the keyboard's port, which a quiet stretch reads without leaving
    {"PortReads",
     kHookPortRead,
     {0x01, 0xFE, 0x00, 0xFB, 0x76, 0x21, 0x2C, 0x01, 0xED, 0x78, 0x2B, 0x7C, 0xB5, 0x20, 0xF9, 0x18, 0xF3}},
    // Both, and an INC (HL) into the watched screen between them
    {"WritesAndMemory", kHookPortWrite | kHookMemWrite, {0x01, 0xFE, 0x00, 0xFB, 0x76, 0x21, 0x2C, 0x01,
                                                         0xED, 0x79, 0xE5, 0x21, 0x00, 0x40, 0x34, 0xE1,
                                                         0x2B, 0x7C, 0xB5, 0x20, 0xF3, 0x18, 0xED}},
};

std::unique_ptr<SpectrumNextMachine> machine(const std::array<uint8_t, 0x4000>& rom, FastPaths paths,
                                             const HookRow& row) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->set_fast_paths(paths);
    boot_48k_basic(*m, rom, 0);
    for (int i = 0; i < 60; ++i) m->run_frame();
    m->write_memory(0x8000, row.code);
    m->set_register(0, 0x8000);
    m->set_hook_mask(row.mask, MemWatchRange{{0x4000, 0x4000}});
    return m;
}

class HookEvents : public testing::TestWithParam<HookRow> {};

TEST_P(HookEvents, MatchTheReferenceRunByRun) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material(next_test_rom_path().string());
    const HookRow& row = GetParam();
    auto fast = machine(*rom, FastPaths{}, row);
    auto full = machine(*rom, FastPaths::none(), row);
    size_t events = 0;
    const uint32_t end = full->frame_counter() + 3;
    // Each run ends at an event or at the frame's end; three frames of them.
    for (int run = 0; full->frame_counter() < end && run < 5000; ++run) {
        fast->run_frame();
        full->run_frame();
        const std::vector<DebugEvent> a = fast->take_debug_events();
        ASSERT_EQ(a, full->take_debug_events()) << row.name << ", run " << run;
        events += a.size();
        // Where each run ended; the whole state now and then, since it is large.
        ASSERT_EQ(fast->pc(), full->pc()) << row.name << ", run " << run;
        ASSERT_EQ(fast->hardware().frame.cycle_count, full->hardware().frame.cycle_count)
            << row.name << ", run " << run;
        if (run % 64 == 0) {
            ASSERT_EQ(fast->save_state(false), full->save_state(false)) << row.name << ", run " << run;
        }
    }
    EXPECT_EQ(fast->save_state(false), full->save_state(false)) << row.name;
    ASSERT_EQ(full->frame_counter(), end) << row.name;
    EXPECT_GT(events, 600u) << row.name << ": the program's accesses were not all seen";
}

INSTANTIATE_TEST_SUITE_P(Masks, HookEvents, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<HookRow>& info) { return info.param.name; });

}  // namespace
