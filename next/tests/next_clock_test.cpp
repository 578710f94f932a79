// The Next's clock through the Machine operations, on small programs in RAM: the turbo multiplier and the beam,
// single steps, PC breakpoints and watches in a resumable frame, the line, frame and CTC interrupts with the IM2
// acknowledge, the 28 MHz memory wait, contention, the frame end after a stopped step, and long stalls.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "next/next_machine.h"

namespace {

using Code = std::vector<uint8_t>;

constexpr uint16_t kOrg = 0x8000;

// Out of configuration mode (NextReg 0x03 = 0x03 keeps the 128K timing), code at kOrg and the PC on it.
std::unique_ptr<SpectrumNextMachine> next_running(const Code& code, uint8_t nr03 = 0x03) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().nextreg_write(0x03, nr03);
    m->write_memory(kOrg, code);
    m->set_register(0, kOrg);
    return m;
}

uint32_t beam_pos(const Ula& u) { return u.vc * (u.timing.hc_max + 1u) + u.hc; }
uint16_t reg_a(SpectrumNextMachine& m) { return m.registers().af >> 8; }
uint8_t peek(SpectrumNextMachine& m, uint16_t a) { return m.read_memory(a, 1)[0]; }

// Runs frames until the PC reaches pc, through a PC breakpoint removed again; false when it never does.
bool run_to(SpectrumNextMachine& m, uint16_t pc, int frames = 3) {
    const uint16_t id = m.add_breakpoint(kBreakPc, pc);
    m.set_breakpoints_enabled(true);
    bool hit = false;
    for (int i = 0; i < frames && !hit; ++i) {
        m.run_frame();
        hit = m.take_breakpoint_hit().kind == kBreakPc;
    }
    m.remove_breakpoint(id);
    return hit;
}

// Steps enough for two frames of the 128K timing with NOPs (8 pixel clocks each).
constexpr int kTwoFramesOfNops = 2 * 456 * 311 / 8 + 16;

// IM 2 with I = 0x90: the handler counts its calls at 0xB000; its RETI is at 0xA005.
const Code kHandler = {0x21, 0x00, 0xB0, 0x34, 0xFB, 0xED, 0x4D};  // LD HL,0xB000; INC (HL); EI; RETI
constexpr uint16_t kHandlerAt = 0xA000;
constexpr uint16_t kHandlerReti = 0xA005;

struct TurboCase {
    uint8_t nr07;
    uint8_t max_speed;
    Code code;
    uint32_t clocks;  // pixel clocks the beam moves
    uint32_t acc;     // CPU T-states left in turbo_acc
    const char* what;
};

class NextTurbo : public testing::TestWithParam<TurboCase> {};

TEST_P(NextTurbo, BeamMovesByCpuTStatesOverTheMultiplier) {
    const TurboCase& c = GetParam();
    auto m = next_running(c.code);
    NextHardware& hw = m->hardware();
    m->set_max_speed(c.max_speed);
    hw.nextreg_write(0x07, c.nr07);  // after the cap: the cap then applies at run time
    m->set_mem_wait(false);
    const uint32_t before = beam_pos(hw.bus.ula);
    ASSERT_TRUE(run_to(*m, static_cast<uint16_t>(kOrg + c.code.size()))) << c.what;
    EXPECT_EQ(beam_pos(hw.bus.ula) - before, c.clocks) << c.what;
    EXPECT_EQ(hw.frame_state.turbo_acc, c.acc) << c.what;
    EXPECT_EQ(hw.frame_state.frame_pos, c.clocks / 2) << c.what;
}

const Code kLdBc = {0x01, 0x34, 0x12};  // LD BC,0x1234: 10 T
const Code kAddHl = {0x09};             // ADD HL,BC: 11 T

INSTANTIATE_TEST_SUITE_P(
    Speeds, NextTurbo,
    testing::Values(TurboCase{3, 1, kLdBc, 10, 0, "7 MHz cap: 10 T are 5 T at 3.5 MHz"},
                    TurboCase{3, 1, kAddHl, 10, 1, "7 MHz cap: 11 T leave one over"},
                    TurboCase{3, 1, {0x09, 0x09}, 22, 0, "the remainder carries into the next instruction"},
                    TurboCase{3, 3, kAddHl, 2, 3, "28 MHz"}, TurboCase{2, 3, kAddHl, 4, 3, "14 MHz"},
                    TurboCase{0, 3, kAddHl, 22, 0, "3.5 MHz"}));

TEST(NextTurboCap, SetMaxSpeedLowersNextReg07) {
    auto m = next_running({});
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x07, 0x03);
    m->set_max_speed(1);
    EXPECT_EQ(hw.bus.next_regs.regs[0x07] & 3, 1);
    m->set_max_speed(3);
    EXPECT_EQ(hw.bus.next_regs.regs[0x07] & 3, 1) << "raising the cap leaves the register";
}

