// The Z80N additions to the ED page, with the switch on, and as plain ED no-operations with it off.
#include <gtest/gtest.h>

#include <vector>

#include "recording_bus.h"

namespace cpucore_test {
namespace {

using enum BusCycle;

constexpr uint16_t kIr2 = 0x3F12;  // refresh address after an ED instruction's two fetches from base_state()

class Z80nInstruction : public testing::TestWithParam<InstrCase> {};

// The second argument is the state of the Z80N switch; Z80nOff passes false to the same checker.
TEST_P(Z80nInstruction, RunsItsCycles) { check_case(GetParam(), true); }

// An 8-T-state register-only instruction.
InstrCase simple(const char* what, uint8_t op, std::function<void(Z80&)> setup, std::function<void(Z80&)> expect,
                 bool sets_flags = false) {
    // The expectation sets pc first and then applies the caller's change, so a row names just the
    // registers that differ and the others must stay as set up. expect is captured by copy because
    // the returned case outlives this call's parameters. sets_flags is true in the rows where F is
    // expected to change.
    return {.what = what,
            .program = {0xED, op},
            .setup = std::move(setup),
            .expect = [expect](Z80& s) { s.pc = 0x8002, expect(s); },
            .tstates = 8,
            .cycles = {m1(0x8000), m1(0x8001)},
            .sets_flags = sets_flags,
            .r_steps = 2};
}

// Shifts take five bits of B: 0x54 means 20, which empties DE or fills it with the shifted-in bit.
// BSRA repeats the sign and BSRF shifts in ones, so 0x0010 by 4 becomes 0xF001. The rotate takes
// four bits, so 0x11 means 1. ADD HL,A overflows and still has carry cleared. PIXELAD reads D as
// the row and E as the column: row 0x5F gives 0x4F60 and column 0x2C adds 0x2C / 8 = 5. The two
// unclaimed opcodes must change nothing but pc, even with the switch on.
INSTANTIATE_TEST_SUITE_P(
    Registers, Z80nInstruction,
    testing::Values(
        simple("SWAPNIB", 0x23, [](Z80& s) { s.af = 0x12D7; }, [](Z80& s) { s.af = 0x21D7; }),
        simple("MIRROR A", 0x24, [](Z80& s) { s.af = 0xC4D7; }, [](Z80& s) { s.af = 0x23D7; }),
        simple("BSLA DE,B by 4", 0x28, [](Z80& s) { s.regs = {0x0400, 0x1234, 0}; },
               [](Z80& s) { s.regs.de = 0x2340; }),
        simple("BSLA DE,B by 20", 0x28, [](Z80& s) { s.regs = {0x5400, 0x1234, 0}; }, [](Z80& s) { s.regs.de = 0; }),
        simple("BSRA DE,B by 4", 0x29, [](Z80& s) { s.regs = {0x0400, 0x8010, 0}; },
               [](Z80& s) { s.regs.de = 0xF801; }),
        simple("BSRA DE,B by 20", 0x29, [](Z80& s) { s.regs = {0x5400, 0x8010, 0}; },
               [](Z80& s) { s.regs.de = 0xFFFF; }),
        simple("BSRL DE,B by 4", 0x2A, [](Z80& s) { s.regs = {0x0400, 0x8010, 0}; },
               [](Z80& s) { s.regs.de = 0x0801; }),
        simple("BSRF DE,B by 4", 0x2B, [](Z80& s) { s.regs = {0x0400, 0x0010, 0}; },
               [](Z80& s) { s.regs.de = 0xF001; }),
        simple("BSRF DE,B by 20", 0x2B, [](Z80& s) { s.regs = {0x5400, 0x0010, 0}; },
               [](Z80& s) { s.regs.de = 0xFFFF; }),
        simple("BRLC DE,B uses B AND 15", 0x2C, [](Z80& s) { s.regs = {0x1100, 0x8001, 0}; },
               [](Z80& s) { s.regs.de = 0x0003; }),
        simple("MUL D,E", 0x30, [](Z80& s) { s.regs.de = 0xFFFF; }, [](Z80& s) { s.regs.de = 0xFE01; }),
        simple("ADD HL,A clears only C", 0x31, [](Z80& s) { s.af = 0x9AFF, s.regs.hl = 0xFFF0; },
               [](Z80& s) { s.af = 0x9AFE, s.regs.hl = 0x008A; }, true),
        simple("ADD DE,A", 0x32, [](Z80& s) { s.af = 0x9A01, s.regs.de = 0x12F0; },
               [](Z80& s) { s.af = 0x9A00, s.regs.de = 0x138A; }, true),
        simple("ADD BC,A", 0x33, [](Z80& s) { s.af = 0x9A01, s.regs.bc = 0x12F0; },
               [](Z80& s) { s.af = 0x9A00, s.regs.bc = 0x138A; }, true),
        simple("PIXELDN within a character row", 0x93, [](Z80& s) { s.regs.hl = 0x4000; },
               [](Z80& s) { s.regs.hl = 0x4100; }),
        simple("PIXELDN to the next character row", 0x93, [](Z80& s) { s.regs.hl = 0x4705; },
               [](Z80& s) { s.regs.hl = 0x4025; }),
        simple("PIXELDN to the next third", 0x93, [](Z80& s) { s.regs.hl = 0x47E5; },
               [](Z80& s) { s.regs.hl = 0x4805; }),
        simple("PIXELAD", 0x94, [](Z80& s) { s.regs.de = 0x5F2C; }, [](Z80& s) { s.regs.hl = 0x4F65; }),
        simple("SETAE", 0x95, [](Z80& s) { s.regs.de = 0x0003; }, [](Z80& s) { set_a(s, 0x10); }),
        simple("SETAE uses E AND 7", 0x95, [](Z80& s) { s.regs.de = 0x000F; }, [](Z80& s) { set_a(s, 0x01); }),
        simple("ED 26 is not claimed", 0x26, [](Z80& s) { s.af = 0x12D7, s.regs.de = 0x5F2C; }, [](Z80&) {}),
        simple("ED 8B is not claimed", 0x8B, [](Z80& s) { s.af = 0x12D7, s.regs.de = 0x5F2C; }, [](Z80&) {})));

// TEST n ANDs without storing: 0xF0 with 0x0F is 0, so A stays and F becomes zero, half carry and
// even parity, 0x40 + 0x10 + 0x04 = 0x54. JP (C) keeps the top two bits of the address after the
// instruction and fills in the input byte times 64. From 0xBFFE that address is 0xC000, so input
// 0x01 gives 0xC040; using the instruction's own page would give 0x8040. OUTINB advances HL but
// leaves B alone. The 16-bit adds leave F unchanged, unlike the adds of A.
INSTANTIATE_TEST_SUITE_P(
    Operands, Z80nInstruction,
    testing::Values(
        InstrCase{.what = "TEST n",
                  .program = {0xED, 0x27, 0x0F},
                  .setup = [](Z80& s) { s.af = 0xF0FF; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.af = 0xF054; },
                  .tstates = 11,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "ADD HL,nn",
                  .program = {0xED, 0x34, 0x34, 0x12},
                  .setup = [](Z80& s) { s.af = 0x00FF, s.regs.hl = 0x1000; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.regs.hl = 0x2234; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(kIr2, 2)},
                  .r_steps = 2},
        InstrCase{.what = "ADD BC,nn wraps",
                  .program = {0xED, 0x36, 0x02, 0x00},
                  .setup = [](Z80& s) { s.regs.bc = 0xFFFF; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.regs.bc = 0x0001; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(kIr2, 2)},
                  .r_steps = 2},
        InstrCase{.what = "PUSH nn takes the high byte first",
                  .program = {0xED, 0x8A, 0x11, 0x22},
                  .expect = [](Z80& s) { s.pc = 0x8004, s.sp = 0xBFFE; },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(kIr2, 3), mem(0xBFFF),
                             mem(0xBFFE)},
                  .effects = {write(0xBFFF, 0x11), write(0xBFFE, 0x22)},
                  .r_steps = 2},
        InstrCase{.what = "OUTINB",
                  .program = {0xED, 0x90},
                  .setup = [](Z80& s) { s.regs = {0x1234, 0, 0x4000}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.hl = 0x4001; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), mem(0x4000), io(0x1234)},
                  .effects = {out(0x1234, 0x5A)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x5A}}},
        InstrCase{.what = "NEXTREG r,v",
                  .program = {0xED, 0x91, 0x07, 0x03},
                  .expect = [](Z80& s) { s.pc = 0x8004; },
                  .tstates = 20,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(kIr2, 4), internal(kIr2, 2)},
                  .effects = {nextreg(0x07, 0x03)},
                  .r_steps = 2},
        InstrCase{.what = "NEXTREG r,A",
                  .program = {0xED, 0x92, 0x07},
                  .setup = [](Z80& s) { set_a(s, 0x02); },
                  .expect = [](Z80& s) { s.pc = 0x8003; },
                  .tstates = 14,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), internal(kIr2, 3)},
                  .effects = {nextreg(0x07, 0x02)},
                  .r_steps = 2},
        InstrCase{.what = "JP (C) keeps the 16K page of the next address",
                  .program = {0xED, 0x98},
                  .setup = [](Z80& s) { s.pc = 0xBFFE, s.regs.bc = 0x1234; },
                  .expect = [](Z80& s) { s.pc = 0xC040, s.memptr = 0x1235; },
                  .tstates = 13,
                  .cycles = {m1(0xBFFE), m1(0xBFFF), io(0x1234), internal(kIr2, 1)},
                  .effects = {in(0x1234, 0x01)},
                  .r_steps = 2,
                  .in_byte = 0x01},
        InstrCase{.what = "JP (C) with 0xFF",
                  .program = {0xED, 0x98},
                  .setup = [](Z80& s) { s.regs.bc = 0x1234; },
                  .expect = [](Z80& s) { s.pc = 0xBFC0, s.memptr = 0x1235; },
                  .tstates = 13,
                  .cycles = {m1(0x8000), m1(0x8001), io(0x1234), internal(kIr2, 1)},
                  .effects = {in(0x1234, 0xFF)},
                  .r_steps = 2}));

