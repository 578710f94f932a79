// Steps, HALT, maskable interrupts, NMI and the returns from them, checked callback by callback.
#include <gtest/gtest.h>

#include <vector>

#include "recording_bus.h"

namespace cpucore_test {
namespace {

using enum BusCycle;

// The flag tracking after one executed opcode started from base_state(): flagsModified moved into the latch.
void shifted_once(Z80& s) { s.flavour = {false, s.flavour.flagsModified}; }

// The clock keeps running between steps although the log is cleared, so the waits are stamped 0,
// 4, 8 and 12 and the interrupt starts at 16. pc stays on the HALT byte while idling, and the
// acceptance uses 0x8001 as the return address. Pushing 0x8000 instead would send the handler's
// return straight back into HALT.
TEST(Halt, IdlesOnTheOpcodeUntilAnInterruptPushesTheNextAddress) {
    Z80 s = base_state();
    s.im = 1;
    // Interrupts are enabled from the start, so the first four steps idle only because they are
    // called without the second argument.
    s.iff1 = s.iff2 = true;
    RecordingBus host;
    host.poke(0x8000, {0x76});
    CoreHandle cpu;
    cpu.load(s);

    EXPECT_EQ(cpu.step(host), 4u);
    EXPECT_EQ(host.log, (std::vector<Event>{wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0x76)}));
    EXPECT_EQ(cpucore_pc(cpu.get()), 0x8000);
    // Each value is the clock at the start of one idle step, 4 T-states after the step before.
    for (uint32_t ts : {4u, 8u, 12u}) {
        host.log.clear();
        EXPECT_EQ(cpu.step(host), 4u);
        EXPECT_EQ(host.log, (std::vector<Event>{wait(OpcodeFetch, 0x8000, ts)})) << "idle cycle fetches nothing";
        EXPECT_EQ(cpucore_pc(cpu.get()), 0x8000);
    }

    host.log.clear();
    // The 1 asserts the interrupt line for this step. The 13 T-states are 6 for the acknowledge, 1
    // internal and 3 for each pushed byte, which puts the last write at 16 + 13 = 29.
    EXPECT_EQ(cpu.step(host, 1), 13u);
    // r: 0x10, +1 HALT, +3 idle, +1 acceptance.
    EXPECT_EQ(host.log, (std::vector<Event>{wait(InterruptAck, 0x8001, 16), int_data(0xFF), wait(Internal, 0x3F15, 22),
                                            wait(Memory, 0xBFFF, 23), write(0xBFFF, 0x80, 26), wait(Memory, 0xBFFE, 26),
                                            write(0xBFFE, 0x01, 29)}));
    // The expected state starts as a copy of the loaded one, so a field not assigned below, halt
    // among them, must be back at its starting value.
    Z80 want = s;
    want.pc = 0x0038;
    want.sp = 0xBFFE;
    want.memptr = 0x0038;
    want.iff1 = want.iff2 = false;
    want.r = 0x15;
    // HALT and the acceptance each shift the flag tracking, so whatever flagsModified held at the
    // start has moved through the latch and out.
    want.flavour = {false, false};
    EXPECT_EQ(diff(want, cpu.state()), "");
}

// The CPU is loaded already halted, so this checks one idle step alone. iff2 is set to show that
// iff1 decides acceptance: a core that looked at iff2 would push a return address and take 13
// T-states instead of 4.
TEST(Halt, IdleStepChangesOnlyTheRefreshCounter) {
    Z80 s = base_state();
    s.halt = true;
    s.iff2 = true;  // iff1 false: the asserted line is ignored
    RecordingBus host;
    host.poke(0x8000, {0x76});
    CoreHandle cpu;
    cpu.load(s);
    EXPECT_EQ(cpu.step(host, 1), 4u);
    // The whole state is compared, so pc, the flag tracking and the interrupt flip-flops must all
    // come through an idle step unchanged.
    s.r += 1;
    EXPECT_EQ(diff(s, cpu.state()), "");
}

// The state is loaded between a DD prefix and its opcode, with pc already past the prefix. HALT
// must hold pc on its own byte at 0x8001, not on the DD at 0x8000, and must use up the pending
// prefix so that the idle steps do not start with one.
TEST(Halt, UnderPrefixStaysOnTheHaltByte) {
    Z80 s = base_state();
    s.prefix = 0xDD;
    s.pc = 0x8001;
    RecordingBus host;
    host.poke(0x8000, {0xDD, 0x76});
    CoreHandle cpu;
    cpu.load(s);
    EXPECT_EQ(cpu.step(host), 4u);
    const Z80 got = cpu.state();
    EXPECT_TRUE(got.halt);
    EXPECT_EQ(got.pc, 0x8001);
    EXPECT_EQ(got.prefix, kNoPrefix);
}

// One acceptance in a given mode. data is the byte the host supplies during the acknowledge,
// memory holds what the core reads afterwards, events is the complete log with its times, and
// target is expected in both pc and memptr.
struct InterruptCase {
    const char* what;
    uint8_t im;
    uint8_t data;
    std::vector<std::pair<uint16_t, uint8_t>> memory;
    std::vector<Event> events;
    uint16_t target;
    uint32_t tstates;
};

// googletest finds this overload by argument-dependent lookup, so it has to sit in the same
// namespace as the struct. Without it a failing case would be printed as raw bytes instead of its
// name.
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.what; }