TEST(NextStep, MovesTheBeamByEveryTStateAndLeavesTheFrameClock) {
    auto m = next_running({0x09, 0x01, 0x34, 0x12});  // ADD HL,BC; LD BC,0x1234
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x07, 3);
    m->set_mem_wait(false);
    ASSERT_TRUE(run_to(*m, kOrg + 1));
    ASSERT_EQ(hw.frame_state.frame_pos, 1u);
    ASSERT_EQ(hw.frame_state.turbo_acc, 3u);
    const uint32_t pos = beam_pos(hw.bus.ula);
    const uint32_t bus_ts = hw.bus.frame_ts;
    EXPECT_EQ(m->step_instruction(), 10u);
    EXPECT_EQ(beam_pos(hw.bus.ula) - pos, 20u) << "two pixel clocks per CPU T-state, whatever the speed";
    EXPECT_EQ(hw.frame_state.frame_pos, 1u);
    EXPECT_EQ(hw.frame_state.turbo_acc, 3u);
    EXPECT_EQ(hw.bus.frame_ts, bus_ts);
    EXPECT_EQ(m->pc(), kOrg + 4);
}

// NOP NOP NOP at 0x4120, LD A,0x55 at 0x4123, JR $ at 0x4125, in whatever page slot 2 holds.
const Code kSlot2Code = {0x00, 0x00, 0x00, 0x3E, 0x55, 0x18, 0xFE};

struct PcBreakCase {
    uint16_t kind;  // high byte: the page of a kind-1 record
    uint16_t address;
    uint8_t slot2_page;
    bool fires;
    const char* what;
};

class NextPcBreakpoint : public testing::TestWithParam<PcBreakCase> {};

TEST_P(NextPcBreakpoint, StopsBeforeTheInstructionAndResumesPastIt) {
    const PcBreakCase& c = GetParam();
    auto m = next_running({});
    NextHardware& hw = m->hardware();
    ASSERT_TRUE(m->set_mmu_slot(2, c.slot2_page));
    m->write_memory(0x4120, kSlot2Code);
    m->set_register(0, 0x4120);
    const uint16_t id = m->add_breakpoint(c.kind, c.address);
    m->set_breakpoints_enabled(true);
    const uint32_t frames = m->frame_counter();
    m->run_frame();
    const BreakpointHit hit = m->take_breakpoint_hit();
    if (!c.fires) {
        EXPECT_EQ(hit.kind, kNoHit) << c.what;
        EXPECT_EQ(m->pc(), 0x4125) << c.what;
        EXPECT_EQ(m->frame_counter(), frames + 1) << c.what;
        return;
    }
    const BreakpointHit want{static_cast<uint8_t>(c.kind), static_cast<uint8_t>(c.kind >> 8), c.address, id};
    EXPECT_EQ(hit.packed(), want.packed()) << c.what;
    EXPECT_EQ(m->pc(), 0x4123) << c.what;
    EXPECT_NE(reg_a(*m), 0x55) << c.what;
    EXPECT_EQ(m->frame_counter(), frames) << c.what;
    EXPECT_TRUE(hw.frame_state.frame_in_progress) << c.what;

    m->run_frame();
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit) << c.what;
    EXPECT_EQ(reg_a(*m), 0x55) << c.what;
    EXPECT_EQ(m->pc(), 0x4125) << c.what;
    EXPECT_EQ(m->frame_counter(), frames + 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Kinds, NextPcBreakpoint,
                         testing::Values(PcBreakCase{0x0A01, 0x0123, 10, true, "kind 1: page 10, offset 0x123"},
                                         PcBreakCase{0x0A01, 0x0123, 11, false, "kind 1: another page in the slot"},
                                         PcBreakCase{0x0B01, 0x0123, 11, true, "kind 1: that other page"},
                                         PcBreakCase{0x0A01, 0x4123, 10, false, "kind 1: an address above 0x1FFF"},
                                         PcBreakCase{0x0000, 0x4123, 11, true,
                                                     "kind 0: the address whatever the page"}));

TEST(NextPcBreakpointResume, SettingThePcChecksItAgain) {
    auto m = next_running({});
    m->write_memory(0x4120, kSlot2Code);
    m->set_register(0, 0x4120);
    m->add_breakpoint(kBreakPc, 0x4123);
    m->set_breakpoints_enabled(true);
    m->run_frame();
    ASSERT_EQ(m->take_breakpoint_hit().kind, kBreakPc);
    m->set_register(0, 0x4123);
    m->run_frame();
    EXPECT_EQ(m->take_breakpoint_hit().kind, kBreakPc) << "the skip past the breakpoint went with the old PC";
    EXPECT_EQ(m->pc(), 0x4123);
    EXPECT_NE(reg_a(*m), 0x55);
}