// DE moves up in every row, even where HL moves down. A byte equal to A skips the write but keeps
// its memory cycle, so timing is the same. A repeating row leaves pc on the ED byte, sets memptr
// to 0x8001 and adds 5 T-states; a last step leaves memptr alone. LDPIRX reads (0x4005 with its
// low three bits cleared) + 3 = 0x4003, and the 0x11 at 0x4005 would expose a plain read of HL.
// LDWS steps only L and D, so 0x40FF becomes 0x4000, with zero and half carry set by D wrapping.
INSTANTIATE_TEST_SUITE_P(
    BlockCopies, Z80nInstruction,
    testing::Values(
        InstrCase{.what = "LDIX copies a byte other than A",
                  .program = {0xED, 0xA4},
                  .setup = [](Z80& s) { s.regs = {3, 0x5000, 0x4000}, s.af = 0x55D7; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {2, 0x5001, 0x4001}; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .effects = {write(0x5000, 0x66)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x66}}},
        InstrCase{.what = "LDIX skips the write of a byte equal to A",
                  .program = {0xED, 0xA4},
                  .setup = [](Z80& s) { s.regs = {3, 0x5000, 0x4000}, s.af = 0x55D7; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {2, 0x5001, 0x4001}; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x55}}},
        InstrCase{.what = "LDDX",
                  .program = {0xED, 0xAC},
                  .setup = [](Z80& s) { s.regs = {3, 0x5000, 0x4000}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {2, 0x5001, 0x3FFF}; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .effects = {write(0x5000, 0x66)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x66}}},
        InstrCase{.what = "LDIRX repeating",
                  .program = {0xED, 0xB4},
                  .setup = [](Z80& s) { s.regs = {2, 0x5000, 0x4000}; },
                  .expect = [](Z80& s) { s.memptr = 0x8001, s.regs = {1, 0x5001, 0x4001}; },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2),
                             internal(0x5000, 5)},
                  .effects = {write(0x5000, 0x66)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x66}}},
        InstrCase{.what = "ED B6 runs as LDIRX",
                  .program = {0xED, 0xB6},
                  .setup = [](Z80& s) { s.regs = {2, 0x5000, 0x4000}; },
                  .expect = [](Z80& s) { s.memptr = 0x8001, s.regs = {1, 0x5001, 0x4001}; },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2),
                             internal(0x5000, 5)},
                  .effects = {write(0x5000, 0x66)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x66}}},
        InstrCase{.what = "LDDRX last step",
                  .program = {0xED, 0xBC},
                  .setup = [](Z80& s) { s.regs = {1, 0x5000, 0x4000}, s.memptr = 0x1357; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0x5001, 0x3FFF}; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .effects = {write(0x5000, 0x66)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x66}}},
        // The pattern row is picked by HL's upper bits and E's low three; HL itself stays.
        InstrCase{.what = "LDPIRX last step",
                  .program = {0xED, 0xB7},
                  .setup = [](Z80& s) { s.regs = {1, 0x5003, 0x4005}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0x5004, 0x4005}; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4003), mem(0x5003), internal(0x5003, 2)},
                  .effects = {write(0x5003, 0x99)},
                  .r_steps = 2,
                  .data = {{0x4003, 0x99}, {0x4005, 0x11}}},
        InstrCase{.what = "LDWS with D = 0xFF",
                  .program = {0xED, 0xA5},
                  .setup = [](Z80& s) { s.regs = {0, 0xFF00, 0x40FF}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0x0000, 0x4000}, set_f(s, 0x51); },
                  .tstates = 14,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x40FF), mem(0xFF00)},
                  .effects = {write(0xFF00, 0x77)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x40FF, 0x77}}}));