class InterruptAcceptance : public testing::TestWithParam<InterruptCase> {};

// Accepted at pc 0x1234 with r = 0x40, so the refresh address is 0x3F41.
TEST_P(InterruptAcceptance, FollowsTheModesCycles) {
    const auto& c = GetParam();
    Z80 s = base_state();
    s.pc = 0x1234;
    s.r = 0x40;
    s.im = c.im;
    s.iff1 = s.iff2 = true;
    RecordingBus host;
    host.int_data_byte = c.data;
    // The cells are set one by one because a case lists address and value pairs, while poke lays
    // down a run of bytes from one address.
    for (auto [a, v] : c.memory) host.memory[a] = v;
    CoreHandle cpu;
    cpu.load(s);

    EXPECT_EQ(cpu.step(host, 1), c.tstates);
    EXPECT_EQ(host.log, c.events);

    // What the modes share is stated once here: two bytes pushed, both flip-flops cleared, one
    // refresh step and one shift of the flag tracking. Only the target differs from case to case.
    Z80 want = s;
    want.pc = want.memptr = c.target;
    want.sp = 0xBFFE;
    want.iff1 = want.iff2 = false;
    want.r = 0x41;
    shifted_once(want);
    EXPECT_EQ(diff(want, cpu.state()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InterruptAcceptance,
    testing::Values(
        InterruptCase{"IM1",
                      1,
                      0xFF,
                      {},
                      {wait(InterruptAck, 0x1234, 0), int_data(0xFF), wait(Internal, 0x3F41, 6), wait(Memory, 0xBFFF, 7),
                       write(0xBFFF, 0x12, 10), wait(Memory, 0xBFFE, 10), write(0xBFFE, 0x34, 13)},
                      0x0038, 13},
        // The vector address keeps bit 0 of the data byte; both vector bytes are read before the second wait.
        InterruptCase{"IM2",
                      2,
                      0x11,
                      {{0x3F11, 0x78}, {0x3F12, 0x56}},
                      {wait(InterruptAck, 0x1234, 0), int_data(0x11), wait(Internal, 0x3F41, 6), wait(Memory, 0xBFFF, 7),
                       write(0xBFFF, 0x12, 10), wait(Memory, 0xBFFE, 10), write(0xBFFE, 0x34, 13),
                       wait(Memory, 0x3F11, 13), read(0x3F11, 0x78), read(0x3F12, 0x56), wait(Memory, 0x3F12, 16)},
                      0x5678, 19},
        InterruptCase{"IM0 RST 0",
                      0,
                      0xC7,
                      {},
                      {wait(InterruptAck, 0x1234, 0), int_data(0xC7), wait(Internal, 0x3F41, 6), wait(Memory, 0xBFFF, 7),
                       write(0xBFFF, 0x12, 10), wait(Memory, 0xBFFE, 10), write(0xBFFE, 0x34, 13)},
                      0x0000, 13},
        // CALL's address comes from memory at pc, and the pushed address is past it.
        InterruptCase{"IM0 CALL",
                      0,
                      0xCD,
                      {{0x1234, 0x00}, {0x1235, 0x90}},
                      {wait(InterruptAck, 0x1234, 0), int_data(0xCD), wait(Memory, 0x1234, 6), read(0x1234, 0x00),
                       read(0x1235, 0x90), wait(Memory, 0x1235, 9), wait(Internal, 0x1235, 12), wait(Memory, 0xBFFF, 13),
                       write(0xBFFF, 0x12, 16), wait(Memory, 0xBFFE, 16), write(0xBFFE, 0x36, 19)},
                      0x9000, 19}));

// Shared by the maskable and NMI tests. The NMI refusals execute nothing and use just what and
// setup, which is why the other fields have defaults.
struct BlockedCase {
    const char* what;
    std::function<void(Z80&)> setup;
    std::vector<uint8_t> program = {};
    uint32_t tstates = 0;
    uint16_t pc_after = 0;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.what; }

class InterruptBlocked : public testing::TestWithParam<BlockedCase> {};

TEST_P(InterruptBlocked, StepRunsTheNextInstructionInstead) {
    const auto& c = GetParam();
    Z80 s = base_state();
    s.im = 1;
    s.iff1 = s.iff2 = true;
    // setup has to run after the flip-flops are set, because the "iff1 false" case clears one of
    // them again.
    c.setup(s);
    RecordingBus host;
    host.poke(0x8000, c.program);
    CoreHandle cpu;
    cpu.load(s);

    EXPECT_EQ(cpu.step(host, 1), c.tstates);
    // An acknowledge would have asked the host for its data byte, so the absence of that event
    // shows that the line was not taken.
    EXPECT_EQ(host.events_of({Ev::IntData}), std::vector<Event>{});
    // This must stop the test on failure, since the next check indexes the first event and an
    // empty log has none.
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log[0], wait(OpcodeFetch, 0x8000, 0));
    EXPECT_EQ(cpucore_pc(cpu.get()), c.pc_after);
}

// A pending prefix and its opcode may not be split by an interrupt: with DD pending, 0x21 runs as
// the rest of a load with a 16-bit operand, 4 + 3 + 3 = 10 T-states, and pc ends at 0x8003. The
// other cases run a NOP. Each case blocks acceptance for one reason, with the remaining conditions
// left favourable.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptBlocked,
    testing::Values(BlockedCase{"after EI", [](Z80& s) { s.lastEi = true; }, {0x00}, 4, 0x8001},
                    BlockedCase{"DD pending", [](Z80& s) { s.prefix = 0xDD; }, {0x21, 0x34, 0x12}, 10, 0x8003},
                    BlockedCase{"FD pending", [](Z80& s) { s.prefix = 0xFD; }, {0x00}, 4, 0x8001},
                    BlockedCase{"iff1 false", [](Z80& s) { s.iff1 = false; }, {0x00}, 4, 0x8001}));