TEST(NextWatch, StopsAfterTheWriteAndTheNextCallFinishesTheFrame) {
    auto m = next_running({0x3E, 0x77, 0x32, 0x00, 0x90, 0x18, 0xFE});  // LD A,0x77; LD (0x9000),A; JR $
    NextHardware& hw = m->hardware();
    const uint16_t id = m->add_breakpoint(kBreakMemWrite, 0x9000);
    m->set_breakpoints_enabled(true);
    const uint32_t frames = m->frame_counter();
    const uint64_t cycles = hw.frame.cycle_count;
    m->run_frame();
    const BreakpointHit hit = m->take_breakpoint_hit();
    EXPECT_EQ(hit.packed(), (BreakpointHit{kBreakMemWrite, 0, 0x9000, id}.packed()));
    EXPECT_EQ(peek(*m, 0x9000), 0x77) << "the watched instruction completes";
    EXPECT_EQ(m->pc(), 0x8005);
    EXPECT_EQ(m->frame_counter(), frames);
    EXPECT_TRUE(hw.frame_state.frame_in_progress);
    EXPECT_EQ(hw.frame_state.frame_pos, 20u);

    m->run_frame();
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit);
    EXPECT_EQ(m->frame_counter(), frames + 1);
    EXPECT_FALSE(hw.frame_state.frame_in_progress);
    EXPECT_EQ(hw.frame_state.frame_pos, hw.frame.cycle_count - cycles) << "the second call went on with the same frame";
    m->run_frame();
    EXPECT_EQ(m->frame_counter(), frames + 2);
}

struct LineCase {
    uint16_t value;  // NextReg 0x22 bit 0 and 0x23
    int target;      // display line, -1 for never
};

class NextLineInterrupt : public testing::TestWithParam<LineCase> {};

TEST_P(NextLineInterrupt, PulsesAtTheFirstBoundaryPastTheLinesPaper) {
    const LineCase& c = GetParam();
    auto m = next_running({});  // RAM and the ROM area are zero: NOPs all the way round
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x22, static_cast<uint8_t>(0x06 | c.value >> 8));  // line interrupt on, frame one held off
    hw.nextreg_write(0x23, static_cast<uint8_t>(c.value));
    const Ula& u = hw.bus.ula;
    const uint32_t lines = u.timing.vc_max + 1u;
    const uint16_t onset = u.timing.min_hactive + 243;
    for (int i = 0; i < kTwoFramesOfNops; ++i) {
        const int display = static_cast<int>((u.vc + lines - 64) % lines);
        const bool due = display == c.target && u.hc >= onset;
        m->step_instruction();
        ASSERT_EQ(m->cpu().int_active, due) << "value " << c.value << " at line " << display << " hc " << u.hc;
        if (!due) continue;
        EXPECT_EQ(hw.frame_state.int_hold, 28u) << "a 32-T-state pulse, one NOP gone";
        m->step_instruction();
        EXPECT_EQ(hw.frame_state.int_hold, 24u) << "the line still matches but the pulse does not start again";
        return;
    }
    EXPECT_EQ(c.target, -1) << "value " << c.value << " never raised the line";
}

INSTANTIATE_TEST_SUITE_P(Values, NextLineInterrupt,
                         testing::Values(LineCase{0, 310}, LineCase{1, 0}, LineCase{100, 99}, LineCase{311, 310},
                                         LineCase{312, -1}, LineCase{511, -1}));

struct FramePulseCase {
    uint8_t nr22;
    bool pulse;
};

class NextFrameInterrupt : public testing::TestWithParam<FramePulseCase> {};

TEST_P(NextFrameInterrupt, PulsesOnceTheBeamPassesItsPosition) {
    auto m = next_running({});
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x22, GetParam().nr22);
    const Ula& u = hw.bus.ula;
    const uint32_t at = u.timing.int_vc * (u.timing.hc_max + 1u) + u.timing.int_hc;
    uint32_t prev = beam_pos(u);
    for (int i = 0; i < kTwoFramesOfNops; ++i) {
        const uint32_t pos = beam_pos(u);
        m->step_instruction();
        if (m->cpu().int_active) {
            ASSERT_TRUE(GetParam().pulse) << "port 0xFF bit 6 holds the frame interrupt off";
            EXPECT_TRUE(prev < at && at <= pos) << "raised at " << pos << " after " << prev;
            EXPECT_EQ(hw.frame_state.int_hold, 28u);
            return;
        }
        prev = pos;
    }
    EXPECT_FALSE(GetParam().pulse) << "no frame interrupt in two frames";
    EXPECT_EQ(hw.frame_state.int_hold, 0u);
}

INSTANTIATE_TEST_SUITE_P(PortFf, NextFrameInterrupt,
                         testing::Values(FramePulseCase{0x00, true}, FramePulseCase{0x04, false}));

struct CtcHoldCase {
    bool ch1_enabled;
    bool ch0_in_service;
    bool held;
    const char* what;
};

class NextCtcLevel : public testing::TestWithParam<CtcHoldCase> {};

TEST_P(NextCtcLevel, HoldsTheLineWithTheFrameInterruptOff) {
    const CtcHoldCase& c = GetParam();
    auto m = next_running({});
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x22, 0x04);
    Ctc& ctc = hw.bus.ctc;
    ctc.ch[1].control = c.ch1_enabled ? 0x80 : 0x00;
    ctc.ch[1].int_pending = true;
    ctc.ch[0].int_in_service = c.ch0_in_service;
    for (int i = 0; i < 3; ++i) {
        m->step_instruction();
        EXPECT_EQ(m->cpu().int_active, c.held) << c.what;
    }
    EXPECT_EQ(hw.frame_state.int_hold, 0u) << "a level, not a pulse";
}

