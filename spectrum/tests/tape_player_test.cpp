/*
 * Tests how TapePlayer turns TAP and TZX blocks into a train of edges, each a time in T-states and
 * the level from then on, and how the train is then played. Loading checks the limits first and
 * replaces the old tape only when the new one is accepted. advance moves the clock and removes the
 * edges that are due, while look_ahead shows a window without removing any. Expected times are
 * worked out by hand from the pulse lengths; the level starts low, so the first pulse ends in a
 * rising edge.
 */
#include "spectrum/tape_player.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using Edges = std::vector<TapeEdge>;
using Blocks = std::vector<TzxBlock>;

// T-states per second. A pause of one second is therefore this many T-states.
constexpr uint64_t k48KClock = 3'500'000;

// Copies the edges into a vector so that a whole train can be compared with a literal one.
Edges edges_of(const TapePlayer& p) { return {p.edges.begin(), p.edges.end()}; }

// A refused load is recorded as a failure but does not stop the test, which then goes on with the
// player as it was. The error text is evaluated only on failure, when there is an error to read.
TapePlayer tzx_player(const Blocks& blocks, uint64_t clock = k48KClock, bool mode_48k = false) {
    TapePlayer p;
    const auto built = p.load_tzx(blocks, clock, mode_48k);
    EXPECT_TRUE(built) << built.error().message();
    return p;
}

TEST(TapTrain, HeaderBlockOf19BytesBuilds8370Edges) {
    const TapBlock header{0x00, Bytes(17, 0x20), 0x00};
    TapePlayer p;
    ASSERT_TRUE(p.load_tap(std::vector{header}, k48KClock));
    // The 19 bytes are the flag, 17 data bytes and the checksum. 8,063 pilot edges, 2 sync edges,
    // 2 edges for each of 152 bits and 1 pause edge make 8,370. The data XORs to 0x20, not to the
    // stored 0x00: the player plays the checksum it is given.
    EXPECT_EQ(p.edge_total, 8063u + 2 + 2 * 8 * 19 + 1);
    ASSERT_EQ(p.edges.size(), 8370u);
    EXPECT_FALSE(p.edges.back().level);
    // 8,369 edges, an odd number, come before the pause and leave the level high, so the pause
    // ends with a falling edge one second later.
    EXPECT_EQ(p.edges[8369].time - p.edges[8368].time, k48KClock);
    EXPECT_EQ(p.length, p.edges.back().time);
    EXPECT_EQ(p.clock, k48KClock);
}

struct EdgeAt {
    size_t index;
    TapeEdge edge;
};

class TapTrainTimings : public testing::TestWithParam<EdgeAt> {};

// A data block of flag 0xFF and checksum 0x00: 3,223 pilot edges, sync, 8 one bits, 8 zero bits, pause.
TEST_P(TapTrainTimings, FollowTheRomsSaveRoutine) {
    TapePlayer p;
    ASSERT_TRUE(p.load_tap(std::vector{TapBlock{0xFF, {}, 0x00}}, k48KClock));
    ASSERT_EQ(p.edges.size(), 3223u + 2 + 32 + 1);
    EXPECT_EQ(p.edges[GetParam().index], GetParam().edge) << "edge " << GetParam().index;
}

// The chosen edges lie on both sides of each change of pulse length, so an error of one pulse
// shows up. The pilot ends at 3,223 * 2,168 = 6,987,464. After the syncs the sixteen edges of flag
// 0xFF take 27,360 T-states, to 7,016,226 at edge 3,240; the first zero edge follows 855 later.
// Even indexes are high because the train starts from low.
INSTANTIATE_TEST_SUITE_P(Edges, TapTrainTimings,
                         testing::Values(EdgeAt{0, {2168, true}}, EdgeAt{1, {4336, false}},
                                         EdgeAt{3222, {6'987'464, true}},   // last pilot edge goes high
                                         EdgeAt{3223, {6'988'131, false}},  // sync 667
                                         EdgeAt{3224, {6'988'866, true}},   // sync 735
                                         EdgeAt{3225, {6'990'576, false}},  // flag bit 7: one, 1,710
                                         EdgeAt{3226, {6'992'286, true}},
                                         EdgeAt{3241, {7'017'081, false}},  // checksum bit 7: zero, 855
                                         EdgeAt{3256, {7'029'906, true}},   // last data edge
                                         EdgeAt{3257, {10'529'906, false}}  // one second later
                                         ));

