// The copper: WAIT encoding and the 12-clock lead, MOVE writes and their frame T-state, the cycle budget, the
// frame restart against run-continue, a stop before a new upload, the NextReg upload path and damaged indexes, and
// the look ahead that tells a quiet stretch how far it may run.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "next/copper_engine.h"

namespace {

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

constexpr uint16_t wait(uint16_t line, uint16_t h) { return static_cast<uint16_t>(0x8000 | (h / 8) << 9 | line); }
constexpr uint16_t move(uint8_t reg, uint8_t v) { return static_cast<uint16_t>(reg << 8 | v); }
constexpr uint16_t kHalt = wait(511, 0);  // a line no frame reaches
constexpr uint16_t kNop = move(0, 0);

Copper with_program(const std::vector<uint16_t>& program, uint8_t mode) {
    Copper c;
    for (size_t i = 0; i < program.size(); ++i) {
        c.ram[2 * i] = static_cast<uint8_t>(program[i] >> 8);
        c.ram[2 * i + 1] = static_cast<uint8_t>(program[i]);
    }
    copper_write_control(c, static_cast<uint8_t>(mode << 6));
    return c;
}

Writes run(Copper& c, uint16_t line, uint16_t hpos, uint32_t budget = 1000) {
    Writes w;
    copper_run(c, budget, line, hpos, [&](uint8_t r, uint8_t v) { w.emplace_back(r, v); });
    return w;
}

struct WaitCase {
    uint16_t wait_line, wait_h, line, hpos;
    bool met;
};
class CopperWait : public testing::TestWithParam<WaitCase> {};
TEST_P(CopperWait, IsMetTwelveClocksPastItsPositionOnItsLine) {
    const WaitCase& t = GetParam();
    Copper c = with_program({wait(t.wait_line, t.wait_h), move(0x40, 0x5A), kHalt}, 1);
    const Writes w = run(c, t.line, t.hpos);
    EXPECT_EQ(w, (t.met ? Writes{{0x40, 0x5A}} : Writes{}));
    EXPECT_EQ(c.exec_addr, t.met ? 2 : 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, CopperWait,
                         testing::Values(WaitCase{0, 0, 0, 11, false}, WaitCase{0, 0, 0, 12, true},
                                         WaitCase{0, 0, 1, 12, false}, WaitCase{300, 40, 300, 51, false},
                                         WaitCase{300, 40, 300, 52, true}, WaitCase{300, 40, 44, 52, false},
                                         WaitCase{5, 504, 5, 515, false}, WaitCase{5, 504, 5, 516, true}));

TEST(CopperWait, TheFirstByteCarriesLineBit8AndTheHorizontalPosition) {
    EXPECT_EQ(wait(0, 0), 0x8000);  // the bytes 0x80, 0x00
    EXPECT_EQ(wait(300, 40), 0x8B2C);
    // The engine reads the same bytes: 0x8B 0x2C is line 0x12C = 300 at position 5 x 8, met 12 clocks later.
    struct Case {
        uint8_t first, second;
        uint16_t line;
        uint32_t hpos;
    };
    for (const Case& t : {Case{0x80, 0x00, 0, 12}, Case{0x8B, 0x2C, 300, 52}, Case{0xFF, 0xFF, 511, 516}}) {
        const uint16_t ins = static_cast<uint16_t>(t.first << 8 | t.second);
        EXPECT_EQ(copper_wait(ins).line, t.line) << std::hex << ins;
        EXPECT_EQ(copper_wait(ins).hpos, t.hpos) << std::hex << ins;
        Copper c;
        c.ram[0] = t.first, c.ram[1] = t.second, c.ram[2] = 0x40, c.ram[3] = 0x5A;
        copper_write_control(c, 0x40);
        EXPECT_EQ(run(c, t.line, static_cast<uint16_t>(t.hpos - 1)), Writes{}) << std::hex << ins;
        EXPECT_EQ(run(c, static_cast<uint16_t>(t.line ^ 0x100), static_cast<uint16_t>(t.hpos)), Writes{})
            << std::hex << ins << ": line bit 8";
        EXPECT_EQ(run(c, t.line, static_cast<uint16_t>(t.hpos)), (Writes{{0x40, 0x5A}})) << std::hex << ins;
    }
}

// The writes of a hand-over come at the frame T-state of the line they are made on.
TEST(CopperHandOver, RunsCrossedLinesToTheirEndsThenTheCurrentLine) {
    struct Case {
        CopperBeam beam;
        std::vector<uint32_t> frame_ts;  // one per line run
        uint32_t write_ts;
    };
    // 448 clocks a line: 224 T-states. The program writes on display line 2, beam line 3.
    const Case cases[] = {
        {{3, 100, 311, 447, 1}, {224 * 1 + 223, 224 * 2 + 223, 224 * 3 + 50}, 224 * 3 + 50},
        {{5, 0, 311, 447, 1}, {447, 671, 895, 1119, 1120}, 224 * 3 + 223},
        {{1, 8, 311, 447, 310}, {224 * 310 + 223, 224 * 311 + 223, 224 + 4}, 0xFFFFFFFF},
        {{3, 20, 311, 447, 0xFFFF}, {224 * 3 + 10}, 224 * 3 + 10},
    };
    for (const Case& t : cases) {
        Copper c = with_program({wait(2, 0), move(0x40, 0x11), kHalt}, 1);
        std::vector<uint32_t> seen;
        uint32_t write_ts = 0xFFFFFFFF;
        copper_hand_over(
            c, 1000, t.beam, [](uint16_t v) { return static_cast<uint16_t>((v + 311) % 312); },
            [&](uint32_t ts) { seen.push_back(ts); }, [&](uint8_t, uint8_t) { write_ts = seen.back(); });
        EXPECT_EQ(seen, t.frame_ts) << "from line " << t.beam.last_vc << " to " << t.beam.vc;
        EXPECT_EQ(write_ts, t.write_ts) << "from line " << t.beam.last_vc << " to " << t.beam.vc;
    }
}

// One 4-T-state instruction hands over 32 cycles; a MOVE takes two, the mode change shares the first MOVE's.
TEST(CopperBudget, LimitsTheMovesOfOneHandOver) {
    struct Case {
        uint32_t ticks;
        size_t writes;
        bool second_cycle_due;
    };
    const Case cases[] = {{4 * 8, 16, false}, {31, 16, true}, {1, 1, true}, {0, 0, false}};
    std::vector<uint16_t> program(20, move(0x40, 0x22));
    for (const Case& t : cases) {
        Copper c = with_program(program, 3);
        size_t writes = 0;
        copper_hand_over(
            c, t.ticks, CopperBeam{10, 100, 311, 447, 10}, [](uint16_t v) { return v; }, [](uint32_t) {},
            [&](uint8_t r, uint8_t v) { writes += r == 0x40 && v == 0x22; });
        EXPECT_EQ(writes, t.writes) << t.ticks << " ticks";
        EXPECT_EQ(c.dout_pending, t.second_cycle_due) << t.ticks << " ticks";
        EXPECT_EQ(c.exec_addr, t.writes) << t.ticks << " ticks";
    }
}

TEST(CopperBudget, NopsAndMetWaitsTakeOneCycleAnUnmetWaitNone) {
    Copper c = with_program({kNop, wait(0, 0), kNop, wait(7, 0), move(0x40, 1)}, 1);
    uint32_t budget = 10;
    copper_run(c, budget, 0, 100, [](uint8_t, uint8_t) {});
    EXPECT_EQ(c.exec_addr, 3);
    EXPECT_EQ(budget, 7u);
}

TEST(CopperMode, RestartEachFrameReturnsToTheStartRunContinueDoesNot) {
    struct Case {
        uint8_t mode;
        Writes second_frame_line_0, second_frame_line_5;
    };
    const Case cases[] = {{3, {{0x40, 1}}, {{0x40, 2}}}, {2, {}, {{0x40, 2}}}};
    for (const Case& t : cases) {
        Copper c = with_program({move(0x40, 1), wait(5, 0), move(0x40, 2), kHalt}, t.mode);
        EXPECT_EQ(run(c, 0, 400), (Writes{{0x40, 1}})) << "mode " << int{t.mode};
        copper_frame_start(c);
        EXPECT_EQ(run(c, 0, 400), t.second_frame_line_0) << "mode " << int{t.mode};
        EXPECT_EQ(run(c, 5, 20), t.second_frame_line_5) << "mode " << int{t.mode};
    }
}

// Parked at an unmet WAIT in run-from-0: a stop, a new upload and run-from-0 start the new program at once;
// writing run-from-0 again without the stop is no change and leaves it parked.
TEST(CopperMode, StopThenRunFromZeroRestartsAParkedProgram) {
    for (const bool stop : {true, false}) {
        Copper c = with_program({move(0x40, 1), kHalt}, 1);
        EXPECT_EQ(run(c, 0, 100), (Writes{{0x40, 1}}));
        if (stop) copper_write_control(c, 0x00);
        copper_write_addr_lo(c, 0);
        for (const uint8_t b : {0x41, 0x07, 0x81, 0xFF}) copper_write_data16(c, b);
        copper_write_control(c, 0x40);
        EXPECT_EQ(run(c, 0, 100), (stop ? Writes{{0x41, 7}} : Writes{})) << (stop ? "with" : "without") << " stop";
    }
}

TEST(CopperUpload, PairsAndBytesLandAtTheWriteAddressAndWrapAt2048) {
    Copper c;
    copper_write_control(c, 0x07);
    copper_write_addr_lo(c, 0xFE);
    copper_write_data16(c, 0x12);
    EXPECT_EQ(c.ram[0x7FE], 0);  // the first byte waits for its pair
    copper_write_data16(c, 0x34);
    EXPECT_EQ(c.ram[0x7FE], 0x12);
    EXPECT_EQ(c.ram[0x7FF], 0x34);
    EXPECT_EQ(c.write_addr, 0);
    copper_write_data8(c, 0x56);
    EXPECT_EQ(c.ram[0], 0x56);
    copper_write_control(c, 0x07);
    copper_write_addr_lo(c, 0xFF);
    copper_write_data8(c, 0x78);
    EXPECT_EQ(c.ram[0x7FF], 0x78);
    EXPECT_EQ(c.write_addr, 0);

    // The stored first byte survives an address change and pairs with the next odd write.
    copper_write_control(c, 0x00);
    copper_write_addr_lo(c, 0x10);
    copper_write_data16(c, 0xAB);
    copper_write_addr_lo(c, 0x21);
    copper_write_data16(c, 0xCD);
    EXPECT_EQ(c.ram[0x20], 0xAB);
    EXPECT_EQ(c.ram[0x21], 0xCD);
    EXPECT_EQ(c.ram[0x10], 0);
}

TEST(CopperUpload, AddressAndModeReadBack) {
    Copper c;
    copper_write_addr_lo(c, 0x9A);
    copper_write_control(c, 0xC5);
    EXPECT_EQ(c.write_addr, 0x59A);
    EXPECT_EQ(c.mode, 3);
    EXPECT_EQ(copper_read_addr_lo(c), 0x9A);
    EXPECT_EQ(copper_read_control(c), 0xC5);
    copper_write_addr_lo(c, 0x01);
    EXPECT_EQ(c.write_addr, 0x501);
}

TEST(CopperRestored, OutOfRangeIndexesAreMaskedAtUse) {
    Copper c = with_program({kNop, kNop, kNop, move(0x40, 0x77), kHalt}, 2);
    c.prev_mode = 2;
    c.exec_addr = 0x403;
    c.write_addr = 0xF805;
    EXPECT_EQ(run(c, 0, 100), (Writes{{0x40, 0x77}}));
    EXPECT_EQ(c.exec_addr, 4);
    copper_write_data8(c, 0x99);
    EXPECT_EQ(c.ram[5], 0x99);
    EXPECT_EQ(c.write_addr, 6);

    // A short restored program reads as NOPs past its end and takes no bytes there.
    c.ram.assign(3, 0);
    c.exec_addr = 1;
    c.write_addr = 0x7FF;
    EXPECT_EQ(run(c, 0, 100, 20), Writes{});
    copper_write_data8(c, 1);
    copper_write_data16(c, 1);
    EXPECT_EQ(c.ram.size(), 3u);
}

// The 48K-timed frame: 312 lines of 448 clocks; display line 0 at beam line `top`.
struct LookaheadCase {
    std::vector<uint16_t> program;
    uint32_t vc, top;
    uint32_t end_vc;
    bool late;
    const char* what;
};
class CopperLookaheadCases : public testing::TestWithParam<LookaheadCase> {};

TEST_P(CopperLookaheadCases, EndsTheStretchWhereTheCopperNextMatters) {
    const LookaheadCase& k = GetParam();
    Copper c = with_program(k.program, 2);
    c.prev_mode = 2;
    CopperLookahead cache;
    const CopperQuiet q = copper_quiet_until(c, {k.vc, 312, 447, k.top}, cache);
    EXPECT_EQ(q.end_vc, k.end_vc) << k.what;
    EXPECT_EQ(q.late, k.late) << k.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopperLookaheadCases,
    testing::Values(
        LookaheadCase{{wait(100, 0), move(0x07, 1), kHalt}, 50, 0, 100, false, "a WAIT for a later line"},
        LookaheadCase{{wait(100, 0), move(0x07, 1), kHalt}, 50, 10, 90, false, "the WAIT's line from display line 0"},
        LookaheadCase{{wait(100, 0), kHalt}, 50, 0, 312, false, "WAITs alone run late to the frame's end"},
        LookaheadCase{{wait(100, 0), move(0x41, 5), kHalt}, 50, 0, 312, true, "a palette MOVE runs late"},
        LookaheadCase{{wait(100, 0), move(0x41, 5), wait(120, 0), move(0x07, 1), kHalt},
                      50,
                      0,
                      120,
                      true,
                      "up to a MOVE that changes more than the picture"},
        LookaheadCase{{wait(100, 432), move(0x41, 5), kHalt}, 50, 0, 100, false, "MOVEs too late in their line"},
        LookaheadCase{
            {wait(100, 0), move(0x41, 1), wait(100, 64), kHalt}, 50, 0, 100, true, "a second WAIT on one line"},
        LookaheadCase{{move(0x41, 5), kHalt}, 50, 0, 50, false, "a copper running MOVEs allows no stretch"},
        LookaheadCase{{wait(30, 0), kHalt}, 50, 0, 312, false, "a WAIT met only in the next frame"}));

TEST(CopperLookahead, WaitsForAModeChangeAndKeepsItsAnswerUntilDropped) {
    Copper c = with_program({wait(100, 0), move(0x07, 1), kHalt}, 2);
    CopperLookahead cache;
    EXPECT_EQ(copper_quiet_until(c, {50, 312, 447, 0}, cache).end_vc, 50u);  // the mode change is still to take
    c.prev_mode = 2;
    EXPECT_EQ(copper_quiet_until(c, {50, 312, 447, 0}, cache).end_vc, 100u);
    // A program written behind the look ahead's back keeps the cached answer until the cache is dropped, and the
    // beam reaching the WAIT's line asks again.
    c.ram[1] = 120;
    EXPECT_EQ(copper_quiet_until(c, {60, 312, 447, 0}, cache).end_vc, 100u);
    EXPECT_EQ(copper_quiet_until(c, {100, 312, 447, 0}, cache).end_vc, 120u);
    cache.valid = false;
    EXPECT_EQ(copper_quiet_until(c, {60, 312, 447, 0}, cache).end_vc, 120u);
}

}  // namespace