INSTANTIATE_TEST_SUITE_P(Requests, NextCtcLevel,
                         testing::Values(CtcHoldCase{true, false, true, "pending and enabled"},
                                         CtcHoldCase{false, false, false, "enable bit clear"},
                                         CtcHoldCase{true, true, false, "a channel above it in service"}));

// EI; HALT in IM 2 with the acknowledge byte 0xFF (NextReg 0xC0 bit 0 clear): the vector at 0x90FF.
const Code kHaltLoop = {
    0x31, 0x00, 0xC0,        // LD SP,0xC000
    0x3E, 0x90, 0xED, 0x47,  // LD A,0x90; LD I,A
    0xED, 0x5E,              // IM 2
    0xFB, 0x76,              // EI; HALT
    0x18, 0xFD,              // JR to the HALT
};

std::unique_ptr<SpectrumNextMachine> halt_loop() {
    auto m = next_running(kHaltLoop);
    m->write_memory(kHandlerAt, kHandler);
    m->write_memory(0x90FF, Code{0x00, 0xA0});
    return m;
}

TEST(NextHaltInterrupt, WakesAHaltOncePerFrame) {
    auto m = halt_loop();
    for (int i = 0; i < 5; ++i) m->run_frame();
    EXPECT_EQ(peek(*m, 0xB000), 5);
    EXPECT_TRUE(m->halted());
    EXPECT_FALSE(m->in_interrupt());

    m->set_iff(false, false);
    EXPECT_EQ(m->registers().iff, 0);
    for (int i = 0; i < 2; ++i) m->run_frame();
    EXPECT_EQ(peek(*m, 0xB000), 5) << "masked";
    EXPECT_TRUE(m->halted());

    m->set_iff(true, true);
    EXPECT_EQ(m->registers().iff, 3);
    m->run_frame();
    EXPECT_EQ(peek(*m, 0xB000), 6);
}

// The Pentagon raises its frame interrupt 9 pixel clocks before the frame wraps, so a long instruction often
// carries the beam over both; each such step still raises it.
TEST(NextFrameInterrupt, PentagonRaisesItOnceAFrameAcrossTheWrap) {
    const Code loop = {
        0x31, 0x00, 0xC0,        // LD SP,0xC000
        0x3E, 0x90, 0xED, 0x47,  // LD A,0x90; LD I,A
        0xED, 0x5E, 0xFB,        // IM 2; EI
        0xE3, 0xE3, 0x18, 0xFC,  // EX (SP),HL twice (19 T-states each); JR back
    };
    auto m = next_running(loop, 0xC3);
    ASSERT_EQ(m->hardware().bus.ula.timing.int_vc, 319);
    m->write_memory(kHandlerAt, kHandler);
    m->write_memory(0x90FF, Code{0x00, 0xA0});
    // Raised at the very end of each frame, an interrupt is taken as the next frame begins.
    for (int i = 0; i < 12; ++i) {
        m->run_frame();
        EXPECT_EQ(peek(*m, 0xB000), i) << "after frame " << i;
    }
}

TEST(NextHaltInterrupt, InInterruptUntilTheHandlerReturns) {
    auto m = halt_loop();
    ASSERT_TRUE(run_to(*m, kHandlerReti));
    EXPECT_TRUE(m->in_interrupt());
    EXPECT_EQ(m->registers().sp, 0xBFFE);
    m->run_frame();
    EXPECT_FALSE(m->in_interrupt());
    EXPECT_EQ(m->registers().sp, 0xC000);
}

// IM 2 with I = 0x90, the frame interrupt held off and CTC channel 0 interrupting every 6,400 T-states; its
// acknowledge byte (vector base 0xA0, code 3) is 0xA6, whose table entry leads to the handler.
const Code kCtcTimer = {
    0x31, 0x00, 0xC0,        // LD SP,0xC000
    0xED, 0x91, 0x22, 0x04,  // NEXTREG 0x22,0x04: no frame interrupt
    0x3E, 0x90, 0xED, 0x47,  // LD A,0x90; LD I,A
    0xED, 0x5E,              // IM 2
    0xED, 0x91, 0xC0, 0xA1,  // NEXTREG 0xC0,0xA1: IM2 vectors from base 0xA0
    0x01, 0x3B, 0x18,        // LD BC,0x183B: channel 0
    0x3E, 0xA5, 0xED, 0x79,  // interrupt on, prescaler 256, time constant follows
    0x3E, 0xC8, 0xED, 0x79,  // time constant 200
    0xFB, 0x18, 0xFE,        // EI; JR $
};

class NextCtcVector : public testing::TestWithParam<bool> {};