TEST(TapTrain, NextBlockStartsLow2168AfterThePauseEdge) {
    const std::vector<TapBlock> blocks{{0x00, {}, 0x00}, {0xFF, {}, 0xFF}};
    TapePlayer p;
    ASSERT_TRUE(p.load_tap(blocks, k48KClock));
    const size_t first = 8063 + 2 + 32 + 1;  // edges of the first block
    ASSERT_EQ(p.edges.size(), first + 3223 + 2 + 32 + 1);
    // first - 1 is the pause edge and first - 2 the last data edge, so the gap is the second of
    // pause plus one pilot pulse: 3,500,000 + 2,168.
    EXPECT_EQ(p.edges[first].time - p.edges[first - 2].time, 3'502'168u);  // after the last data edge
    EXPECT_TRUE(p.edges[first].level);
}

struct PilotCase {
    uint8_t flag;
    uint64_t pilot;
};

class TapPilot : public testing::TestWithParam<PilotCase> {};

TEST_P(TapPilot, CountFollowsTheFlag) {
    TapePlayer p;
    ASSERT_TRUE(p.load_tap(std::vector{TapBlock{GetParam().flag, {}, 0}}, k48KClock));
    // The 32 edges are the flag and the checksum, two bytes of 8 bits with two edges to a bit.
    EXPECT_EQ(p.edge_total, GetParam().pilot + 2 + 32 + 1);
}

// 0x7F and 0x80 pin the boundary: bit 7 of the flag decides, not whether the flag is exactly 0x00
// or 0xFF.
INSTANTIATE_TEST_SUITE_P(Flags, TapPilot,
                         testing::Values(PilotCase{0x00, 8063}, PilotCase{0x7F, 8063}, PilotCase{0x80, 3223},
                                         PilotCase{0xFF, 3223}));

// used is the number of bits played from the last byte; earlier bytes are played in full. end_time
// is where the caller's time must stand afterwards.
struct BitsCase {
    const char* what;
    Bytes bytes;
    uint8_t used;
    size_t edges;
    uint64_t end_time;
    Edges tail;  // the last edges appended
};

class PushDataBits : public testing::TestWithParam<BitsCase> {};

// From time 100 at level high, zero 10 and one 20 T-states.
TEST_P(PushDataBits, PlaysOnlyTheUsedBitsOfTheLastByte) {
    const BitsCase& c = GetParam();
    TapePlayer p;
    uint64_t t = 100;
    bool level = true;
    // Time and level are passed by reference and carried on, so that the next part of a block can
    // continue from them.
    p.push_data_bits(t, level, c.bytes, c.used, 10, 20);
    EXPECT_EQ(p.edges.size(), c.edges) << c.what;
    EXPECT_EQ(t, c.end_time) << c.what;
    // A bit is two edges, so whatever number of bits is played, the level comes back to where it
    // started.
    EXPECT_TRUE(level) << c.what;
    // Guards the iterator arithmetic in the next check, which would start before the first edge if
    // too few were built.
    ASSERT_GE(p.edges.size(), c.tail.size());
    EXPECT_EQ(Edges(p.edges.end() - c.tail.size(), p.edges.end()), c.tail) << c.what;
}

// Bits go out from the top. 0xA0 with three used bits is 1 0 1: two pulses of 20, two of 10 and
// two of 20 bring the time from 100 to 200. With {0x00, 0xC0} and two used, eight zeros take 160
// and two ones 80, ending at 340. A used count of 0 or 9 is outside 1 to 8 and drops the last
// byte, but not the bytes before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushDataBits,
    testing::Values(
        BitsCase{"three bits: 1 0 1",
                 {0xA0},
                 3,
                 6,
                 200,
                 {{120, false}, {140, true}, {150, false}, {160, true}, {180, false}, {200, true}}},
        BitsCase{"used 0 plays nothing of the last byte", {0xFF}, 0, 0, 100, {}},
        BitsCase{"used 9 plays nothing of the last byte", {0xFF}, 9, 0, 100, {}},
        BitsCase{"all of the first byte, two bits of the last",
                 {0x00, 0xC0},
                 2,
                 20,
                 340,
                 {{250, false}, {260, true}, {280, false}, {300, true}, {320, false}, {340, true}}},
        BitsCase{"used 0 after a full byte", {0x80, 0xFF}, 0, 16, 280, {{260, true}, {270, false}, {280, true}}}));

