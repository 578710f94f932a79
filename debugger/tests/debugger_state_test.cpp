#include "debugger/debugger_state.h"

#include <gtest/gtest.h>

#include "debugger/call_stack.h"

namespace {

std::vector<uint8_t> snap(uint8_t n) { return {n, static_cast<uint8_t>(n + 1)}; }

TEST(StepHistory, KeepsTheNewest256) {
    StepHistory h;
    for (int i = 0; i < 257; ++i) h.push(snap(static_cast<uint8_t>(i)));
    EXPECT_EQ(h.size(), 256u);
    EXPECT_EQ(h.pop(256), snap(1));  // snapshot 0 went with the 257th push
    EXPECT_TRUE(h.empty());
}

TEST(StepHistory, PopTakesTheNthNewestAndEveryNewerOne) {
    StepHistory h;
    for (uint8_t i = 0; i < 5; ++i) h.push(snap(i));
    EXPECT_EQ(h.pop(0), snap(4));  // 0 counts as 1
    EXPECT_EQ(h.pop(2), snap(2));
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.pop(1), snap(1));
}

// Asking for more than is held keeps what is held.
TEST(StepHistory, PopTooFarKeepsTheHistory) {
    StepHistory h;
    for (uint8_t i = 0; i < 3; ++i) h.push(snap(i));
    EXPECT_EQ(h.pop(5), std::nullopt);
    EXPECT_EQ(h.size(), 3u);
    EXPECT_EQ(h.pop(3), snap(0));
    EXPECT_EQ(h.pop(1), std::nullopt);
}

TEST(DebuggerState, ForgetRemovesEverythingKnownOfABreakpoint) {
    DebuggerState d;
    d.set_breakpoint_description(3, "pc 8000");
    d.set_breakpoint_description(1, "pc 4000");
    d.set_breakpoint_condition(3, *parse_condition("a==1"));
    d.mark_temporary_breakpoint(3);
    ASSERT_NE(d.breakpoint_condition(3), nullptr);
    EXPECT_EQ(d.breakpoint_listing(), (std::vector<std::pair<uint16_t, std::string>>{{1, "pc 4000"}, {3, "pc 8000"}}));
    d.forget_breakpoint(3);
    d.forget_breakpoint(99);  // unknown ids are ignored
    EXPECT_EQ(d.breakpoint_condition(3), nullptr);
    EXPECT_FALSE(d.is_temporary_breakpoint(3));
    EXPECT_EQ(d.breakpoint_listing(), (std::vector<std::pair<uint16_t, std::string>>{{1, "pc 4000"}}));
}

TEST(DebuggerState, TemporariesAreTakenOnce) {
    DebuggerState d;
    d.mark_temporary_breakpoint(7);
    d.mark_temporary_breakpoint(2);
    EXPECT_TRUE(d.is_temporary_breakpoint(7));
    auto ids = d.take_temporary_breakpoints();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 7}));
    EXPECT_TRUE(d.take_temporary_breakpoints().empty());
}

TEST(TextMap, InsertReturnsThePreviousText) {
    std::map<uint16_t, std::string> m;
    EXPECT_EQ(text_map_insert(m, uint16_t{1}, "one"), std::nullopt);
    EXPECT_EQ(text_map_insert(m, uint16_t{1}, "uno"), "one");
    EXPECT_EQ(m.at(1), "uno");
}

// CALL 0x9000 at 0x8000 inside a routine called from 0x7000: the stack holds 0x8003 (nearest SP), then a data word,
// then 0x7003, then an RST's return address.
TEST(CallStackGuess, TakesWordsAfterCallsAndRstsOutermostFirst) {
    std::array<uint8_t, 65536> mem{};
    mem[0x8000] = 0xCD;
    mem[0x7000] = 0xDC;      // CALL C,nn
    mem[0x0038 - 1] = 0xFF;  // RST 38 before 0x0038
    const uint16_t sp = 0xFF00;
    const uint16_t words[] = {0x8003, 0x1234, 0x7003, 0x0038};
    for (int i = 0; i < 4; ++i) {
        mem[sp + 2 * i] = static_cast<uint8_t>(words[i]);
        mem[sp + 2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    const auto stack = guess_call_stack(sp, [&](uint16_t a) { return mem[a]; });
    EXPECT_EQ(stack, (std::vector<CallStackEntry>{{0x0038, 0}, {0x7003, 0}, {0x8003, 0}}));
}

TEST(CallStackGuess, StopsAt32EntriesAnd128Words) {
    std::array<uint8_t, 65536> mem{};
    mem[0x8000] = 0xCD;
    for (int i = 0; i < 64; ++i) mem[0x100 + 2 * i + 1] = 0x80, mem[0x100 + 2 * i] = 0x03;  // 0x8003 everywhere
    EXPECT_EQ(guess_call_stack(0x100, [&](uint16_t a) { return mem[a]; }).size(), 32u);
    std::array<uint8_t, 65536> far{};
    far[0x8000] = 0xCD;
    far[0x100 + 256] = 0x03, far[0x100 + 257] = 0x80;  // word 128: one past the look
    EXPECT_TRUE(guess_call_stack(0x100, [&](uint16_t a) { return far[a]; }).empty());
    far[0x100 + 254] = 0x03, far[0x100 + 255] = 0x80;  // word 127
    EXPECT_EQ(guess_call_stack(0x100, [&](uint16_t a) { return far[a]; }).size(), 1u);
}

}  // namespace
