// The debugger window's requests through the shared record, served by the frame loop on real machines.
#include "cli/debugger_window_service.h"

#include <gtest/gtest.h>

#include <tuple>

#include "cli/kdp_console.h"
#include "cli/tests/loop_rig.h"

namespace {

using loop_rig::kRoms;

enum : uint16_t { kPause = 0, kResume = 1, kStep = 2, kStepOver = 3, kStepBack = 4, kAddBreakpoint = 5 };
enum : uint16_t { kShowDisassembly = 9, kScroll = 10, kConsole = 12 };

bool compressed(const std::vector<uint8_t>& file) { return file.size() > 8u + file[6] && (file[8 + file[6]] & 1) != 0; }

class DebuggerWindow : public loop_rig::LoopRig {
protected:
    static std::string missing_roms() { return korvale_test::missing_material("ROMs in " + kRoms.string()); }
    bool paused() { return loop->debugger().paused; }
    // A Step Over runs in the loop: iterations until the machine pauses again, at most `limit`.
    bool until_paused(int limit = 50) {
        return iterate_until([&] { return paused(); }, limit);
    }
    std::vector<std::pair<uint16_t, std::string>> published_breakpoints() {
        return with([](SharedState& s) { return s.debug_breakpoints; });
    }
    bool no_stop_event() { return stop_events->try_recv() == std::nullopt; }
};

TEST_F(DebuggerWindow, StepWhileRunningPausesAndRunsOneInstruction) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0x00, 0x3C, 0x18, 0xFC});        // NOP; INC A; JR back to the NOP
    m().write_memory(0x8000, std::vector<uint8_t>{0xF3});  // DI first, so no interrupt steps in
    m().step_instruction();
    m().set_register(0, 0x8001);
    ASSERT_FALSE(paused());
    request(kStep);
    loop->iterate();
    EXPECT_TRUE(paused());
    EXPECT_TRUE(shared_paused());
    EXPECT_EQ(m().pc(), 0x8002);
    ASSERT_EQ(loop->debugger().step_history.size(), 1u);
    auto snapshot = loop->debugger().step_history.pop(1);
    EXPECT_TRUE(compressed(*snapshot));
    const auto [registers, ready, lines] = with([](SharedState& s) {
        return std::tuple{s.debug_registers, s.debug_view_ready, s.debug_disassembly};
    });
    EXPECT_EQ(registers.pc, 0x8002);
    EXPECT_TRUE(ready);
    ASSERT_EQ(lines.size(), kDebugDisassemblyLines);
    EXPECT_EQ(lines.front().address, 0x8002);
    EXPECT_TRUE(no_stop_event()) << "a step tells the debug clients nothing";
    // Paused, the loop runs nothing more.
    loop->iterate();
    EXPECT_EQ(m().pc(), 0x8002);
}

TEST_F(DebuggerWindow, StepOverStopsAtABreakpointInsideTheRoutine) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    // 0x8000: CALL 0x9000; JR $      0x9000: NOP; NOP; RET
    load_program(0x8000, {0xCD, 0x00, 0x90, 0x18, 0xFE});
    m().write_memory(0x9000, std::vector<uint8_t>{0x00, 0x00, 0xC9});
    request(kPause);
    loop->iterate();
    ASSERT_EQ(stop_events->try_recv(), make_stop_event(std::nullopt, 0x8000, StopReason::Pause));
    EXPECT_EQ(with([](SharedState& s) { return s.debug_status; }), "paused at $8000");
    request(kAddBreakpoint, 0x9001);
    loop->iterate();
    request(kStepOver);
    ASSERT_TRUE(until_paused());
    EXPECT_EQ(m().pc(), 0x9001);
    EXPECT_TRUE(shared_paused());
    EXPECT_TRUE(no_stop_event()) << "the hit that ends a step over is consumed";
    const auto listed = published_breakpoints();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].second, "PC $9001");
    EXPECT_EQ(loop->debugger().step_history.size(), 1u);
    // The step over's own breakpoint at 0x8003 is gone: running on from here never stops there.
    request(kResume);
    loop->iterate();
    for (int i = 0; i < 5; ++i) loop->iterate();
    EXPECT_FALSE(paused());
    EXPECT_EQ(m().pc(), 0x8003);
    EXPECT_TRUE(no_stop_event());
}

