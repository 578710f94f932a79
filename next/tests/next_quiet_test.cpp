// The quiet stretches, where steps only move the CPU's clock and the beam catches up later, must leave exactly
// what the whole per-step work leaves: the same state after every frame, whatever the program does.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/test_material.h"
#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"

namespace {

struct Pair {
    std::unique_ptr<SpectrumNextMachine> quiet = std::make_unique<SpectrumNextMachine>();
    std::unique_ptr<SpectrumNextMachine> full = std::make_unique<SpectrumNextMachine>();
    Pair() { full->hardware().quiet_allowed = false; }

    template <class F>
    void both(F&& f) {
        f(*quiet);
        f(*full);
    }
    void expect_same(const char* what) {
        EXPECT_EQ(quiet->save_state(false), full->save_state(false)) << what;
        EXPECT_EQ(quiet->hardware().cycle_count, full->hardware().cycle_count) << what;
        EXPECT_EQ(quiet->frame_counter(), full->frame_counter()) << what;
    }
};

// At 3.5 MHz, at 7 MHz and at 28 MHz with its memory wait.
class NextQuietSteps : public testing::TestWithParam<uint8_t> {};

TEST_P(NextQuietSteps, BasicBootsAndTypesTheSameWay) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    Pair p;
    p.both([&](SpectrumNextMachine& m) { boot_48k_basic(m, *rom, GetParam()); });
    for (int frame = 0; frame < 120; ++frame) {
        p.both([](SpectrumNextMachine& m) { m.run_frame(); });
        if (frame % 10 == 9) p.expect_same("booting");
    }
    // A key held for a few frames, then released: the ROM's keyboard scan and the editor's redraw.
    std::array<uint8_t, 8> rows;
    rows.fill(0xFF);
    rows[5] &= ~0x01;  // P
    p.both([&](SpectrumNextMachine& m) { m.set_keyboard(rows); });
    for (int frame = 0; frame < 5; ++frame) p.both([](SpectrumNextMachine& m) { m.run_frame(); });
    rows.fill(0xFF);
    p.both([&](SpectrumNextMachine& m) { m.set_keyboard(rows); });
    for (int frame = 0; frame < 20; ++frame) p.both([](SpectrumNextMachine& m) { m.run_frame(); });
    p.expect_same("typing");
}

// A program that halts between frame interrupts in IM 2, reprograms the line interrupt and the border from
// its handler, and is stopped by a breakpoint and single-stepped part of the way.
TEST_P(NextQuietSteps, InterruptsBreakpointsAndStepsStayInStep) {
    const std::vector<uint8_t> program = {
        0xF3,                    // DI
        0x3E, 0x81, 0xED, 0x47,  // LD A,0x81; LD I,A
        0xED, 0x5E,              // IM 2
        0x21, 0x00, 0xC0,        // LD HL,0xC000
        0xFB,                    // EI
        0x76,                    // loop: HALT
        0x34,                    // INC (HL)
        0x18, 0xFC,              // JR loop
    };
    // The handler at 0x8282 (every vector in the table reads 0x8282): count, flip the border, move the line interrupt,
    // return.
    const std::vector<uint8_t> handler = {
        0xF5,                    // PUSH AF
        0x3A, 0x01, 0xC0, 0x3C,  // LD A,(0xC001); INC A
        0x32, 0x01, 0xC0,        // LD (0xC001),A
        0xE6, 0x07, 0xD3, 0xFE,  // AND 7; OUT (0xFE),A
        0xED, 0x92, 0x23,        // NEXTREG 0x23,A
        0xF1, 0xFB, 0xED, 0x4D,  // POP AF; EI; RETI
    };
    Pair p;
    p.both([&](SpectrumNextMachine& m) {
        NextHardware& hw = m.hardware();
        hw.nextreg_write(0x03, 0x03);  // leave configuration mode
        hw.nextreg_write(0x07, GetParam());
        m.write_memory(0x8000, program);
        m.write_memory(0x8100, std::vector<uint8_t>(257, 0x82));
        m.write_memory(0x8282, handler);
        m.set_register(0, 0x8000);
        m.set_register(1, 0xBF00);
    });
    for (int frame = 0; frame < 8; ++frame) p.both([](SpectrumNextMachine& m) { m.run_frame(); });
    p.expect_same("halting between interrupts");
    // Line interrupts on, at the line the handler sets.
    p.both([](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x22, 0x02); });
    for (int frame = 0; frame < 8; ++frame) p.both([](SpectrumNextMachine& m) { m.run_frame(); });
    p.expect_same("line interrupts");
    p.both([](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x22, 0x00); });
    p.both([](SpectrumNextMachine& m) {
        m.add_breakpoint(0, 0x8282);
        m.set_breakpoints_enabled(true);
        m.run_frame();
        m.take_breakpoint_hit();
        for (int i = 0; i < 5; ++i) m.step_instruction();
        m.set_breakpoints_enabled(false);
    });
    p.expect_same("a breakpoint and steps");
    for (int frame = 0; frame < 5; ++frame) p.both([](SpectrumNextMachine& m) { m.run_frame(); });
    p.expect_same("after the debugger");
    EXPECT_GT(p.quiet->bus().memory.ram[0x40000 + 0 * 0x2000 + 0x0001], 10) << "the handler ran";
}

INSTANTIATE_TEST_SUITE_P(Speeds, NextQuietSteps, testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{3}));

}  // namespace