// The line is asserted on every step. The first EI enables interrupts, and each EI holds off
// acceptance for one more instruction, so the second EI and then the NOP still run. The fourth
// step is the first one free to accept. A core that counted the delay from the first EI alone
// would jump after the second.
TEST(InterruptDelay, EiChainIsTakenOneInstructionAfterTheLastEi) {
    Z80 s = base_state();
    s.im = 1;
    RecordingBus host;
    host.poke(0x8000, {0xFB, 0xFB, 0x00, 0x00});
    CoreHandle cpu;
    cpu.load(s);
    for (uint16_t pc : {0x8001, 0x8002, 0x8003}) {
        EXPECT_EQ(cpu.step(host, 1), 4u);
        EXPECT_EQ(cpucore_pc(cpu.get()), pc);
    }
    EXPECT_EQ(cpu.step(host, 1), 13u);
    EXPECT_EQ(cpucore_pc(cpu.get()), 0x0038);
}

// A repeating block instruction moves pc back to its ED, so an interrupt between repetitions returns to it.
TEST(InterruptDelay, BlockRepeatIsInterruptibleBetweenRepetitions) {
    Z80 s = base_state();
    s.im = 1;
    s.iff1 = s.iff2 = true;
    // The values are BC, DE and HL in that order: two bytes to copy from 0x4000 to 0x5000, so the
    // first pass has to repeat.
    s.regs = {2, 0x5000, 0x4000};
    RecordingBus host;
    host.poke(0x8000, {0xED, 0xB0});
    CoreHandle cpu;
    cpu.load(s);
    EXPECT_EQ(cpu.step(host), 21u);
    // Clearing here drops the copy's own write, leaving the two pushes as the only effects. They
    // hold 0x8000, the address of the ED byte, so the return runs the instruction again with BC =
    // 1.
    host.log.clear();
    EXPECT_EQ(cpu.step(host, 1), 13u);
    EXPECT_EQ(host.effects(), (std::vector<Event>{write(0xBFFF, 0x80), write(0xBFFE, 0x00)}));
    EXPECT_EQ(cpucore_bc(cpu.get()), 1);
}