TEST_P(NextCtcVector, AcknowledgeServesTheChannelAndRetiEndsIt) {
    auto m = next_running(kCtcTimer);
    NextHardware& hw = m->hardware();
    m->write_memory(kHandlerAt, kHandler);
    m->write_memory(0x90A6, Code{0x00, 0xA0});
    m->set_im2_daisy(GetParam());
    m->set_hook_mask(0x40, std::nullopt);
    const Ctc::Channel& ch = hw.bus.ctc.ch[0];

    m->run_frame();  // stops on the acknowledge's event
    auto events = m->take_debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 6);
    EXPECT_EQ(events[0].fields[0], 1u) << "the CTC's source code";
    EXPECT_EQ(events[0].fields[1], 0xA6u);
    EXPECT_EQ(m->pc(), kHandlerAt);
    EXPECT_FALSE(ch.int_pending);
    EXPECT_TRUE(ch.int_in_service);

    ASSERT_TRUE(run_to(*m, kHandlerReti, 1));
    EXPECT_TRUE(ch.int_in_service);
    EXPECT_EQ(peek(*m, 0xB000), 1);

    m->run_frame();  // stops on the RETI's event
    events = m->take_debug_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, 7);
    EXPECT_FALSE(ch.int_in_service);
    EXPECT_EQ(m->pc(), kOrg + kCtcTimer.size() - 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, NextCtcVector, testing::Bool(),
                         [](const auto& info) { return info.param ? "DaisyChain" : "AdHoc"; });

struct AckCase {
    bool daisy;
    uint8_t c0;
    bool im2_mode;
    int ctc_channel;  // pending and enabled, or -1
    int peripheral;   // in state Req in the chain, or -1
    bool line;        // the beam at the line interrupt's place
    uint8_t byte;
    int served;  // the CTC channel put in service, or -1
    const char* what;
};

class NextAcknowledge : public testing::TestWithParam<AckCase> {};

TEST_P(NextAcknowledge, GivesTheVectorOfTheFirstRequest) {
    const AckCase& c = GetParam();
    auto m = next_running({});
    NextHardware& hw = m->hardware();
    m->set_im2_daisy(c.daisy);
    hw.nextreg_write(0xC0, c.c0);
    hw.bus.im2_mode = c.im2_mode;
    hw.interrupts.cur_im = 2;
    if (c.ctc_channel >= 0) {
        hw.bus.ctc.ch[c.ctc_channel].control = 0x80;
        hw.bus.ctc.ch[c.ctc_channel].int_pending = true;
    }
    if (c.peripheral >= 0) hw.bus.im2.periph[c.peripheral].state = Im2State::Req;
    if (c.line) {
        hw.nextreg_write(0x22, 0x02);
        hw.nextreg_write(0x23, 0x00);  // the last display line, 310, which is vc 63 at the 128K timing
        hw.bus.ula.vc = 63;
        hw.bus.ula.hc = 400;
    }
    EXPECT_EQ(hw.int_data(false), c.byte) << c.what;
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(hw.bus.ctc.ch[n].int_in_service, n == c.served) << c.what << ", channel " << n;
        EXPECT_EQ(hw.bus.ctc.ch[n].int_pending, n == c.ctc_channel && n != c.served) << c.what << ", channel " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, NextAcknowledge,
    testing::Values(AckCase{false, 0xA1, true, 0, -1, false, 0xA6, 0, "ad hoc: CTC channel 0"},
                    AckCase{false, 0xA1, true, 2, -1, false, 0xAA, 2, "ad hoc: CTC channel 2"},
                    AckCase{false, 0xA1, true, -1, -1, true, 0xA0, -1, "ad hoc: the line interrupt"},
                    AckCase{false, 0xA1, true, -1, -1, false, 0xB6, -1, "ad hoc: otherwise the ULA"},
                    AckCase{true, 0xA1, true, -1, 0, false, 0xA0, -1, "chain: the line peripheral"},
                    AckCase{true, 0xA1, true, 2, 11, false, 0xB6, -1, "chain: its request before the CTC walk"},
                    AckCase{true, 0xE1, true, 1, -1, false, 0xE8, 1, "chain idle: the CTC walk"},
                    AckCase{true, 0xA1, false, 0, -1, false, 0xFF, 0, "im2_mode clear"},
                    AckCase{false, 0xA0, false, 0, -1, false, 0xFF, 0, "NextReg 0xC0 bit 0 clear"}));

struct SramCase {
    bool boot_rom;
    uint16_t org;
    uint8_t nr07;
    bool mem_wait;
    Code code;  // below 0x4000 the area already holds NOPs
    uint32_t core_ts;
    uint32_t total;
    const char* what;
};

class NextSramWait : public testing::TestWithParam<SramCase> {};

