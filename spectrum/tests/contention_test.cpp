/*
 * Checks the wait states that the 48K machine adds to a CPU cycle, as a pure function of address,
 * kind of cycle and T-state. One parameterised test compares a single call with its expected
 * delay, and three tables feed it: one varies the cycle, one the position within a line, one the
 * line and frame. A wait needs all conditions at once, so a table holds the others at values that
 * do give a wait.
 */
#include "spectrum/contention.h"

#include <gtest/gtest.h>

namespace {

// Plain numbers passed as the kind argument; they must agree with the codes wait_states_48k
// expects.
constexpr uint8_t kFetch = 0, kMemory = 1, kIo = 2, kInternal = 3, kInterruptAck = 4;

// Frame T-state of T-state p of line n.
constexpr uint32_t at(uint32_t line, uint32_t p) { return line * 224 + p; }

// `what` is printed on failure, since the raw numbers say little about the rule being tested.
struct WaitCase {
    const char* what;
    uint16_t address;
    uint8_t kind;
    uint32_t ts;
    uint32_t expected;
};

class Contention48K : public testing::TestWithParam<WaitCase> {};

TEST_P(Contention48K, WaitsAsTheUlaFetches) {
    const WaitCase& c = GetParam();
    EXPECT_EQ(wait_states_48k(c.address, c.kind, c.ts), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cycles, Contention48K,
                         testing::Values(WaitCase{"IN 0x00FE at 14,396", 0x00FE, kIo, 14'396, 6},
                                         WaitCase{"IN 0x00FF at 14,396", 0x00FF, kIo, 14'396, 0},
                                         WaitCase{"even port, high byte ignored", 0xFFFE, kIo, 14'396, 6},
                                         WaitCase{"odd port in 0x4000-0x7FFF", 0x4001, kIo, 14'396, 0},
                                         WaitCase{"read of 0x8000", 0x8000, kMemory, 14'396, 0},
                                         WaitCase{"read of 0x3FFF", 0x3FFF, kMemory, 14'396, 0},
                                         WaitCase{"read of 0x7FFF", 0x7FFF, kMemory, 14'396, 6},
                                         WaitCase{"fetch at 0x4000", 0x4000, kFetch, 14'396, 6},
                                         WaitCase{"internal cycle at 0x4000", 0x4000, kInternal, 14'396, 0},
                                         WaitCase{"interrupt acknowledge at 0x4000", 0x4000, kInterruptAck, 14'396, 0},
                                         WaitCase{"internal cycle on an even port", 0x00FE, kInternal, 14'396, 0}));

// Waits run 6, 5, 4, 3, 2, 1, 0, 0 and repeat every 8 T-states from p 60 to p 187. For p 185, (185
// - 60) % 8 = 5 gives 1. Both p 52 and p 188 would be 6 if the pattern ran on past its ends.
INSTANTIATE_TEST_SUITE_P(
    Pattern, Contention48K,
    testing::Values(WaitCase{"p 52, before the paper", 0x4000, kMemory, at(64, 52), 0},
                    WaitCase{"p 60", 0x4000, kMemory, at(64, 60), 6}, WaitCase{"p 61", 0x4000, kMemory, at(64, 61), 5},
                    WaitCase{"p 62", 0x4000, kMemory, at(64, 62), 4}, WaitCase{"p 63", 0x4000, kMemory, at(64, 63), 3},
                    WaitCase{"p 64", 0x4000, kMemory, at(64, 64), 2}, WaitCase{"p 65", 0x4000, kMemory, at(64, 65), 1},
                    WaitCase{"p 66", 0x4000, kMemory, at(64, 66), 0}, WaitCase{"p 67", 0x4000, kMemory, at(64, 67), 0},
                    WaitCase{"p 68", 0x4000, kMemory, at(64, 68), 6},
                    WaitCase{"p 185", 0x4000, kMemory, at(100, 185), 1},
                    WaitCase{"p 188, after the paper", 0x4000, kMemory, at(100, 188), 0}));

INSTANTIATE_TEST_SUITE_P(Lines, Contention48K,
                         testing::Values(WaitCase{"line 63", 0x4000, kMemory, at(63, 60), 0},
                                         WaitCase{"line 255", 0x4000, kMemory, at(255, 60), 6},
                                         WaitCase{"line 256", 0x4000, kMemory, at(256, 60), 0},
                                         WaitCase{"line 311", 0x4000, kMemory, at(311, 60), 0},
                                         WaitCase{"next frame's line 64", 0x4000, kMemory, 69'888 + at(64, 60), 6},
                                         WaitCase{"a much later frame", 0x4000, kMemory, 100 * 69'888 + at(64, 61),
                                                  5}));

}  // namespace