TEST_F(DebuggerWindow, StepOverAPlainInstructionIsAStep) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0xF3, 0x3C, 0x18, 0xFD});
    request(kStepOver);
    loop->iterate();
    EXPECT_TRUE(paused());
    EXPECT_EQ(m().pc(), 0x8001);
}

// The routine never returns: the loop goes on serving the window, and Pause ends the step over with its
// breakpoint.
TEST_F(DebuggerWindow, StepOverARoutineThatNeverReturnsLeavesTheLoopServing) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0xCD, 0x00, 0x90, 0x18, 0xFE});
    m().write_memory(0x9000, std::vector<uint8_t>{0x18, 0xFE});
    request(kPause);
    loop->iterate();
    request(kStepOver);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(loop->iterate());
    EXPECT_FALSE(paused());
    EXPECT_FALSE(shared_paused());
    EXPECT_EQ(m().pc(), 0x9000);
    auto [reply_tx, reply_rx] = make_oneshot<std::string>();
    kdp->send(KdpRequest{"isr", std::move(reply_tx)});
    loop->iterate();
    EXPECT_EQ(reply_rx.recv().value_or("").substr(0, 7), "in_isr=") << "the debug servers are served meanwhile";
    request(kPause);
    loop->iterate();
    EXPECT_TRUE(paused());
    // Were the step over's breakpoint still there, arriving at 0x8003 would stop the machine.
    while (stop_events->try_recv()) {}  // the two pauses
    m().set_register(0, 0x8003);
    request(kResume);
    for (int i = 0; i < 5; ++i) loop->iterate();
    EXPECT_FALSE(paused());
    EXPECT_TRUE(no_stop_event());
    with([](SharedState& s) { s.quit_requested = true; });
    EXPECT_FALSE(loop->iterate());
}

// esxDOS calls are RST $08 followed by a parameter byte the handler skips: the return address the step over
// waits at is never reached, yet the step over ends back in the program.
TEST_F(DebuggerWindow, StepOverRst8ReturningPastItsParameterByteOnTheNext) {
    if (!start(MachineKind::SpectrumNext)) GTEST_SKIP() << missing_roms();
    ASSERT_TRUE(m().set_mmu_slot(0, 20));  // RAM under 0x0000, for a handler of the test's own
    m().write_memory(0x0008, std::vector<uint8_t>{0xE3, 0x23, 0xE3, 0xC9});  // EX (SP),HL; INC HL; EX (SP),HL; RET
    // DI; RST $08; DEFB $89; JR $
    load_program(0x8000, {0xF3, 0xCF, 0x89, 0x18, 0xFE});
    request(kStep);
    loop->iterate();
    ASSERT_EQ(m().pc(), 0x8001);
    request(kStepOver);
    ASSERT_TRUE(until_paused(10)) << "the step over never ended";
    EXPECT_EQ(m().pc(), 0x8003);
    EXPECT_TRUE(shared_paused());
    EXPECT_TRUE(no_stop_event());
    EXPECT_EQ(with([](SharedState& s) { return s.debug_registers.pc; }), 0x8003);
    // Nothing of the step over is left to stop the machine later at 0x8002.
    m().set_register(0, 0x8002);
    m().write_memory(0x8002, std::vector<uint8_t>{0x00});
    request(kResume);
    for (int i = 0; i < 3; ++i) loop->iterate();
    EXPECT_FALSE(paused());
}

TEST_F(DebuggerWindow, StepBackWithAnEmptyHistoryOnlyLogs) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0xF3, 0x18, 0xFE});
    request(kPause);
    loop->iterate();
    with([](SharedState& s) { s.debug_view_ready = false; });
    const uint16_t pc = m().pc();
    request(kStepBack);
    loop->iterate();
    EXPECT_NE(log_text().find("info|step-back: no earlier state in history"), std::string::npos) << log_text();
    EXPECT_EQ(m().pc(), pc);
    EXPECT_TRUE(shared_paused());
    EXPECT_TRUE(with([](SharedState& s) { return s.debug_view_ready; }));
    EXPECT_EQ(with([](SharedState& s) { return s.debug_registers.pc; }), pc);
}