TEST_P(NextSramWait, AddsToTheInstructionNotToTheCore) {
    const SramCase& c = GetParam();
    auto m = c.boot_rom ? std::make_unique<SpectrumNextMachine>(std::vector<uint8_t>(kBootRomSize, 0x00))
                        : std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    if (!c.boot_rom) hw.nextreg_write(0x03, 0x03);  // which would end the boot ROM
    ASSERT_EQ(hw.bus.bootrom_active, c.boot_rom);
    hw.nextreg_write(0x07, c.nr07);
    m->set_mem_wait(c.mem_wait);
    if (c.org >= 0x4000) m->write_memory(c.org, c.code);
    m->set_register(0, c.org);
    const uint32_t ts = m->cpu().frame_ts;
    const uint64_t cycles = hw.frame.cycle_count;
    ASSERT_TRUE(run_to(*m, static_cast<uint16_t>(c.org + c.code.size()))) << c.what;
    EXPECT_EQ(m->cpu().frame_ts - ts, c.core_ts) << c.what;
    EXPECT_EQ(hw.frame.cycle_count - cycles, c.total) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextSramWait,
    testing::Values(SramCase{false, 0x8000, 3, true, {0x00}, 4, 5, "an SRAM fetch at 28 MHz"},
                    SramCase{false, 0x8000, 3, false, {0x00}, 4, 4, "switched off"},
                    SramCase{false, 0x8000, 2, true, {0x00}, 4, 4, "14 MHz"},
                    SramCase{false, 0x8000, 3, true, kLdBc, 10, 13, "every memory cycle"},
                    SramCase{true, 0x0000, 3, true, {0x00}, 4, 4, "the boot ROM"},
                    SramCase{true, 0x8000, 3, true, {0x00}, 4, 5, "SRAM while the boot ROM is on"},
                    SramCase{false, 0x0000, 3, true, {0x00}, 4, 5, "the ROM area once the boot ROM is off"}));

struct ContentionCase {
    uint8_t nr07;
    uint16_t addr;
    BusCycle kind;
    uint32_t line;
    uint32_t x;  // T-state in the line
    uint32_t wait;
    const char* what;
};

class NextContention : public testing::TestWithParam<ContentionCase> {};

TEST_P(NextContention, Waits48KStyle) {
    const ContentionCase& c = GetParam();
    auto m = next_running({}, 0x91);  // 48K timing, 50 Hz: 224 T-states a line
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x07, c.nr07);
    ASSERT_EQ(hw.bus.ula.timing.active_start_in_line, 60u);
    const uint32_t ts = c.line * 224 + hw.bus.ula.timing.active_start_in_line + c.x;
    EXPECT_EQ(hw.wait(c.addr, static_cast<uint8_t>(c.kind), ts), c.wait) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextContention,
    testing::Values(ContentionCase{0, 0x4000, BusCycle::Memory, 64, 0, 6, "first paper line, first T-state"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 64, 1, 5, "one later"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 64, 6, 0, "the pattern's free T-states"},
                    ContentionCase{0, 0x7FFF, BusCycle::OpcodeFetch, 255, 8, 6, "last paper line, next group"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 64, 128, 0, "past the paper"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 63, 0, 0, "above the paper"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 256, 0, 0, "below the paper"},
                    ContentionCase{0, 0x4000, BusCycle::Memory, 64 + 312, 0, 6, "the next frame's T-states"},
                    ContentionCase{0, 0x8000, BusCycle::Memory, 64, 0, 0, "page 4 is not contended"},
                    ContentionCase{0, 0x40FE, BusCycle::Io, 64, 0, 6, "an even port"},
                    ContentionCase{0, 0x00FF, BusCycle::Io, 64, 0, 0, "an odd port"},
                    ContentionCase{0, 0x40FD, BusCycle::Io, 64, 0, 6, "an odd port at 0x4000 with bit 1 clear"},
                    ContentionCase{0, 0x4000, BusCycle::Internal, 64, 0, 0, "an internal cycle"},
                    ContentionCase{1, 0x4000, BusCycle::Memory, 64, 0, 0, "7 MHz"},
                    ContentionCase{3, 0x4000, BusCycle::Memory, 64, 0, 0, "28 MHz"}));

// Action 3 steps NextReg 0x07 by itself; the contention it switches must follow at once, even with the speed
// capped, where the CPU's own speed never changes and no later step would bring the waits up to date.
class NextContentionAfterAction : public testing::TestWithParam<uint8_t> {};  // the speed cap

TEST_P(NextContentionAfterAction, FollowsEachSpeedStep) {
    auto m = next_running({}, 0x91);
    NextHardware& hw = m->hardware();
    hw.set_max_speed(GetParam());
    hw.nextreg_write(0x06, hw.bus.next_regs.regs[0x06] | 0x80);
    const uint32_t ts = 64 * 224 + hw.bus.ula.timing.active_start_in_line;
    const uint8_t memory = static_cast<uint8_t>(BusCycle::Memory);
    ASSERT_EQ(hw.wait(0x4000, memory, ts), 6u);
    for (uint8_t want : {1, 2, 3, 0}) {
        m->machine_action(3);
        ASSERT_EQ(hw.bus.next_regs.regs[0x07] & 3, want);
        EXPECT_EQ(hw.wait(0x4000, memory, ts), want ? 0u : 6u) << "NextReg 0x07 speed " << int{want};
    }
}

INSTANTIATE_TEST_SUITE_P(Caps, NextContentionAfterAction, testing::Values(uint8_t{0}, uint8_t{3}));

