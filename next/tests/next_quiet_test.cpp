// The quiet stretches, where steps only move the CPU's clock and the beam catches up later, must leave exactly
// what the whole per-step work leaves: the same state after every frame, whatever the program does; and a stretch
// ends where its distance says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/test_material.h"
#include "next/next_machine.h"
#include "next/next_quiet.h"
#include "next/tests/next_rom_loading.h"

namespace {

struct Pair {
    std::unique_ptr<SpectrumNextMachine> quiet = std::make_unique<SpectrumNextMachine>();
    std::unique_ptr<SpectrumNextMachine> full = std::make_unique<SpectrumNextMachine>();
    explicit Pair(FastPaths reference = FastPaths::none()) { full->set_fast_paths(reference); }

    template <class F>
    void both(F&& f) {
        f(*quiet);
        f(*full);
    }
    void expect_same(const char* what) {
        EXPECT_EQ(quiet->save_state(false), full->save_state(false)) << what;
        EXPECT_EQ(quiet->hardware().frame.cycle_count, full->hardware().frame.cycle_count) << what;
        EXPECT_EQ(quiet->frame_counter(), full->frame_counter()) << what;
    }
    void expect_same_picture(const char* what, int frame) {
        const auto a = quiet->framebuffer(), b = full->framebuffer();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << what << ", frame " << frame;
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

// A copper list that rewrites a palette entry on most lines, with blocks that cannot wait for the picture among
// them: a Layer 2 bank change, a second WAIT on one line, a WAIT late in its line and a long run of MOVEs. Layer 2
// shows the palette entry, and typing makes the ROM write the screen while the copper's MOVEs are still due; then
// programs write the screen, write Layer 2 through its mapping and through the MMU, and rewrite the copper's program
// as it waits.
TEST_P(NextQuietSteps, CopperMovesLandOnTheirLines) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    Pair p;
    p.both([&](SpectrumNextMachine& m) {
        boot_48k_basic(m, *rom, GetParam());
        for (int i = 0; i < 100; ++i) m.run_frame();
        NextHardware& hw = m.hardware();
        for (uint32_t i = 0; i < 3 * 0x4000; ++i) hw.bus.memory.ram[kNextRamBase + 8 * 0x4000 + i] = i % 3 ? 1 : 0x80;
        hw.nextreg_write(0x12, 8);
        hw.nextreg_write(0x13, 8);
        hw.out(0x123B, 0x02);
        hw.nextreg_write(0x43, 0x10);  // writes to Layer 2's first palette
        hw.nextreg_write(0x62, 0);
        hw.nextreg_write(0x61, 0);
        const auto put = [&](uint8_t hi, uint8_t lo) {
            hw.nextreg_write(0x60, hi);
            hw.nextreg_write(0x60, lo);
        };
        for (unsigned line = 0; line < 250; line += 2) {
            const uint8_t h = line == 120 ? 0x6C : 0;  // horizontal position 432: met near the line's end
            put(static_cast<uint8_t>(0x80 | h | line >> 8), static_cast<uint8_t>(line));
            if (line == 60 || line == 200) put(0x12, line == 60 ? 9 : 8);  // the Layer 2 bank also pages memory
            if (line == 90) put(0x80, static_cast<uint8_t>(line));
            put(0x40, 1);
            put(0x41, static_cast<uint8_t>(line * 5));
            if (line == 150) {
                for (unsigned i = 0; i < 12; ++i) put(0x41, static_cast<uint8_t>(i));
            }
        }
        put(0xFF, 0xFF);
        hw.nextreg_write(0x62, 0xC0);
    });
    std::array<uint8_t, 8> rows;
    for (int frame = 0; frame < 40; ++frame) {
        rows.fill(0xFF);
        if (frame % 8 < 3) rows[5] &= ~0x01;  // P, held and released
        p.both([&](SpectrumNextMachine& m) {
            m.set_keyboard(rows);
            m.run_frame();
        });
        if (frame % 10 == 9) {
            p.expect_same("copper");
            const auto a = p.quiet->framebuffer(), b = p.full->framebuffer();
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "frame " << frame;
        }
    }
    // A loop that only writes the screen: each write draws the lines passed, after their MOVEs. Then the same
    // loop writing Layer 2 through its write mapping, which follows the copper's bank changes.
    const std::vector<uint8_t> writer = {
        0xF3,              // DI
        0x21, 0x00, 0x40,  // LD HL,0x4000
        0x34,              // loop: INC (HL)
        0x23,              // INC HL
        0xCB, 0x74,        // BIT 6,H
        0x20, 0xFA,        // JR NZ,loop
        0x26, 0x40,        // LD H,0x40
        0x18, 0xF6,        // JR loop
    };
    p.both([&](SpectrumNextMachine& m) {
        m.write_memory(0x8000, writer);
        m.set_register(0, 0x8000);
    });
    for (int frame = 0; frame < 6; ++frame) {
        p.both([](SpectrumNextMachine& m) { m.run_frame(); });
        const auto a = p.quiet->framebuffer(), b = p.full->framebuffer();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "writing, frame " << frame;
    }
    p.expect_same("copper and screen writes");
    p.both([](SpectrumNextMachine& m) { m.hardware().out(0x123B, 0xC3); });
    for (int frame = 0; frame < 4; ++frame) {
        p.both([](SpectrumNextMachine& m) { m.run_frame(); });
        p.expect_same_picture("writing Layer 2", frame);
    }
    p.expect_same("copper and Layer 2 writes");
    // The same loop writing Layer 2's memory paged in by the MMU, with the mapping off: slot 3 holds the rows
    // of bank 10 that lines 96 to 127 show while the copper has the Layer 2 bank at 9, away from the screen.
    p.both([](SpectrumNextMachine& m) {
        m.hardware().out(0x123B, 0x02);
        m.hardware().nextreg_write(0x53, 21);
    });
    for (int frame = 0; frame < 4; ++frame) {
        p.both([](SpectrumNextMachine& m) { m.run_frame(); });
        p.expect_same_picture("writing Layer 2 through the MMU", frame);
    }
    p.expect_same("copper and Layer 2 writes through the MMU");
    p.both([](SpectrumNextMachine& m) {
        m.hardware().nextreg_write(0x53, 11);
        m.hardware().out(0x123B, 0xC3);
    });
    // The program rewritten by the CPU while the copper waits: after a delay into the frame, NEXTREGs turn the
    // palette index MOVE of the block for line 40 into a Layer 2 bank change, and the loop goes on writing Layer 2.
    const std::vector<uint8_t>& copper = p.quiet->hardware().bus.copper.ram;
    size_t move = 0;
    for (size_t i = 0; i + 1 < copper.size() && move == 0; i += 2) {
        if (copper[i] == 0x80 && copper[i + 1] == 40) move = i + 2;
    }
    ASSERT_EQ(copper[move], 0x40) << "the block for line 40 begins with the palette index MOVE";
    const uint32_t delay = 80u * 224u * (1u << GetParam()) / 26u;  // about 80 lines of a 26-T loop
    const std::vector<uint8_t> rewriter = {
        0xF3,  // DI
        0x01,
        static_cast<uint8_t>(delay),
        static_cast<uint8_t>(delay >> 8),  // LD BC,delay
        0x0B,
        0x78,
        0xB1,
        0x20,
        0xFB,  // DEC BC; LD A,B; OR C; JR NZ
        0xED,
        0x91,
        0x61,
        static_cast<uint8_t>(move),  // NEXTREG 0x61,address
        0xED,
        0x91,
        0x62,
        static_cast<uint8_t>(0xC0 | move >> 8),  // NEXTREG 0x62,mode 3
        0xED,
        0x91,
        0x63,
        0x12,
        0xED,
        0x91,
        0x63,
        0x0A,  // NEXTREG 0x63: MOVE 0x12,10
        0x21,
        0x00,
        0x40,
        0x34,
        0x23,
        0xCB,
        0x74,
        0x20,
        0xFA,
        0x26,
        0x40,
        0x18,
        0xF6,  // the writing loop
    };
    p.both([&](SpectrumNextMachine& m) {
        m.write_memory(0x9000, rewriter);
        m.set_register(0, 0x9000);
    });
    for (int frame = 0; frame < 3; ++frame) {
        p.both([](SpectrumNextMachine& m) { m.run_frame(); });
        p.expect_same_picture("rewriting the copper", frame);
    }
    p.expect_same("a rewritten copper program");
    EXPECT_EQ(p.quiet->hardware().bus.copper.ram[move], 0x12);
}

// The ULA's line cache and Layer 2's shades kept from line to line, against every line drawn anew: the same
// machine and picture every frame, the ULA alone while BASIC edits, then Layer 2 over it with its palette
// rewritten from frame to frame.
TEST_P(NextQuietSteps, LineCacheDrawsWhatDrawingEveryLineDraws) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    FastPaths reference;
    reference.line_cache = false;
    Pair p(reference);
    p.both([&](SpectrumNextMachine& m) { boot_48k_basic(m, *rom, GetParam()); });
    std::array<uint8_t, 8> rows;
    for (int frame = 0; frame < 160; ++frame) {
        rows.fill(0xFF);
        if (frame >= 100 && frame % 8 < 3) rows[5] &= ~0x01;  // P, held and released
        p.both([&](SpectrumNextMachine& m) {
            m.set_keyboard(rows);
            if (frame == 120) {
                NextHardware& hw = m.hardware();
                for (uint32_t i = 0; i < 3 * 0x4000; ++i)
                    hw.bus.memory.ram[kNextRamBase + 8 * 0x4000 + i] = static_cast<uint8_t>(i % 7 ? i : 0xE3);
                hw.nextreg_write(0x12, 8);
                hw.out(0x123B, 0x02);  // Layer 2 shown
            }
            if (frame > 120) {
                NextHardware& hw = m.hardware();
                hw.nextreg_write(0x43, 0x10);  // Layer 2's first palette
                hw.nextreg_write(0x40, static_cast<uint8_t>(frame));
                hw.nextreg_write(0x41, static_cast<uint8_t>(frame * 3));
            }
            m.run_frame();
        });
        ASSERT_TRUE(std::ranges::equal(p.quiet->framebuffer(), p.full->framebuffer())) << "frame " << frame;
        if (frame % 20 == 19) p.expect_same("line cache");
    }
}

INSTANTIATE_TEST_SUITE_P(Speeds, NextQuietSteps, testing::Values(uint8_t{0}, uint8_t{1}, uint8_t{3}));

// A stretch of `distance` beam clocks lets the steps run until the frame position has moved (distance + 1) / 2,
// counting the 28 MHz memory waits with the CPU's clock, and leaves the beam time and the turbo remainder of the
// CPU T-states it took.
struct StretchCase {
    unsigned shift;
    uint32_t turbo_acc;
    uint32_t distance;
    uint32_t waits;  // memory waits of the stretch's first step
};
class NextQuietStretch : public testing::TestWithParam<StretchCase> {};

TEST_P(NextQuietStretch, LastsUntilTheFramePositionHasMovedItsDistance) {
    const StretchCase& c = GetParam();
    const NextTime clock{1000, c.turbo_acc, static_cast<uint8_t>(c.shift)};
    const uint32_t half = (c.distance + 1) / 2;
    NextQuiet q;
    q.begin(5000, clock, 1000, c.distance, false);
    uint32_t waits = c.waits;
    uint32_t ts = 5000;
    while (q.step_stays_inside(ts + 1, waits)) ++ts;
    EXPECT_EQ(waits, 0u);  // taken into the stretch by the first step
    // The step that ends at ts + 1 is the first to reach the distance.
    EXPECT_EQ(q.at(ts + 1).frame_ts, 1000 + half);
    EXPECT_EQ(q.at(ts).frame_ts, 1000 + half - 1);
    const NextQuiet::End e = q.end(ts + 1, q.at(ts).frame_ts);
    EXPECT_FALSE(q.active());
    EXPECT_EQ(e.run, ts + 1 - 5000 + c.waits);
    const NextTime end = e.from.after(e.run);
    EXPECT_EQ(end.frame_ts - 1000, half);
    EXPECT_EQ(end.frame_ts - e.step_start, 1u);  // the last step's share
    EXPECT_EQ(end.turbo_acc, (e.run + c.turbo_acc) % (1u << c.shift));
}

INSTANTIATE_TEST_SUITE_P(Speeds, NextQuietStretch,
                         testing::Values(StretchCase{0, 0, 100, 0}, StretchCase{0, 0, 101, 0}, StretchCase{1, 1, 57, 0},
                                         StretchCase{3, 5, 228, 0}, StretchCase{3, 7, 229, 6}));

}  // namespace