TEST(PushDataBits, StartingLowTogglesUpFirst) {
    TapePlayer p;
    uint64_t t = 0;
    bool level = false;
    p.push_data_bits(t, level, Bytes{0x00}, 1, 5, 9);
    EXPECT_EQ(edges_of(p), (Edges{{5, true}, {10, false}}));
    EXPECT_FALSE(level);
}

struct TzxPilotCase {
    Bytes data;
    uint64_t pilot;
};

class TzxStandardPilot : public testing::TestWithParam<TzxPilotCase> {};

TEST_P(TzxStandardPilot, CountFollowsTheFirstDataByte) {
    // The first member is the pause, and 0 adds no edge. Flag and checksum are part of data in a
    // TZX block, so the edge count below is 16 for each byte given and nothing more.
    const TapePlayer p = tzx_player({tzx::StandardData{0, GetParam().data}});
    EXPECT_EQ(p.edge_total, GetParam().pilot + 2 + 16 * GetParam().data.size());
    ASSERT_FALSE(p.edges.empty());
    EXPECT_EQ(p.edges.front(), (TapeEdge{2168, true}));
}

// Only the first byte matters, as the two-byte cases show in both orders. An empty block has no
// first byte and gets the long pilot.
INSTANTIATE_TEST_SUITE_P(Cases, TzxStandardPilot,
                         testing::Values(TzxPilotCase{{}, 8063}, TzxPilotCase{{0x00, 0xFF}, 8063},
                                         TzxPilotCase{{0x7F}, 8063}, TzxPilotCase{{0x80}, 3223},
                                         TzxPilotCase{{0xFF, 0x00}, 3223}));

// stopped is the expected flag after the load; clock and mode_48k are inputs to it. The defaults
// let the usual case name only blocks and edges.
struct TrainCase {
    const char* what;
    Blocks blocks;
    Edges edges;
    bool stopped = false;
    uint64_t clock = k48KClock;
    bool mode_48k = false;
};

class TzxTrain : public testing::TestWithParam<TrainCase> {};

TEST_P(TzxTrain, BuildsTheEdges) {
    const TrainCase& c = GetParam();
    const TapePlayer p = tzx_player(c.blocks, c.clock, c.mode_48k);
    EXPECT_EQ(edges_of(p), c.edges) << c.what;
    EXPECT_EQ(p.stopped, c.stopped) << c.what;
    // Nothing has been consumed yet, so the total equals the edges still waiting.
    EXPECT_EQ(p.edge_total, c.edges.size()) << c.what;
    // length is the time of the last edge, so silence at the end of a tape that is already low
    // would not count towards it.
    EXPECT_EQ(p.length, c.edges.empty() ? 0 : c.edges.back().time) << c.what;
}

// PureTone takes the pulse length and then the number of pulses: one pulse of 10 T-states, which
// flips the level once.
const tzx::PureTone kOnePulse{10, 1};

// Pauses are in milliseconds. One after a low level has no edge of its own but still delays what
// follows: 200 + 3,500,000 + 50 = 3,500,250. At 3,546,900 Hz a millisecond is 3,546.9 T-states and
// is cut to 3,546, so the edge is at 3,556. A pause block of 0 stops the tape and drops the tone
// behind it, but a 0 inside a data block only means that the next block follows at once, here at
// 150.
INSTANTIATE_TEST_SUITE_P(
    Pauses, TzxTrain,
    testing::Values(TrainCase{"a pause after a high level falls at its end",
                              {tzx::PureTone{100, 1}, tzx::Pause{1000}},
                              {{100, true}, {3'500'100, false}}},
                    TrainCase{"a pause after a low level adds only time",
                              {tzx::PureTone{100, 2}, tzx::Pause{1000}, tzx::PureTone{50, 1}},
                              {{100, true}, {200, false}, {3'500'250, true}}},
                    TrainCase{"a pause is whole T-states of the clock",
                              {tzx::PureTone{10, 1}, tzx::Pause{1}},
                              {{10, true}, {3556, false}},
                              false,
                              3'546'900},
                    TrainCase{"a pause of 0 stops the tape",
                              {tzx::PureTone{100, 1}, tzx::Pause{0}, tzx::PureTone{50, 1}},
                              {{100, true}},
                              true},
                    TrainCase{"a data block's own pause of 0 is no pause",
                              {tzx::PureTone{100, 1}, tzx::PureData{10, 20, 0, 1, {0x80}}, kOnePulse},
                              {{100, true}, {120, false}, {140, true}, {150, false}}},
                    TrainCase{"a data block's pause after it ends high",
                              {tzx::PureTone{100, 1}, tzx::PureData{10, 20, 2, 1, {0x80}}},
                              {{100, true}, {120, false}, {140, true}, {7140, false}}},
                    TrainCase{"turbo data: pilot, two syncs, bits, pause",
                              {tzx::TurboData{100, 7, 9, 10, 20, 1, 1, 1, {0x00}}},
                              {{100, true}, {107, false}, {116, true}, {126, false}, {136, true}, {3636, false}}}));