// The register write comes after the instruction's last cycle, operands read in order.
TEST(Nextreg, CallsTheHostOnceAfterItsCycles) {
    Z80 s = base_state();
    // Set by hand because base_state() has the switch off, and the opcode would then do nothing.
    s.z80n = true;
    RecordingBus host;
    host.poke(0x8000, {0xED, 0x91, 0x07, 0x03});
    CoreHandle cpu;
    cpu.load(s);
    EXPECT_EQ(cpu.step(host), 20u);
    // The tables keep cycles and effects in separate lists, so the full log is what fixes their
    // relative order. The last wait starts at 18 and lasts 2, which completes the 20 T-states
    // before the callback. A host that acts on the register write therefore sees the clock at the
    // end of the instruction.
    EXPECT_EQ(host.log, (std::vector<Event>{wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xED),
                                            wait(OpcodeFetch, 0x8001, 4), fetch(0x8001, 0x91), wait(Memory, 0x8002, 8),
                                            read(0x8002, 0x07), wait(Memory, 0x8003, 11), read(0x8003, 0x03),
                                            wait(Internal, kIr2, 14), wait(Internal, kIr2, 18), nextreg(0x07, 0x03)}));
}

// With the switch off each of these is the two fetches and nothing else: no operand read, no callback.
class Z80nOff : public testing::TestWithParam<uint8_t> {};