TEST_F(DebuggerWindow, StepBackRestoresTheStateBeforeTheStep) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0xF3, 0x3E, 0x07, 0x18, 0xFE});  // DI; LD A,7; JR $
    request(kStep);
    loop->iterate();
    request(kStep);
    loop->iterate();
    ASSERT_EQ(m().registers().af >> 8, 7);
    request(kStepBack);
    loop->iterate();
    EXPECT_EQ(m().pc(), 0x8001);
    EXPECT_NE(m().registers().af >> 8, 7);
    EXPECT_EQ(loop->debugger().step_history.size(), 1u);
}

// The 48K ROM opens DI; XOR A; LD DE,$FFFF; JP $11CB.
TEST_F(DebuggerWindow, ScrollingByOneLine) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    auto lines = m().disassemble(0, 4);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 4u);
    const auto pane = [&] {
        return with([](SharedState& s) {
            return std::tuple{s.debug_disasm_fixed, s.debug_disasm_address, s.debug_disassembly.front().address};
        });
    };
    request(kShowDisassembly, 0x0000);
    loop->iterate();
    request(kScroll, 0, -1);
    loop->iterate();
    EXPECT_EQ(pane(), std::tuple(true, 0x0000, 0x0000));
    request(kScroll, 0, 1);
    loop->iterate();
    EXPECT_EQ(pane(), std::tuple(true, (*lines)[1].address, (*lines)[1].address));
    request(kShowDisassembly, (*lines)[3].address);
    loop->iterate();
    request(kScroll, 0, -1);
    loop->iterate();
    EXPECT_EQ(pane(), std::tuple(true, (*lines)[2].address, (*lines)[2].address));
    request(kScroll, 0, -3);
    loop->iterate();
    EXPECT_EQ(std::get<1>(pane()), 0x0000) << "three up from the third line saturates at the first";
    // A pause follows the PC again.
    request(kPause);
    loop->iterate();
    EXPECT_EQ(std::get<0>(pane()), false);
    EXPECT_EQ(std::get<2>(pane()), m().pc());
}

TEST_F(DebuggerWindow, ScrollingFarAtTheEdgesStaysInRange) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    for (const int32_t count : {INT32_MIN, INT32_MAX}) {
        request(kShowDisassembly, 0x8000);
        loop->iterate();
        request(kScroll, 0, count);
        loop->iterate();
        EXPECT_EQ(with([](SharedState& s) { return s.debug_disassembly.size(); }), kDebugDisassemblyLines) << count;
    }
}

TEST_F(DebuggerWindow, AConsoleReplyOfSeveralLinesIsOneEntry) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    request(kConsole, 0, 0, "help");
    loop->iterate();
    const auto [output, status] = with([](SharedState& s) {
        return std::pair{s.debug_console_output, s.debug_status};
    });
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0], "> help");
    EXPECT_EQ(output[1], kdp_execute("help", m(), loop->debugger()));
    EXPECT_NE(output[1].find('\n'), std::string::npos);
    EXPECT_EQ(status, "commands:");
}

// A stop at a one-shot breakpoint removes it, and the window's listing shows that at once.
TEST_F(DebuggerWindow, TheListingIsPublishedAtEveryStop) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    // About two frames of counting down (LD C,40; LD B,0; DJNZ $; DEC C; JR NZ), then JR $ at 0x8009.
    load_program(0x8000, {0x0E, 0x28, 0x06, 0x00, 0x10, 0xFE, 0x0D, 0x20, 0xF9, 0x18, 0xFE});
    request(kPause);
    loop->iterate();
    request(kConsole, 0, 0, "runto 8009");
    loop->iterate();
    ASSERT_FALSE(paused());
    ASSERT_EQ(published_breakpoints().size(), 1u);
    ASSERT_TRUE(until_paused());
    EXPECT_EQ(m().pc(), 0x8009);
    EXPECT_TRUE(published_breakpoints().empty());
    EXPECT_EQ(with([](SharedState& s) { return s.debug_registers.pc; }), 0x8009);
}

}  // namespace