// The level carries on from one round to the next, so three rounds of a single pulse end high,
// low, high. In the nested case the outer body is a 1 T-state pulse and two of 10, that is 21
// T-states, played twice to end at 42.
INSTANTIATE_TEST_SUITE_P(
    Loops, TzxTrain,
    testing::Values(TrainCase{"count 1 plays once", {tzx::LoopStart{1}, kOnePulse, tzx::LoopEnd{}}, {{10, true}}},
                    TrainCase{"count 3 plays three times",
                              {tzx::LoopStart{3}, kOnePulse, tzx::LoopEnd{}, tzx::PureTone{5, 1}},
                              {{10, true}, {20, false}, {30, true}, {35, false}}},
                    TrainCase{"nested loops multiply",
                              {tzx::LoopStart{2}, tzx::PureTone{1, 1}, tzx::LoopStart{2}, kOnePulse, tzx::LoopEnd{},
                               tzx::LoopEnd{}},
                              {{1, true}, {11, false}, {21, true}, {22, false}, {32, true}, {42, false}}},
                    TrainCase{"an end without a start is ignored",
                              {kOnePulse, tzx::LoopEnd{}, kOnePulse},
                              {{10, true}, {20, false}}},
                    TrainCase{"a start without an end plays its body once",
                              {tzx::LoopStart{5}, kOnePulse, kOnePulse},
                              {{10, true}, {20, false}}}));

// A level change takes no time, so its edge shares time 10 with the pulse before it; code that
// walks the train must accept equal times. The direct recording is skipped along with its
// duration, which is why the next pulse still ends at 20.
INSTANTIATE_TEST_SUITE_P(
    Controls, TzxTrain,
    testing::Values(
        TrainCase{"stop-the-tape stops in 48K mode",
                  {kOnePulse, tzx::StopTape48K{}, kOnePulse},
                  {{10, true}},
                  true,
                  k48KClock,
                  true},
        TrainCase{
            "stop-the-tape plays on otherwise", {kOnePulse, tzx::StopTape48K{}, kOnePulse}, {{10, true}, {20, false}}},
        TrainCase{"signal level to the current one adds nothing",
                  {tzx::SetSignalLevel{false}, kOnePulse, tzx::SetSignalLevel{true}},
                  {{10, true}}},
        TrainCase{"signal level change is an edge at the current time",
                  {kOnePulse, tzx::SetSignalLevel{false}, tzx::PureTone{5, 1}},
                  {{10, true}, {10, false}, {15, true}}},
        TrainCase{"descriptions, groups, unknown blocks and recordings add nothing",
                  {kOnePulse, tzx::GroupStart{"g"}, tzx::GroupEnd{}, tzx::Info{}, tzx::Unknown{0x23},
                   tzx::DirectRecording{79, 1000, 8, {0xFF}}, kOnePulse},
                  {{10, true}, {20, false}}},
        TrainCase{"pulse sequence in order", {tzx::PulseSequence{{3, 4, 5}}}, {{3, true}, {7, false}, {12, true}}}));