// halted and stackless vary independently. stackless is the answer the host gives when the core
// asks whether it takes the return address itself.
struct NmiCase {
    const char* what;
    bool halted;
    bool stackless;
    std::vector<Event> events;
};

void PrintTo(const NmiCase& c, std::ostream* os) { *os << c.what; }

class NmiAcceptance : public testing::TestWithParam<NmiCase> {};

TEST_P(NmiAcceptance, PushesOrHandsOverTheReturnAddress) {
    const auto& c = GetParam();
    Z80 s = base_state();
    // When halted, pc is on the HALT byte, and the return address must be the one after it,
    // 0x8001. When running, pc is already the return address.
    s.pc = c.halted ? 0x8000 : 0x1234;
    s.halt = c.halted;
    s.r = 0x40;
    // A recognisable value, because an NMI leaves memptr alone while a maskable interrupt sets it
    // to the target.
    s.memptr = 0x5555;
    s.iff1 = s.iff2 = true;
    RecordingBus host;
    host.poke(0x8000, {0x76});
    host.nmi_stackless_answer = c.stackless;
    CoreHandle cpu;
    cpu.load(s);

    // Starts as the opposite of the expected answer, so the call has to write it for the test to
    // pass.
    bool accepted = false;
    EXPECT_EQ(cpu.nmi(host, accepted), 11u);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(host.log, c.events);

    Z80 want = s;
    want.pc = 0x0066;
    // sp drops by two in the stackless cases as well, although nothing is written to the stack.
    want.sp = 0xBFFE;
    want.halt = false;
    // Only iff1 is cleared. iff2 keeps the earlier setting, which is what RETN and RETI later copy
    // back.
    want.iff1 = false;
    want.r = 0x41;
    shifted_once(want);
    EXPECT_EQ(diff(want, cpu.state()), "");
}

// All four take 4 + 1 + 3 + 3 = 11 T-states. The host is asked after the internal cycle and before
// sp is used. If it takes the address, it gets it in one call, and the two stack writes become
// internal waits at the same addresses and times, so the timing does not depend on the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, NmiAcceptance,
    testing::Values(NmiCase{"running",
                            false,
                            false,
                            {wait(OpcodeFetch, 0x1234, 0), wait(Internal, 0x3F41, 4), nmi_stackless(false),
                             wait(Memory, 0xBFFF, 5), write(0xBFFF, 0x12, 8), wait(Memory, 0xBFFE, 8),
                             write(0xBFFE, 0x34, 11)}},
                    NmiCase{"halted",
                            true,
                            false,
                            {wait(OpcodeFetch, 0x8001, 0), wait(Internal, 0x3F41, 4), nmi_stackless(false),
                             wait(Memory, 0xBFFF, 5), write(0xBFFF, 0x80, 8), wait(Memory, 0xBFFE, 8),
                             write(0xBFFE, 0x01, 11)}},
                    NmiCase{"stackless",
                            false,
                            true,
                            {wait(OpcodeFetch, 0x1234, 0), wait(Internal, 0x3F41, 4), nmi_stackless(true),
                             nmi_store_return(0x1234), wait(Internal, 0xBFFF, 5), wait(Internal, 0xBFFE, 8)}},
                    NmiCase{"stackless halted",
                            true,
                            true,
                            {wait(OpcodeFetch, 0x8001, 0), wait(Internal, 0x3F41, 4), nmi_stackless(true),
                             nmi_store_return(0x8001), wait(Internal, 0xBFFF, 5), wait(Internal, 0xBFFE, 8)}}));

