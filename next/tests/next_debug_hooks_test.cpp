// The hook mask as a script sets it: each bit records the events of its own kind and no other, memory writes only
// inside the watch, and a kind held back while the NEX loader writes its registers leaves the queue as it was.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "next/next_machine.h"

namespace {

// One of each action a bit below reports: a NextReg write that also pages, an OUT, an IN, and memory writes
// inside and outside the watch.
void act(NextHardware& hw) {
    hw.nextreg_write(0x56, 0x10);
    hw.out(0x00FE, 0x01);
    hw.in(0x00FE);
    hw.write_mem(0x8000, 0x55, 0);
    hw.write_mem(0x9000, 0x66, 0);
}

constexpr MemWatchRange kWatch = std::pair<uint16_t, uint16_t>{0x7F00, 0x80FF};

struct HookCase {
    HookMask mask;  // as the scripts' documentation numbers the bits
    std::vector<uint8_t> kinds;
    const char* what;
};

class NextHookBits : public testing::TestWithParam<HookCase> {};

TEST_P(NextHookBits, RecordOnlyTheirOwnKind) {
    const HookCase& c = GetParam();
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.set_hook_mask(c.mask, kWatch);
    act(hw);
    std::vector<uint8_t> kinds;
    for (const DebugEvent& e : hw.take_debug_events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Next, NextHookBits,
                         testing::Values(HookCase{0x000, {}, "none"}, HookCase{0x001, {0}, "NextReg writes"},
                                         HookCase{0x002, {1}, "port writes"}, HookCase{0x010, {2}, "port reads"},
                                         HookCase{0x004, {3}, "memory writes in the watch"},
                                         HookCase{0x080, {8}, "MMU paging"}, HookCase{0x020, {}, "DMA: none ran"},
                                         HookCase{0x093, {0, 8, 1, 2}, "several, in the order they happened"}));

TEST(NextHookSuspend, HoldsBackOneKindAndKeepsTheQueue) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.set_hook_mask(0x003, std::nullopt);
    hw.out(0x00FE, 0x01);
    const HookMask saved = hw.debug.suspend(kHookNextRegWrite);
    hw.nextreg_write(0x07, 0x01);
    hw.out(0x00FE, 0x02);
    hw.debug.resume(saved);
    hw.nextreg_write(0x07, 0x00);
    std::vector<uint8_t> kinds;
    for (const DebugEvent& e : hw.take_debug_events()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{1, 1, 0}));
}

}  // namespace