// The members are the pilot symbols, the pilot runs as index and repeats, the data symbols, the
// bit stream, the symbol count, the pause and the bits per symbol. In the three-bit case 0x8F 0x20
// reads as 100 011 110 010, symbols 4, 3, 6 and 2, and the third one crosses the byte boundary.
// Symbol 3 has no pulses and 6 does not exist, which leaves 5 + 5 + 3. In the two-bit case 0xE4
// gives symbols 3, 2, 1, 0 and the fifth, past the stream, is 0 again.
INSTANTIATE_TEST_SUITE_P(
    Generalized, TzxTrain,
    testing::Values(TrainCase{"pilot runs skip bad indexes and zero repeats",
                              {tzx::GeneralizedData{
                                  {{100}, {30, 40}}, {{0, 3}, {5, 2}, {1, 0}, {1, 1}}, {}, {}, 0, 0, 0}},
                              {{100, true}, {200, false}, {300, true}, {330, false}, {370, true}}},
                    TrainCase{"three-bit symbols: empty and unknown ones add nothing",
                              {tzx::GeneralizedData{{}, {}, {{1}, {2}, {3}, {}, {5, 5}}, {0x8F, 0x20}, 4, 0, 3}},
                              {{5, true}, {10, false}, {13, true}}},
                    TrainCase{"one-symbol alphabet needs no stream",
                              {tzx::GeneralizedData{{}, {}, {{7}}, {}, 3, 0, 0}},
                              {{7, true}, {14, false}, {21, true}}},
                    TrainCase{"bits past the stream read as 0",
                              {tzx::GeneralizedData{{}, {}, {{1}, {2}, {3}, {4}}, {0xE4}, 5, 0, 2}},
                              {{4, true}, {7, false}, {9, true}, {10, false}, {11, true}}},
                    TrainCase{"its pause follows the data",
                              {tzx::GeneralizedData{{}, {}, {{7}}, {}, 1, 1, 0}},
                              {{7, true}, {3507, false}}}));

// A count of 0 does not skip the body: it stands for the full range of a 16-bit counter.
TEST(TzxTrain, LoopOfZeroPlays65536Times) {
    const TapePlayer p = tzx_player({tzx::LoopStart{0}, kOnePulse, tzx::LoopEnd{}});
    EXPECT_EQ(p.edge_total, 65536u);
    EXPECT_EQ(p.length, 655'360u);
}

TEST(TzxTrain, RebuildStartsFromTheBeginning) {
    TapePlayer p = tzx_player({tzx::PureTone{10, 3}, tzx::Pause{0}});
    // Consumes the edges at 10 and 20, so the time, the last edge time and the stopped flag all
    // hold old values that the second load has to clear.
    p.advance(25);
    ASSERT_TRUE(p.stopped);
    ASSERT_TRUE(p.load_tzx(Blocks{kOnePulse}, 3'546'900, false));
    EXPECT_EQ(edges_of(p), (Edges{{10, true}}));
    EXPECT_EQ(p.now, 0u);
    EXPECT_EQ(p.last_edge_time, 0u);
    EXPECT_FALSE(p.level);
    EXPECT_FALSE(p.stopped);
    EXPECT_EQ(p.clock, 3'546'900u);
}

// limits left as {} means the defaults, whose edge limit is the 50,000,000 seen in the messages.
struct LimitCase {
    const char* what;
    Blocks blocks;
    TapeLimits limits;
    std::string error;  // empty: accepted
};

class TzxLimits : public testing::TestWithParam<LimitCase> {};

// A refused tape leaves the tape that was there before.
TEST_P(TzxLimits, RefuseBeforeBuilding) {
    const LimitCase& c = GetParam();
    // Edges at 10, 20 and 30, played to 15. Being half-way through makes a reset visible: the
    // refused load must keep the position as well as the two edges left.
    TapePlayer p = tzx_player({tzx::PureTone{10, 3}});
    p.advance(15);
    const auto built = p.load_tzx(c.blocks, k48KClock, false, c.limits);
    if (c.error.empty()) {
        EXPECT_TRUE(built) << c.what << ": " << built.error().message();
        // The player now holds the new tape, so the checks on the old one below do not apply.
        return;
    }
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().message(), c.error) << c.what;
    EXPECT_EQ(edges_of(p), (Edges{{20, false}, {30, true}}));
    EXPECT_EQ(p.edge_total, 3u);
    EXPECT_EQ(p.now, 15u);
}