// The same three setups that mark the middle of an instruction or the delay after EI, applied to
// an NMI. iff1 plays no part, so there is no case for it.
class NmiRefusal : public testing::TestWithParam<BlockedCase> {};

TEST_P(NmiRefusal, ChangesNothing) {
    Z80 s = base_state();
    s.iff1 = s.iff2 = true;
    GetParam().setup(s);
    RecordingBus host;
    CoreHandle cpu;
    cpu.load(s);
    // The saved image is compared as a whole, so a refusal may not advance R, end the EI delay or
    // drop the prefix. The refused request leaves no trace in it either.
    const auto before = cpu.save();

    bool accepted = true;
    EXPECT_EQ(cpu.nmi(host, accepted), 0u);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(host.log, std::vector<Event>{});
    EXPECT_EQ(cpu.save(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NmiRefusal,
                         testing::Values(BlockedCase{"after EI", [](Z80& s) { s.lastEi = true; }},
                                         BlockedCase{"DD pending", [](Z80& s) { s.prefix = 0xDD; }},
                                         BlockedCase{"FD pending", [](Z80& s) { s.prefix = 0xFD; }}));

// override_pc is what the host offers as a replacement return address, or empty for none. target
// is where the return must land, whether or not the offer is used.
struct ReturnCase {
    const char* what;
    uint8_t opcode;
    std::optional<uint16_t> override_pc;
    std::vector<Event> tail;  // the events after the two fetches
    uint16_t target;
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.what; }

class InterruptReturn : public testing::TestWithParam<ReturnCase> {};

TEST_P(InterruptReturn, RestoresIff1AndTakesTheAddress) {
    const auto& c = GetParam();
    Z80 s = base_state();
    s.sp = 0xBFFE;
    s.iff2 = true;
    RecordingBus host;
    host.poke(0x8000, {0xED, c.opcode});
    // The stack holds 0x1234 in every case, including the overridden ones, so landing on 0x4321
    // can only come from the host.
    host.poke(0xBFFE, {0x34, 0x12});
    host.retn_pc = c.override_pc;
    CoreHandle cpu;
    cpu.load(s);

    EXPECT_EQ(cpu.step(host), 14u);
    std::vector<Event> want_log = {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xED), wait(OpcodeFetch, 0x8001, 4),
                                   fetch(0x8001, c.opcode)};
    want_log.insert(want_log.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(host.log, want_log);

    Z80 want = s;
    want.pc = want.memptr = c.target;
    // sp moves up by two even when the address comes from the host, matching the NMI that lowered
    // it without writing.
    want.sp = 0xC000;
    // Copied from iff2, and expected of RETI as well as RETN.
    want.iff1 = true;
    want.r += 2;
    shifted_once(want);
    EXPECT_EQ(diff(want, cpu.state()), "");
}

// Times start at 8, after two opcode fetches of 4 each. Both bytes are read after the first wait
// and before the second, low byte first.
const std::vector<Event> kPopTail = {wait(BusCycle::Memory, 0xBFFE, 8), read(0xBFFE, 0x34), read(0xBFFF, 0x12),
                                     wait(BusCycle::Memory, 0xBFFF, 11)};

// Puts the host callback that RETN or RETI makes in front of the pop, so that both can share one
// tail.
std::vector<Event> after(Event first, const std::vector<Event>& rest) {
    std::vector<Event> r{first};
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
}

// The same addresses and times as the pop, but as internal cycles with no reads, so an overridden
// return still takes 14 T-states.
const std::vector<Event> kOverrideTail = {retn_override(true, 0x4321), wait(BusCycle::Internal, 0xBFFE, 8),
                                          wait(BusCycle::Internal, 0xBFFF, 11)};

// RETN asks the host even if no override is offered, which is the logged false answer in the first
// case. The repeated opcodes all carry an override, because taking it is what proves that each one
// is decoded as RETN and not as RETI.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptReturn,
    testing::Values(ReturnCase{"RETN from the stack", 0x45, std::nullopt, after(retn_override(false), kPopTail), 0x1234},
                    ReturnCase{"RETN overridden", 0x45, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 55", 0x55, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 5D", 0x5D, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 65", 0x65, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 6D", 0x6D, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 75", 0x75, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETN ED 7D", 0x7D, 0x4321, kOverrideTail, 0x4321},
                    ReturnCase{"RETI", 0x4D, std::nullopt, after(reti(), kPopTail), 0x1234},
                    // RETI never asks for the override.
                    ReturnCase{"RETI with an override offered", 0x4D, 0x4321, after(reti(), kPopTail), 0x1234}));

class NmiRoundTrip : public testing::TestWithParam<uint8_t> {};

// Joins the two halves tested above: the NMI pushes 0x1234 and clears iff1, then the opcode at
// 0x0066 must undo both and bring sp back to 0xC000.
TEST_P(NmiRoundTrip, ReturnReenablesInterrupts) {
    Z80 s = base_state();
    s.pc = 0x1234;
    s.iff1 = s.iff2 = true;
    RecordingBus host;
    host.poke(0x0066, {0xED, GetParam()});
    CoreHandle cpu;
    cpu.load(s);
    bool accepted = false;
    cpu.nmi(host, accepted);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(cpu.state().iff1);
    cpu.step(host);
    const Z80 got = cpu.state();
    EXPECT_TRUE(got.iff1);
    EXPECT_EQ(got.pc, 0x1234);
    EXPECT_EQ(got.sp, 0xC000);
}

INSTANTIATE_TEST_SUITE_P(RetnAndReti, NmiRoundTrip, testing::Values(0x45, 0x4D));

// The first five fields are the starting state and the line level; a and f are the expected
// result.
struct LdAirCase {
    uint8_t opcode;
    bool iff1, iff2, last_ei;
    uint8_t irq;
    uint8_t a, f;
};

class LdAir : public testing::TestWithParam<LdAirCase> {};

// I = 0x3F; R reads (0x80 from ir) | (0x10 + 2): both S/Y/X patterns and the kept carry show in F.
TEST_P(LdAir, ParityFlagIsIff2UnlessTheLineIsTaken) {
    const auto& c = GetParam();
    Z80 s = base_state();
    s.ir = 0x3F80;
    s.af = 0x00D7;
    s.iff1 = c.iff1;
    s.iff2 = c.iff2;
    // With iff1 set and the line asserted, the step would accept the interrupt at once. The EI
    // delay makes the load run first, with the interrupt due right after it.
    s.lastEi = c.last_ei;
    s.im = 1;
    RecordingBus host;
    host.poke(0x8000, {0xED, c.opcode});
    CoreHandle cpu;
    cpu.load(s);
    EXPECT_EQ(cpu.step(host, c.irq), 9u);
    EXPECT_EQ(cpucore_af(cpu.get()), c.a << 8 | c.f);
}

// For A = 0x3F, bits 5 and 3 give 0x28 and the kept carry makes 0x29; parity adds 4 for 0x2D. For
// A = 0x92 the sign gives 0x81, or 0x85 with parity. In the third case the line is asserted but
// iff1 is clear, so it will not be taken and iff2 still shows.
INSTANTIATE_TEST_SUITE_P(Cases, LdAir,
                         testing::Values(LdAirCase{0x57, true, true, true, 1, 0x3F, 0x29},
                                         LdAirCase{0x57, true, true, true, 0, 0x3F, 0x2D},
                                         LdAirCase{0x57, false, true, false, 1, 0x3F, 0x2D},
                                         LdAirCase{0x57, false, false, false, 0, 0x3F, 0x29},
                                         LdAirCase{0x5F, true, true, true, 1, 0x92, 0x81},
                                         LdAirCase{0x5F, true, true, true, 0, 0x92, 0x85}));

// LD R,A then LD A,R: bit 7 stays as written while the low seven bits count on and wrap.
TEST(RefreshRegister, KeepsBit7AcrossTheCounterWrap) {
    for (uint8_t a : {uint8_t{0xFF}, uint8_t{0x45}, uint8_t{0x7E}}) {
        Z80 s = base_state();
        set_a(s, a);
        RecordingBus host;
        host.poke(0x8000, {0xED, 0x4F, 0xED, 0x5F});
        CoreHandle cpu;
        cpu.load(s);
        cpu.step(host);
        // Read before the second instruction, this shows that the load stored all eight bits, bit
        // 7 included.
        EXPECT_EQ(cpu.state().ir & 0xFF, a);
        cpu.step(host);
        // Two more fetches have passed by the time R is read: 0xFF gives 0x81, 0x45 gives 0x47 and
        // 0x7E wraps to 0x00 without carrying into bit 7.
        const uint8_t want = (a & 0x80) | ((a + 2) & 0x7F);
        EXPECT_EQ(cpucore_af(cpu.get()) >> 8, want) << "A was " << int(a);
    }
}

// steps counts calls to step, and a DD or FD prefix uses one of its own. r_steps is the total
// increase of R over all of them.
struct RCountCase {
    const char* what;
    std::vector<uint8_t> program;
    int steps;
    uint8_t r_steps;
};

void PrintTo(const RCountCase& c, std::ostream* os) { *os << c.what; }

class RCount : public testing::TestWithParam<RCountCase> {};

// Starts at r = 0x7E so the counts cross the 7-bit wrap; the stored bit 7 in ir must not move.
TEST_P(RCount, OnePerOpcodeFetch) {
    const auto& c = GetParam();
    Z80 s = base_state();
    s.r = 0x7E;
    s.ir = 0x3F80;
    RecordingBus host;
    host.poke(0x8000, c.program);
    CoreHandle cpu;
    cpu.load(s);
    for (int i = 0; i < c.steps; ++i) cpu.step(host);
    const Z80 got = cpu.state();
    // The mask makes the difference right across the wrap: from 0x7E, two counts lead to 0x00 in
    // seven bits, and the subtraction still yields 2.
    EXPECT_EQ((got.r - s.r) & 0x7F, c.r_steps);
    EXPECT_EQ(got.ir, 0x3F80);
}

// CB and ED count both their bytes within one step. After DD CB, the displacement and the last
// opcode byte do not count, so four bytes give 2. An idle HALT step counts like a fetch.
INSTANTIATE_TEST_SUITE_P(Cases, RCount,
                         testing::Values(RCountCase{"NOP", {0x00}, 1, 1}, RCountCase{"RLC B", {0xCB, 0x00}, 1, 2},
                                         RCountCase{"NEG", {0xED, 0x44}, 1, 2},
                                         RCountCase{"LD IX,nn", {0xDD, 0x21, 0x00, 0x00}, 2, 2},
                                         RCountCase{"RLC (IX+d)", {0xDD, 0xCB, 0x05, 0x06}, 2, 2},
                                         RCountCase{"DD before NEG", {0xDD, 0xED, 0x44}, 2, 3},
                                         RCountCase{"FD FD NOP", {0xFD, 0xFD, 0x00}, 3, 3},
                                         RCountCase{"HALT and two idles", {0x76}, 3, 3}));

// Acceptance is an instruction start: SCF in the handler sees the CP before the NMI as not the previous one.
TEST(FlagTracking, NmiShiftsTheLatch) {
    Z80 s = base_state();
    RecordingBus host;
    host.poke(0x8000, {0xFE, 0x28});  // CP 0x28 with A = 0: F = 0xBB
    host.poke(0x0066, {0x37});
    CoreHandle cpu;
    cpu.load(s);
    cpu.step(host);
    bool accepted = false;
    cpu.nmi(host, accepted);
    ASSERT_TRUE(accepted);
    cpu.step(host);
    // SCF keeps the sign, sets carry and takes bits 5 and 3 from A, also merging in those of F if
    // the previous instruction left the flags alone. Here A is 0 and F is 0xBB, so the merge gives
    // 0x80 + 0x28 + 0x01 = 0xA9. Without the shift at acceptance the result would be 0x81.
    EXPECT_EQ(cpucore_af(cpu.get()) & 0xFF, 0xA9);
}

}  // namespace
}  // namespace cpucore_test