// The registers are chosen so that an opcode acting by mistake would show: B holds a shift count
// of 4, DE and HL are nonzero, and two operand bytes follow. Only pc may move, by two, so those
// bytes stay unread.
TEST_P(Z80nOff, OpcodeIsAnEdNoOperation) {
    const uint8_t op = GetParam();
    check_case(InstrCase{.what = "Z80N opcode with z80n off",
                         .program = {0xED, op, 0x11, 0x22},
                         .setup = [](Z80& s) { s.af = 0x9AD7, s.regs = {0x0403, 0x5F2C, 0x4000}; },
                         .expect = [](Z80& s) { s.pc = 0x8002; },
                         .tstates = 8,
                         .cycles = {m1(0x8000), m1(0x8001)},
                         .r_steps = 2},
               false);
}

// Every opcode that the tables above expect to act is here, including 0xB6, the second encoding of
// LDIRX, and 0x35 is added. 0x26 and 0x8B are left out because they do nothing with the switch on
// either.
INSTANTIATE_TEST_SUITE_P(AllOpcodes, Z80nOff,
                         testing::Values(0x23, 0x24, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x30, 0x31, 0x32, 0x33, 0x34,
                                         0x35, 0x36, 0x8A, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x98, 0xA4, 0xA5, 0xAC,
                                         0xB4, 0xB6, 0xB7, 0xBC));