// The parentheses make 255 pulses of 1 T-state; braces would make a symbol of two pulses, 255 and
// 1.
const tzx::Symbol k255Pulses(255, 1);

// The default-limit cases need billions of edges, or 12 * 65,535 * 255 = 200,537,100, so counting
// has to come before building. The third of the pilot runs already passes 50,000,000, but no
// single one does, so runs must be summed. Five pulses end high and the pause adds a sixth edge.
// Loops around nothing have no edges at all, and only the step limit catches them: a start is one
// step, and each round costs its body and its end, so two rounds make 1 + 2 * 2 = 5. Symbols
// without pulses count too.
INSTANTIATE_TEST_SUITE_P(
    Cases, TzxLimits,
    testing::Values(LimitCase{"65,536 loops of 65,535 pulses",
                              {tzx::LoopStart{0}, tzx::PureTone{10, 65535}, tzx::LoopEnd{}},
                              {},
                              "tape too long to play: more than 50000000 edges"},
                    LimitCase{"2^32 - 1 symbols of a one-symbol alphabet",
                              {tzx::GeneralizedData{{}, {}, {{1}}, {}, 0xFFFFFFFF, 0, 0}},
                              {},
                              "tape too long to play: more than 50000000 edges"},
                    LimitCase{"twelve pilot runs of 65,535 symbols of 255 pulses",
                              {tzx::GeneralizedData{
                                  {k255Pulses}, std::vector<tzx::PilotRun>(12, {0, 65535}), {}, {}, 0, 0, 0}},
                              {},
                              "tape too long to play: more than 50000000 edges"},
                    LimitCase{"exactly the edge limit", {tzx::PureTone{10, 5}, tzx::Pause{1}}, {.max_edges = 6}, ""},
                    LimitCase{"one edge over the limit",
                              {tzx::PureTone{10, 5}, tzx::Pause{1}},
                              {.max_edges = 5},
                              "tape too long to play: more than 5 edges"},
                    LimitCase{"loops around nothing",
                              {tzx::LoopStart{0}, tzx::LoopStart{0}, tzx::LoopStart{0}, tzx::LoopEnd{}, tzx::LoopEnd{},
                               tzx::LoopEnd{}},
                              {.max_build_steps = 1000},
                              "TZX tape too long to play: more than 1000 blocks and symbols to build"},
                    LimitCase{"exactly the step limit: start, then body and end twice",
                              {tzx::LoopStart{2}, kOnePulse, tzx::LoopEnd{}},
                              {.max_build_steps = 5},
                              ""},
                    LimitCase{"one step over",
                              {tzx::LoopStart{2}, kOnePulse, tzx::LoopEnd{}},
                              {.max_build_steps = 4},
                              "TZX tape too long to play: more than 4 blocks and symbols to build"},
                    LimitCase{"decoded symbols count as steps",
                              {tzx::GeneralizedData{{}, {}, {{}, {1}}, {0x00}, 8, 0, 1}},
                              {.max_build_steps = 8},
                              "TZX tape too long to play: more than 8 blocks and symbols to build"}));

TEST(TapLimits, RefuseBeforeBuilding) {
    const std::vector<TapBlock> header{{0x00, Bytes(17, 0x20), 0x00}};
    TapePlayer p = tzx_player({kOnePulse});
    // The header block has exactly 8,370 edges, so this is the limit itself, which is accepted.
    EXPECT_TRUE(p.load_tap(header, k48KClock, {.max_edges = 8370}));
    // Puts back a short tape whose survival can be checked after the refusal.
    ASSERT_TRUE(p.load_tzx(Blocks{kOnePulse}, k48KClock, false));
    const auto refused = p.load_tap(header, k48KClock, {.max_edges = 8369});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "tape too long to play: more than 8369 edges");
    EXPECT_EQ(edges_of(p), (Edges{{10, true}}));
}

// to is the time to advance to; left counts the edges not yet consumed. progress is a fraction
// from 0 to 1 and remaining is in seconds.
struct AdvanceCase {
    uint64_t to;
    size_t left;
    bool level;
    uint64_t last_edge_time;
    float progress;
    float remaining;
};

class Advance : public testing::TestWithParam<AdvanceCase> {};