// Switching to 60 Hz below the shorter frame's last line: the next line the beam enters is line 0 of a new frame.
struct ShorterFrameCase {
    uint16_t vc;     // where the beam stood when the frame was made shorter
    uint32_t lines;  // line ends the advance passes
    uint16_t want_vc;
    uint32_t frames;  // frames completed
};

class NextShorterFrame : public testing::TestWithParam<ShorterFrameCase> {};

TEST_P(NextShorterFrame, BeamWrapsToLineZero) {
    const ShorterFrameCase& c = GetParam();
    auto m = next_running({}, 0x91);  // 48K timing: 312 lines, 264 at 60 Hz
    NextHardware& hw = m->hardware();
    Ula& u = hw.bus.ula;
    u.vc = c.vc;
    u.hc = 5;
    m->machine_action(2);
    ASSERT_EQ(u.timing.vc_max, 263);
    const uint32_t frame = u.frame;
    u.advance_clocks(uint64_t{c.lines} * (u.timing.hc_max + 1u));
    EXPECT_EQ(u.vc, c.want_vc) << "from line " << c.vc << ", " << c.lines << " lines on";
    EXPECT_EQ(u.hc, 5);
    EXPECT_EQ(u.frame - frame, c.frames) << "from line " << c.vc << ", " << c.lines << " lines on";
    EXPECT_EQ(u.frame_complete, c.frames != 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextShorterFrame,
                         testing::Values(ShorterFrameCase{300, 1, 0, 1}, ShorterFrameCase{300, 4, 3, 1},
                                         ShorterFrameCase{263, 4, 3, 1}, ShorterFrameCase{300, 1 + 2 * 264 + 7, 7, 3},
                                         ShorterFrameCase{100, 4, 104, 0}, ShorterFrameCase{311, 264, 263, 1}));

struct FrameEndCase {
    Code code;  // the frame's last instruction, then JR $
    HookMask hooks;
    bool watch;
    const char* what;
};

class NextFrameEnd : public testing::TestWithParam<FrameEndCase> {};

TEST_P(NextFrameEnd, StoppedLastStepLeavesOnlyTheEndForTheNextCall) {
    const FrameEndCase& c = GetParam();
    auto m = next_running(c.code);
    NextHardware& hw = m->hardware();
    m->set_hook_mask(c.hooks, std::nullopt);
    if (c.watch) {
        m->add_breakpoint(kBreakMemWrite, 0x9000);
        m->set_breakpoints_enabled(true);
    }
    Ula& u = hw.bus.ula;
    u.vc = u.timing.vc_max;
    u.hc = u.timing.hc_max - 3;  // the first instruction wraps the beam
    const uint32_t frames = m->frame_counter();

    m->run_frame();
    EXPECT_EQ(m->frame_counter(), frames + 1) << c.what;
    EXPECT_TRUE(hw.frame_state.frame_in_progress) << c.what;
    EXPECT_NE(m->cpu().frame_ts, 0u) << c.what;
    EXPECT_EQ(m->take_debug_events().size(), c.hooks ? 1u : 0u) << c.what;
    EXPECT_EQ(m->take_breakpoint_hit().kind, c.watch ? kBreakMemWrite : kNoHit) << c.what;

    const uint64_t cycles = hw.frame.cycle_count;
    m->run_frame();
    EXPECT_EQ(hw.frame.cycle_count, cycles) << c.what << ": the frame end alone, no instruction";
    EXPECT_FALSE(hw.frame_state.frame_in_progress) << c.what;
    EXPECT_EQ(m->cpu().frame_ts, 0u) << c.what;
    EXPECT_EQ(m->frame_counter(), frames + 1) << c.what;

    m->run_frame();
    EXPECT_EQ(m->frame_counter(), frames + 2) << c.what;
    EXPECT_FALSE(hw.frame_state.frame_in_progress) << c.what;
    EXPECT_EQ(hw.frame.cycle_count - cycles, hw.frame_state.frame_pos)
        << c.what << ": one frame, counted from its start";
    EXPECT_NEAR(hw.frame_state.frame_pos, hw.tstates_per_frame(), 32) << c.what;
}

// A state saved while the frame's end is still due runs on, once loaded, as the machine it came from.
TEST_P(NextFrameEnd, AStateSavedBeforeTheEndRunsOnAsTheMachineItCameFrom) {
    const FrameEndCase& c = GetParam();
    auto m = next_running(c.code);
    NextHardware& hw = m->hardware();
    m->set_hook_mask(c.hooks, std::nullopt);
    if (c.watch) {
        m->add_breakpoint(kBreakMemWrite, 0x9000);
        m->set_breakpoints_enabled(true);
    }
    Ula& u = hw.bus.ula;
    u.vc = u.timing.vc_max;
    u.hc = u.timing.hc_max - 3;
    m->run_frame();
    ASSERT_TRUE(hw.frame_state.frame_in_progress) << c.what;
    m->take_debug_events();
    m->take_breakpoint_hit();
    m->set_hook_mask(0, std::nullopt);
    m->set_breakpoints_enabled(false);
    auto loaded = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(loaded->load_state(m->save_state(false))) << c.what;
    for (int frame = 0; frame < 3; ++frame) {
        m->run_frame();
        loaded->run_frame();
        EXPECT_EQ(loaded->frame_counter(), m->frame_counter()) << c.what << ", frame " << frame;
        EXPECT_TRUE(loaded->save_state(false) == m->save_state(false)) << c.what << ", frame " << frame;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, NextFrameEnd,
    testing::Values(FrameEndCase{{0xED, 0x91, 0x7F, 0x55, 0x18, 0xFE}, 0x01, false, "a NEXTREG write's event"},
                    FrameEndCase{{0x32, 0x00, 0x90, 0x18, 0xFE}, 0, true, "a watched write"}));

struct StallCase {
    uint8_t nr07;
    uint32_t stall;  // CPU T-states
};

class NextStall : public testing::TestWithParam<StallCase> {};

TEST_P(NextStall, MovesTheBeamInOneGo) {
    const StallCase& c = GetParam();
    auto m = next_running({0x00, 0x18, 0xFE});  // NOP; JR $
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x07, c.nr07);
    m->set_mem_wait(false);
    const Ula& u = hw.bus.ula;
    const uint64_t line = u.timing.hc_max + 1u;
    const uint64_t frame = line * (u.timing.vc_max + 1u);
    const uint64_t start = beam_pos(u);
    const uint32_t frames = u.frame;
    const uint64_t cycles = hw.frame.cycle_count;
    hw.dma.stall = c.stall;
    m->run_frame();  // the stalled NOP completes the frame
    const unsigned shift = c.nr07 & 3;
    const uint64_t total = c.stall + 4ull;
    const uint64_t end = start + 2 * (total >> shift);
    EXPECT_EQ(u.frame, frames + end / frame);
    EXPECT_EQ(u.vc, end % frame / line);
    EXPECT_EQ(u.hc, end % line);
    EXPECT_EQ(hw.frame_state.turbo_acc, total & ((1u << shift) - 1));
    EXPECT_EQ(hw.dma.stall, 0u);
    EXPECT_EQ(hw.frame.cycle_count - cycles, total);
    EXPECT_EQ(m->pc(), kOrg + 1) << "only the NOP ran";
}

INSTANTIATE_TEST_SUITE_P(Stalls, NextStall, testing::Values(StallCase{0, 66'800'000}, StallCase{3, 66'800'003}));

// A Z80N program: NEXTREG pages RAM page 32 into slot 7 and the CTC interrupt in IM 2 leaves a mark there.
TEST(NextProgram, PagesThroughNextRegAndTakesACtcInterrupt) {
    const Code code = {
        0x31, 0x00, 0xC0,              // LD SP,0xC000
        0xED, 0x91, 0x22, 0x04,        // NEXTREG 0x22,0x04: no frame interrupt
        0xED, 0x91, 0x57, 0x20,        // NEXTREG 0x57,0x20: page 32 at 0xE000
        0x3E, 0x5A, 0x32, 0x00, 0xE0,  // LD A,0x5A; LD (0xE000),A
        0x3E, 0x90, 0xED, 0x47,        // LD A,0x90; LD I,A
        0xED, 0x5E,                    // IM 2
        0x3E, 0xA1, 0xED, 0x92, 0xC0,  // LD A,0xA1; NEXTREG 0xC0,A
        0x01, 0x3B, 0x18,              // LD BC,0x183B
        0x3E, 0x85, 0xED, 0x79,        // channel 0: interrupt on, prescaler 16, time constant follows
        0x3E, 0x01, 0xED, 0x79,        // time constant 1
        0xFB, 0x18, 0xFE,              // EI; JR $
    };
    const Code handler = {
        0x3E, 0x03, 0xED, 0x79,  // LD A,0x03; OUT (C),A: the channel stops, its interrupt off
        0x21, 0x01, 0xE0, 0x34,  // LD HL,0xE001; INC (HL)
        0xFB, 0xED, 0x4D,        // EI; RETI
    };
    auto m = next_running(code);
    m->write_memory(kHandlerAt, handler);
    m->write_memory(0x90A6, Code{0x00, 0xA0});
    for (int i = 0; i < 2; ++i) m->run_frame();

    const auto& ram = m->bus().memory.ram;
    const uint32_t page32 = kNextRamBase + 32 * kNextPageSize;
    EXPECT_EQ(ram[page32], 0x5A);
    EXPECT_EQ(ram[page32 + 1], 1) << "the handler ran once";
    EXPECT_EQ(ram[kNextRamBase + 1 * kNextPageSize], 0) << "slot 7's old page untouched";
    EXPECT_EQ(m->bus().memory.mmu[7], 32);
    EXPECT_EQ(m->hardware().read_nextreg(0x57), 32);
    const Ctc::Channel& ch = m->bus().ctc.ch[0];
    EXPECT_FALSE(ch.running);
    EXPECT_FALSE(ch.int_in_service);
    EXPECT_EQ(m->pc(), kOrg + code.size() - 2);
}

}  // namespace