// The bytes after an ignored opcode are ordinary code. 0x11 is LD DE,nn, so the second step takes
// 0x22 and 0x33 as its operand, low byte first, and ends with DE = 0x3322 after 10 T-states. If
// the first step had skipped its operands, execution would have resumed at 0x33 instead.
TEST(Z80nSwitch, OffNextregLeavesItsOperandsToTheNextStep) {
    RecordingBus host;
    host.poke(0x8000, {0xED, 0x91, 0x11, 0x22, 0x33});
    CoreHandle cpu;
    cpu.load(base_state());
    EXPECT_EQ(cpu.step(host), 8u);
    EXPECT_EQ(cpu.step(host), 10u);
    EXPECT_EQ(cpucore_de(cpu.get()), 0x3322);
    // Covers both steps, since the log is not cleared between them.
    EXPECT_EQ(host.events_of({Ev::NextReg}), std::vector<Event>{});
}

// Tells from outside whether the switch is on, by running one SETAE and returning A. It executes
// for real, so pc moves on by two and A may change.
uint8_t setae_result(CoreHandle& cpu) {
    RecordingBus host;
    // The opcode is placed at the current pc in a new host, so the function can be called
    // repeatedly on the same CPU wherever the last call left it.
    host.poke(cpucore_pc(cpu.get()), {0xED, 0x95});  // SETAE: 0x80 with E = 0, A unchanged when off
    cpu.step(host);
    return cpucore_af(cpu.get()) >> 8;
}

// Three states are checked through the behaviour of SETAE: a new instance has the switch on,
// loading a state turns it off, and the setter turns it on again.
TEST(Z80nSwitch, OnForANewInstanceOffAfterLoadOnAgainWithAnyNonzeroByte) {
    CoreHandle fresh;  // A = 0xFF at power-on
    EXPECT_EQ(setae_result(fresh), 0x80);

    Z80 s = base_state();
    // Any value other than 0x80 would do here; it has to differ from SETAE's result so that an
    // ignored opcode can be told from an executed one.
    set_a(s, 0x42);
    // 0x80 has bit 0 clear, so it would fail if the setter looked at that bit alone instead of
    // testing for nonzero.
    for (uint8_t enable : {uint8_t{1}, uint8_t{0x80}}) {
        // A new CPU for each value, so the second round starts from a switch that only the load
        // has turned off, not from the first round's setting.
        CoreHandle cpu;
        cpu.load(encode(s));
        EXPECT_EQ(setae_result(cpu), 0x42);
        cpucore_set_z80n(cpu.get(), enable);
        EXPECT_EQ(setae_result(cpu), 0x80) << "enabled with " << int(enable);
    }
}

// The prefix is discarded as before every ED instruction: 4 T-states and one R step more.
TEST(Z80nSwitch, PrefixBeforeAnExtendedInstructionIsDiscarded) {
    // The prefix takes a step of its own, so steps is 2 and the 12 T-states and three fetches
    // cover both. IX holds a known value to show that the instruction still works on A and leaves
    // IX alone.
    check_case(InstrCase{.what = "DD before SWAPNIB",
                         .program = {0xDD, 0xED, 0x23},
                         .setup = [](Z80& s) { s.af = 0x12D7, s.index.ix = 0x5555; },
                         .expect = [](Z80& s) { s.pc = 0x8003, s.af = 0x21D7; },
                         .tstates = 12,
                         .cycles = {m1(0x8000), m1(0x8001), m1(0x8002)},
                         .r_steps = 3,
                         .steps = 2},
               true);
}

}  // namespace
}  // namespace cpucore_test