// Edges at 100, 200, 300 and 400 of a 1,000 Hz clock.
TEST_P(Advance, ConsumesTheEdgesDueAndReportsProgress) {
    const AdvanceCase& c = GetParam();
    TapePlayer p = tzx_player({tzx::PureTone{100, 4}}, 1000);
    p.advance(c.to);
    EXPECT_EQ(p.now, c.to);
    EXPECT_EQ(p.edges.size(), c.left);
    EXPECT_EQ(p.level, c.level);
    EXPECT_EQ(p.last_edge_time, c.last_edge_time);
    EXPECT_FLOAT_EQ(p.progress(), c.progress);
    EXPECT_FLOAT_EQ(p.remaining(), c.remaining);
}

// An edge is due at its own time, as 99 against 100 shows. Progress moves with the consumed edges
// and not with the clock: at 250 it is still 0.5. remaining does follow the clock, (400 - 250) /
// 1,000 = 0.15 s, and stays at 0 past the end.
INSTANTIATE_TEST_SUITE_P(
    Times, Advance,
    testing::Values(AdvanceCase{0, 4, false, 0, 0.0f, 0.4f}, AdvanceCase{99, 4, false, 0, 0.0f, 0.301f},
                    AdvanceCase{100, 3, true, 100, 0.25f, 0.3f}, AdvanceCase{250, 2, false, 200, 0.5f, 0.15f},
                    AdvanceCase{400, 0, false, 400, 1.0f, 0.0f}, AdvanceCase{1000, 0, false, 400, 1.0f, 0.0f}));

// Consumed edges do not come back: three are gone at 300, and the level stays as the third left
// it. Counting from now would give (400 - 100) / 1,000 = 0.3 s, so the later of now and the last
// edge time is used.
TEST(Advance, BackwardsMovesOnlyTheClock) {
    TapePlayer p = tzx_player({tzx::PureTone{100, 4}}, 1000);
    p.advance(300);
    p.advance(100);
    EXPECT_EQ(p.now, 100u);
    EXPECT_EQ(p.edges.size(), 1u);
    EXPECT_TRUE(p.level);
    EXPECT_FLOAT_EQ(p.remaining(), 0.1f);  // from the last edge, which is later than now
}

// With no edges and no clock both figures would be 0 / 0. They must come out as 0, since a NaN
// fails the comparison.
TEST(Advance, EmptyPlayerReportsNothingLeft) {
    TapePlayer p;
    p.advance(500);
    EXPECT_FALSE(p.level);
    EXPECT_FLOAT_EQ(p.progress(), 0.0f);
    EXPECT_FLOAT_EQ(p.remaining(), 0.0f);
}

struct WindowCase {
    uint64_t from;
    uint64_t to;
    Edges edges;
};

class LookAhead : public testing::TestWithParam<WindowCase> {};

// The window includes from and excludes to, so consecutive windows that share a boundary give an
// edge on it once. In 100 to 300 the edge at 300 is left out, and a window of no width is empty.
TEST_P(LookAhead, GivesTheWindowWithoutConsuming) {
    const TapePlayer p = tzx_player({tzx::PureTone{100, 4}}, 1000);
    const auto window = p.look_ahead(GetParam().from, GetParam().to);
    EXPECT_EQ(Edges(window.begin(), window.end()), GetParam().edges);
    // The tape still has its four edges, so the same stretch can be looked at again or played
    // afterwards.
    EXPECT_EQ(p.edges.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Windows, LookAhead,
                         testing::Values(WindowCase{100, 300, {{100, true}, {200, false}}},
                                         WindowCase{150, 401, {{200, false}, {300, true}, {400, false}}},
                                         WindowCase{0, 100, {}}, WindowCase{500, 600, {}}, WindowCase{300, 300, {}}));

// The names of a TapeEdge come first, then those of the player, which is why "level" is listed
// twice. The check holds names and order together, so a field that is moved, renamed or added
// shows up here.
TEST(TapePlayerRecords, FieldsAreVisitedInSavedOrder) {
    std::vector<std::string> names;
    auto collect = [&](const char* name, auto&) { names.emplace_back(name); };
    TapeEdge edge;
    visit_fields(collect, edge);
    TapePlayer player;
    visit_fields(collect, player);
    EXPECT_EQ(names, (std::vector<std::string>{"time", "level", "edges", "edge_total", "clock", "length",
                                               "last_edge_time", "now", "level", "stopped"}));
}

}  // namespace
