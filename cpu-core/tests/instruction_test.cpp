// The base instruction set: cycles with their addresses, T-states, flags including bits 3 and 5, and MEMPTR.
#include <gtest/gtest.h>

#include <vector>

#include "recording_bus.h"

namespace cpucore_test {
namespace {

using enum BusCycle;

// Refresh addresses from base_state(): I = 0x3F, r = 0x10 plus this step's M1 cycles.
constexpr uint16_t kIr1 = 0x3F11;
constexpr uint16_t kIr2 = 0x3F12;

// Fixture shared by the Loads, Arithmetic, Daa, Io, Jumps, Indexed and EdMisc tables. It has no
// members, so a row gets what it needs from its own InstrCase and the base state, not from a row
// that ran before it.
class Instruction : public testing::TestWithParam<InstrCase> {};

// The row goes to check_case whole, so a new instruction is covered by adding an InstrCase to one
// of the tables rather than by writing another test body.
TEST_P(Instruction, RunsItsCycles) { check_case(GetParam(), false); }

// Rows start from a base state with PC = 0x8000 and SP = 0xC000. An expect lambda names only what
// differs from the state after setup, which is why the repeating LDIR row sets no pc: PC has to be
// back at 0x8000. The T-states are the sum of the listed cycles, with 4 for an M1, 3 for a memory
// access and the given count for internal. EX (SP),HL gives 4+3+3+1+3+3+2 = 19. LD (BC),A shows
// that MEMPTR's low byte does not carry: BC = 0x40FF and A = 0x12 give 0x1200.
INSTANTIATE_TEST_SUITE_P(
    Loads, Instruction,
    testing::Values(
        InstrCase{"NOP", {0x00}, nullptr, [](Z80& s) { s.pc = 0x8001; }, 4, {m1(0x8000)}},
        InstrCase{.what = "LD (BC),A keeps A and the low byte of BC+1 in MEMPTR",
                  .program = {0x02},
                  .setup = [](Z80& s) { s.regs.bc = 0x40FF, set_a(s, 0x12); },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.memptr = 0x1200; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x40FF)},
                  .effects = {write(0x40FF, 0x12)}},
        InstrCase{.what = "LD A,(nn)",
                  .program = {0x3A, 0x34, 0x12},
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x1235, set_a(s, 0x56); },
                  .tstates = 13,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002), mem(0x1234)},
                  .data = {{0x1234, 0x56}}},
        InstrCase{.what = "LD (nn),HL",
                  .program = {0x22, 0x34, 0x12},
                  .setup = [](Z80& s) { s.regs.hl = 0xABCD; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x1235; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002), mem(0x1234), mem(0x1235)},
                  .effects = {write(0x1234, 0xCD), write(0x1235, 0xAB)}},
        InstrCase{.what = "LD (nn),BC",
                  .program = {0xED, 0x43, 0x34, 0x12},
                  .setup = [](Z80& s) { s.regs.bc = 0xABCD; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x1235; },
                  .tstates = 20,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), mem(0x1234), mem(0x1235)},
                  .effects = {write(0x1234, 0xCD), write(0x1235, 0xAB)},
                  .r_steps = 2},
        InstrCase{.what = "EX (SP),HL",
                  .program = {0xE3},
                  .setup = [](Z80& s) { s.regs.hl = 0xABCD; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.regs.hl = s.memptr = 0x1234; },
                  .tstates = 19,
                  .cycles = {m1(0x8000), mem(0xC000), mem(0xC001), internal(0xC001, 1), mem(0xC001), mem(0xC000),
                             internal(0xC000, 2)},
                  .effects = {write(0xC001, 0xAB), write(0xC000, 0xCD)},
                  .data = {{0xC000, 0x34}, {0xC001, 0x12}}},
        InstrCase{.what = "LDIR with BC = 1 stops",
                  .program = {0xED, 0xB0},
                  .setup = [](Z80& s) { s.regs = {1, 0x5000, 0x4000}, s.af = 0x02C1; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0x5001, 0x4001}, set_f(s, 0xE9); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .effects = {write(0x5000, 0x3C)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x3C}}},
        InstrCase{.what = "LDIR with BC = 2 repeats from the ED",
                  .program = {0xED, 0xB0},
                  .setup = [](Z80& s) { s.regs = {2, 0x5000, 0x4000}, s.af = 0x02C1; },
                  .expect = [](Z80& s) { s.memptr = 0x8001, s.regs = {1, 0x5001, 0x4001}, set_f(s, 0xED); },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2),
                             internal(0x5000, 5)},
                  .effects = {write(0x5000, 0x3C)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x3C}}},
        InstrCase{.what = "LD A,(BC)",
                  .program = {0x0A},
                  .setup = [](Z80& s) { s.regs.bc = 0x4000; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.memptr = 0x4001, set_a(s, 0x5A); },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x4000)},
                  .data = {{0x4000, 0x5A}}},
        InstrCase{.what = "LD (nn),A",
                  .program = {0x32, 0xFF, 0x12},
                  .setup = [](Z80& s) { set_a(s, 0x56); },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x5600; },
                  .tstates = 13,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002), mem(0x12FF)},
                  .effects = {write(0x12FF, 0x56)}},
        InstrCase{.what = "LD HL,(nn)",
                  .program = {0x2A, 0x34, 0x12},
                  .expect = [](Z80& s) { s.pc = 0x8003, s.regs.hl = 0xABCD, s.memptr = 0x1235; },
                  .tstates = 16,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002), mem(0x1234), mem(0x1235)},
                  .data = {{0x1234, 0xCD}, {0x1235, 0xAB}}},
        InstrCase{.what = "LD I,A",
                  .program = {0xED, 0x47},
                  .setup = [](Z80& s) { set_a(s, 0x55); },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.ir = 0x5500; },
                  .tstates = 9,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1)},
                  .r_steps = 2},
        InstrCase{.what = "LD R,A sets the stored byte and the counter",
                  .program = {0xED, 0x4F},
                  .setup = [](Z80& s) { set_a(s, 0x85); },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.ir = 0x3F85, s.r = 0x85; },
                  .tstates = 9,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1)},
                  .r_steps = 2},
        InstrCase{.what = "INC BC carries the stored bit 7 of R in its refresh address",
                  .program = {0x03},
                  .setup = [](Z80& s) { s.ir = 0x3F80, s.regs.bc = 0x00FF; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.regs.bc = 0x0100; },
                  .tstates = 6,
                  .cycles = {m1(0x8000), internal(0x3F91, 2)}},
        InstrCase{.what = "LD SP,HL",
                  .program = {0xF9},
                  .setup = [](Z80& s) { s.regs.hl = 0x1234; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.sp = 0x1234; },
                  .tstates = 6,
                  .cycles = {m1(0x8000), internal(kIr1, 2)}},
        InstrCase{.what = "EXX leaves AF and IX",
                  .program = {0xD9},
                  .setup = [](Z80& s) { s.regs = {1, 2, 3}, s.regsAlt = {4, 5, 6}, s.af = 0x1234, s.afAlt = 0x5678; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.regs = {4, 5, 6}, s.regsAlt = {1, 2, 3}; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)}},
        InstrCase{.what = "EX AF,AF'",
                  .program = {0x08},
                  .setup = [](Z80& s) { s.regs = {1, 2, 3}, s.af = 0x1234, s.afAlt = 0x5678; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x5678, s.afAlt = 0x1234; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)}},
        InstrCase{.what = "LDD",
                  .program = {0xED, 0xA8},
                  .setup = [](Z80& s) { s.regs = {2, 0x5000, 0x4000}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {1, 0x4FFF, 0x3FFF}, set_f(s, 0x0C); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), mem(0x5000), internal(0x5000, 2)},
                  .effects = {write(0x5000, 0x08)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x08}}}));

// The F values are chosen so that kept and computed flags can be told apart. INC (HL) from 0x7F
// starts with C set and ends at 0x95: S 0x80, H 0x10, P/V 0x04 and the untouched C 0x01. ADD HL,BC
// starts at 0xC5 and ends at 0xD4: S, Z and P/V stay, H is set and C is cleared. SBC HL,BC gives
// 0x7FFF, so bits 5 and 3 come from the high byte 0x7F. In RLD, A = 0x12 and the byte 0x94 become
// 0x19 and 0x42. The 16-bit additions and subtractions leave the old left operand plus one in
// MEMPTR.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, Instruction,
    testing::Values(
        InstrCase{.what = "INC (HL) to 0x80",
                  .program = {0x34},
                  .setup = [](Z80& s) { s.regs.hl = 0x4000, set_f(s, 0x01); },
                  .expect = [](Z80& s) { s.pc = 0x8001, set_f(s, 0x95); },
                  .tstates = 11,
                  .cycles = {m1(0x8000), mem(0x4000), internal(0x4000, 1), mem(0x4000)},
                  .effects = {write(0x4000, 0x80)},
                  .sets_flags = true,
                  .data = {{0x4000, 0x7F}}},
        InstrCase{.what = "DEC A to 0x7F",
                  .program = {0x3D},
                  .setup = [](Z80& s) { s.af = 0x8000; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x7F3E; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)},
                  .sets_flags = true},
        InstrCase{.what = "ADD HL,BC carries from bit 11",
                  .program = {0x09},
                  .setup = [](Z80& s) { s.regs.hl = 0x0FFF, s.regs.bc = 1, set_f(s, 0xC5); },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.regs.hl = s.memptr = 0x1000, set_f(s, 0xD4); },
                  .tstates = 11,
                  .cycles = {m1(0x8000), internal(kIr1, 7)},
                  .sets_flags = true},
        InstrCase{.what = "SBC HL,BC overflows",
                  .program = {0xED, 0x42},
                  .setup = [](Z80& s) { s.regs.hl = 0x8000, s.regs.bc = 1; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.hl = 0x7FFF, s.memptr = 0x8001, set_f(s, 0x3E); },
                  .tstates = 15,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 7)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "SLL B",
                  .program = {0xCB, 0x30},
                  .setup = [](Z80& s) { s.regs.bc = 0x8000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.bc = 0x0100, set_f(s, 0x01); },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "RLD",
                  .program = {0xED, 0x6F},
                  .setup = [](Z80& s) { s.regs.hl = 0x4000, s.af = 0x1201; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.memptr = 0x4001, s.af = 0x1909; },
                  .tstates = 18,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 4), mem(0x4000)},
                  .effects = {write(0x4000, 0x42)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x94}}},
        InstrCase{.what = "BIT 7,(HL) takes bits 5 and 3 from MEMPTR",
                  .program = {0xCB, 0x7E},
                  .setup = [](Z80& s) { s.regs.hl = 0x4000, s.memptr = 0x2800, set_f(s, 0x01); },
                  .expect = [](Z80& s) { s.pc = 0x8002, set_f(s, 0xB9); },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 1)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0xD7}}},
        InstrCase{.what = "BIT 7,(HL) with the bit clear ignores the byte's bits 5 and 3",
                  .program = {0xCB, 0x7E},
                  .setup = [](Z80& s) { s.regs.hl = 0x4000, set_f(s, 0x01); },
                  .expect = [](Z80& s) { s.pc = 0x8002, set_f(s, 0x55); },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 1)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x28}}},
        InstrCase{.what = "CPI finds the byte",
                  .program = {0xED, 0xA1},
                  .setup = [](Z80& s) { s.regs = {1, 0, 0x4000}, s.af = 0x1001, s.memptr = 0x1000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0, 0x4001}, s.memptr = 0x1001, set_f(s, 0x43); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 5)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x10}}},
        InstrCase{.what = "CPD steps MEMPTR down",
                  .program = {0xED, 0xA9},
                  .setup = [](Z80& s) { s.regs = {1, 0, 0x4000}, s.af = 0x1001, s.memptr = 0x1000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0, 0x3FFF}, s.memptr = 0x0FFF, set_f(s, 0x43); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 5)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x10}}},
        InstrCase{.what = "CPIR repeats past a different byte",
                  .program = {0xED, 0xB1},
                  .setup = [](Z80& s) { s.regs = {2, 0, 0x4000}, s.af = 0x1000; },
                  .expect = [](Z80& s) { s.regs = {1, 0, 0x4001}, s.memptr = 0x8001, set_f(s, 0x3E); },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 5), internal(0x4000, 5)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x01}}},
        InstrCase{.what = "ADD A,B overflows into the sign",
                  .program = {0x80},
                  .setup = [](Z80& s) { s.af = 0x7F00, s.regs.bc = 0x0100; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x8094; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)},
                  .sets_flags = true},
        InstrCase{.what = "SUB n",
                  .program = {0xD6, 0x01},
                  .setup = [](Z80& s) { s.af = 0x8000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x7F3E; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x8001)},
                  .sets_flags = true},
        InstrCase{.what = "ADC A,n adds the carry",
                  .program = {0xCE, 0x00},
                  .setup = [](Z80& s) { s.af = 0xFF01; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x0051; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x8001)},
                  .sets_flags = true},
        InstrCase{.what = "SBC A,B subtracts the carry",
                  .program = {0x98},
                  .setup = [](Z80& s) { s.af = 0x0001; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0xFFBB; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)},
                  .sets_flags = true},
        InstrCase{.what = "AND n",
                  .program = {0xE6, 0xF0},
                  .setup = [](Z80& s) { s.af = 0x0F01; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x0054; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x8001)},
                  .sets_flags = true},
        InstrCase{.what = "OR B",
                  .program = {0xB0},
                  .setup = [](Z80& s) { s.af = 0x2813; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x282C; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)},
                  .sets_flags = true},
        InstrCase{.what = "XOR (HL)",
                  .program = {0xAE},
                  .setup = [](Z80& s) { s.af = 0xFF00, s.regs.hl = 0x4000; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0xF0A4; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x4000)},
                  .sets_flags = true,
                  .data = {{0x4000, 0x0F}}},
        InstrCase{.what = "CP (HL) takes bits 5 and 3 from the operand",
                  .program = {0xBE},
                  .setup = [](Z80& s) { s.af = 0x2800, s.regs.hl = 0x4000; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x2802; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x4000)},
                  .sets_flags = true,
                  .data = {{0x4000, 0x00}}},
        InstrCase{.what = "RLCA keeps S, Z and P/V",
                  .program = {0x07},
                  .setup = [](Z80& s) { s.af = 0x80C4; },
                  .expect = [](Z80& s) { s.pc = 0x8001, s.af = 0x01C5; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)},
                  .sets_flags = true},
        InstrCase{.what = "NEG of 0x80 overflows",
                  .program = {0xED, 0x44},
                  .setup = [](Z80& s) { s.af = 0x8000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x8087; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "ADC HL,DE adds the carry",
                  .program = {0xED, 0x5A},
                  .setup = [](Z80& s) { s.regs.hl = 0x7FFF, s.af = 0x0001; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.hl = s.memptr = 0x8000, s.af = 0x0094; },
                  .tstates = 15,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 7)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "BIT 0,A takes bits 5 and 3 from A",
                  .program = {0xCB, 0x47},
                  .setup = [](Z80& s) { s.af = 0x2800; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x287C; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .sets_flags = true,
                  .r_steps = 2},
        InstrCase{.what = "SET 0,(HL) is not a flag result",
                  .program = {0xCB, 0xC6},
                  .setup = [](Z80& s) { s.regs.hl = 0x4000, s.af = 0x00D7; },
                  .expect = [](Z80& s) { s.pc = 0x8002; },
                  .tstates = 15,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 1), mem(0x4000)},
                  .effects = {write(0x4000, 0x81)},
                  .r_steps = 2,
                  .data = {{0x4000, 0x80}}},
        InstrCase{.what = "CPIR stops on a match",
                  .program = {0xED, 0xB1},
                  .setup = [](Z80& s) { s.regs = {5, 0, 0x4000}, s.af = 0x1000, s.memptr = 0x1000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {4, 0, 0x4001}, s.memptr = 0x1001, set_f(s, 0x46); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x4000), internal(0x4000, 5)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x4000, 0x10}}},
        InstrCase{.what = "DD before NEG",
                  .program = {0xDD, 0xED, 0x44},
                  .setup = [](Z80& s) { s.af = 0x0100; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.af = 0xFFBB; },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), m1(0x8002)},
                  .sets_flags = true,
                  .r_steps = 3,
                  .steps = 2},
        InstrCase{.what = "ADD IX,BC",
                  .program = {0xDD, 0x09},
                  .setup = [](Z80& s) { s.index.ix = 0x0FFF, s.regs = {1, 0, 0x5555}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.index.ix = s.memptr = 0x1000, set_f(s, 0x10); },
                  .tstates = 15,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 7)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2}));

// Builds a row for DAA from two whole AF words, A in the high byte and F in the low byte. The
// correction depends on the incoming N, H and C as well as on A, so the input flags belong to the
// case as much as the number does. The rows share one name, so a failing one is told apart by its
// position in the Daa list.
InstrCase daa(uint16_t af_before, uint16_t af_after) {
    // The lambdas capture their words by value because they run long after this function has
    // returned; captured by reference, they would read parameters that no longer exist.
    return {.what = "DAA",
            .program = {0x27},
            .setup = [af_before](Z80& s) { s.af = af_before; },
            .expect = [af_after](Z80& s) { s.pc = 0x8001, s.af = af_after; },
            .tstates = 4,
            .cycles = {m1(0x8000)},
            .sets_flags = true};
}

// Each pair takes another path through the correction. 0x9A without flags has a low digit above 9
// and is above 0x99, so 0x66 is added and A wraps to 0x00 with Z, H, P/V and C set, F = 0x55. 0x1B
// with N and H subtracts 6 and gives 0x15; H clears because the low digit B needs no borrow. C
// alone adds 0x60 to 0x00. N and C turn 0x80 into 0x20. 0x99 is the largest value that needs no
// correction, and only its flags change.
INSTANTIATE_TEST_SUITE_P(Daa, Instruction,
                         testing::Values(daa(0x9A00, 0x0055), daa(0x1B12, 0x1502), daa(0x0F00, 0x1510),
                                         daa(0x0001, 0x6025), daa(0x8003, 0x2023), daa(0x9900, 0x998C)));

// The block rows pin which B reaches the port. INI with BC = 0x0180 reads port 0x0180, before B is
// decremented, while OUTI with BC = 0x0155 writes port 0x0055, after it. INI's flags use the byte
// plus C+1: 0x99 + 0x81 = 0x11A overflows a byte, so H and C are set, N is bit 7 of the byte, Z
// comes from B = 0, and F is 0x53. IND adds C-1 instead, 0x99 + 0x7F = 0x118, whose low three bits
// have even parity, so P/V is added and F is 0x57. OUTI and OUTD use the stepped L in that sum.
INSTANTIATE_TEST_SUITE_P(
    Io, Instruction,
    testing::Values(
        InstrCase{.what = "OUT (n),A",
                  .program = {0xD3, 0xFF},
                  .setup = [](Z80& s) { set_a(s, 0x12); },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.memptr = 0x1200; },
                  .tstates = 11,
                  .cycles = {m1(0x8000), mem(0x8001), io(0x12FF)},
                  .effects = {out(0x12FF, 0x12)}},
        InstrCase{.what = "IN A,(n) leaves F",
                  .program = {0xDB, 0xFE},
                  .setup = [](Z80& s) { s.af = 0x12D7; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.memptr = 0x12FF, set_a(s, 0x5A); },
                  .tstates = 11,
                  .cycles = {m1(0x8000), mem(0x8001), io(0x12FE)},
                  .effects = {in(0x12FE, 0x5A)},
                  .in_byte = 0x5A},
        InstrCase{.what = "IN B,(C) of 0 sets Z and P/V",
                  .program = {0xED, 0x40},
                  .setup = [](Z80& s) { s.regs.bc = 0x12FE, set_f(s, 0x01); },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.bc = 0x00FE, s.memptr = 0x12FF, set_f(s, 0x45); },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), io(0x12FE)},
                  .effects = {in(0x12FE, 0x00)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .in_byte = 0x00},
        InstrCase{.what = "IN F,(C) changes only F",
                  .program = {0xED, 0x70},
                  .setup = [](Z80& s) { s.regs.bc = 0x1234, s.af = 0x7701; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.memptr = 0x1235, set_f(s, 0xA9); },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), io(0x1234)},
                  .effects = {in(0x1234, 0xA8)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .in_byte = 0xA8},
        InstrCase{.what = "OUT (C),0",
                  .program = {0xED, 0x71},
                  .setup = [](Z80& s) { s.regs.bc = 0x1234, s.af = 0x7701; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.memptr = 0x1235; },
                  .tstates = 12,
                  .cycles = {m1(0x8000), m1(0x8001), io(0x1234)},
                  .effects = {out(0x1234, 0x00)},
                  .r_steps = 2},
        InstrCase{.what = "INI with B = 1 reads port 0x01xx",
                  .program = {0xED, 0xA2},
                  .setup = [](Z80& s) { s.regs = {0x0180, 0, 0x4000}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0x0080, 0, 0x4001}, s.memptr = 0x0181, set_f(s, 0x53); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), io(0x0180), mem(0x4000)},
                  .effects = {in(0x0180, 0x99), write(0x4000, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .in_byte = 0x99},
        InstrCase{.what = "OUTI with B = 1 writes port 0x00xx",
                  .program = {0xED, 0xA3},
                  .setup = [](Z80& s) { s.regs = {0x0155, 0, 0x40F0}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0x0055, 0, 0x40F1}, s.memptr = 0x0056, set_f(s, 0x53); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), mem(0x40F0), io(0x0055)},
                  .effects = {out(0x0055, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x40F0, 0x99}}},
        InstrCase{.what = "IND",
                  .program = {0xED, 0xAA},
                  .setup = [](Z80& s) { s.regs = {0x0180, 0, 0x4000}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0x0080, 0, 0x3FFF}, s.memptr = 0x017F, set_f(s, 0x57); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), io(0x0180), mem(0x4000)},
                  .effects = {in(0x0180, 0x99), write(0x4000, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .in_byte = 0x99},
        InstrCase{.what = "OUTD",
                  .program = {0xED, 0xAB},
                  .setup = [](Z80& s) { s.regs = {0x0155, 0, 0x40F0}; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0x0055, 0, 0x40EF}, s.memptr = 0x0054, set_f(s, 0x57); },
                  .tstates = 16,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), mem(0x40F0), io(0x0055)},
                  .effects = {out(0x0055, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x40F0, 0x99}}},
        InstrCase{.what = "INIR repeating",
                  .program = {0xED, 0xB2},
                  .setup = [](Z80& s) { s.regs = {0x0280, 0, 0x4000}; },
                  .expect = [](Z80& s) { s.regs = {0x0180, 0, 0x4001}, s.memptr = 0x0281, set_f(s, 0x17); },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), io(0x0280), mem(0x4000), internal(0x4000, 5)},
                  .effects = {in(0x0280, 0x99), write(0x4000, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .in_byte = 0x99},
        InstrCase{.what = "OTIR repeating",
                  .program = {0xED, 0xB3},
                  .setup = [](Z80& s) { s.regs = {0x0255, 0, 0x40F0}; },
                  .expect = [](Z80& s) { s.regs = {0x0155, 0, 0x40F1}, s.memptr = 0x0156, set_f(s, 0x17); },
                  .tstates = 21,
                  .cycles = {m1(0x8000), m1(0x8001), internal(kIr2, 1), mem(0x40F0), io(0x0155), internal(0x0155, 5)},
                  .effects = {out(0x0155, 0x99)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .data = {{0x40F0, 0x99}}}));

// A taken and an untaken form differ in cycles, not only in PC. An untaken CALL still reads both
// address bytes and loads MEMPTR, whereas an untaken JR or DJNZ reads its displacement and leaves
// MEMPTR alone; the planted 0x1357 would reveal a write. Displacements are signed and count from
// the following instruction: 0x80 is -128, so JR at 0x8000 lands on 0x8002 - 0x80 = 0x7F82. CALL
// pushes 0x8003, high byte first at 0xBFFF, then the low byte at 0xBFFE. Setting F to 0x40 makes
// NZ false.
INSTANTIATE_TEST_SUITE_P(
    Jumps, Instruction,
    testing::Values(
        InstrCase{.what = "CALL nn",
                  .program = {0xCD, 0x34, 0x12},
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x1234, s.sp = 0xBFFE; },
                  .tstates = 17,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002), internal(0x8002, 1), mem(0xBFFF), mem(0xBFFE)},
                  .effects = {write(0xBFFF, 0x80), write(0xBFFE, 0x03)}},
        InstrCase{.what = "CALL NZ not taken",
                  .program = {0xC4, 0x34, 0x12},
                  .setup = [](Z80& s) { set_f(s, 0x40); },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x1234; },
                  .tstates = 10,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002)}},
        InstrCase{.what = "RST 28h",
                  .program = {0xEF},
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x0028, s.sp = 0xBFFE; },
                  .tstates = 11,
                  .cycles = {m1(0x8000), internal(kIr1, 1), mem(0xBFFF), mem(0xBFFE)},
                  .effects = {write(0xBFFF, 0x80), write(0xBFFE, 0x01)}},
        InstrCase{.what = "RET NZ taken",
                  .program = {0xC0},
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x1234, s.sp = 0xC002; },
                  .tstates = 11,
                  .cycles = {m1(0x8000), internal(kIr1, 1), mem(0xC000), mem(0xC001)},
                  .data = {{0xC000, 0x34}, {0xC001, 0x12}}},
        InstrCase{.what = "RET NZ not taken",
                  .program = {0xC0},
                  .setup = [](Z80& s) { set_f(s, 0x40); },
                  .expect = [](Z80& s) { s.pc = 0x8001; },
                  .tstates = 5,
                  .cycles = {m1(0x8000), internal(kIr1, 1)}},
        InstrCase{.what = "JP nn",
                  .program = {0xC3, 0x34, 0x12},
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x1234; },
                  .tstates = 10,
                  .cycles = {m1(0x8000), mem(0x8001), mem(0x8002)}},
        InstrCase{.what = "JP (HL) keeps MEMPTR",
                  .program = {0xE9},
                  .setup = [](Z80& s) { s.regs.hl = 0x1234; },
                  .expect = [](Z80& s) { s.pc = 0x1234; },
                  .tstates = 4,
                  .cycles = {m1(0x8000)}},
        InstrCase{.what = "JP (IX)",
                  .program = {0xDD, 0xE9},
                  .setup = [](Z80& s) { s.index.ix = 0x1234, s.regs.hl = 0x5555; },
                  .expect = [](Z80& s) { s.pc = 0x1234; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "DJNZ with B = 1 falls through",
                  .program = {0x10, 0x05},
                  .setup = [](Z80& s) { s.regs.bc = 0x0100, s.memptr = 0x1357; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs.bc = 0; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), internal(kIr1, 1), mem(0x8001)}},
        InstrCase{.what = "DJNZ taken",
                  .program = {0x10, 0xFE},
                  .setup = [](Z80& s) { s.regs.bc = 0x0200; },
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x8000, s.regs.bc = 0x0100; },
                  .tstates = 13,
                  .cycles = {m1(0x8000), internal(kIr1, 1), mem(0x8001), internal(0x8001, 5)}},
        InstrCase{.what = "JR NZ not taken keeps MEMPTR",
                  .program = {0x20, 0x05},
                  .setup = [](Z80& s) { set_f(s, 0x40), s.memptr = 0x1357; },
                  .expect = [](Z80& s) { s.pc = 0x8002; },
                  .tstates = 7,
                  .cycles = {m1(0x8000), mem(0x8001)}},
        InstrCase{.what = "JR NZ taken backwards",
                  .program = {0x20, 0x80},
                  .expect = [](Z80& s) { s.pc = s.memptr = 0x7F82; },
                  .tstates = 12,
                  .cycles = {m1(0x8000), mem(0x8001), internal(0x8001, 5)}}));

// A DD or FD prefix counts as a step of its own, so these rows need steps = 2, or 3 with two
// prefixes. For DD CB the displacement and the last opcode byte are plain memory reads, not M1
// cycles, so r_steps stays 2 for four bytes. The displacement is signed: IY = 0x4000 with d = 0xFF
// addresses 0x3FFF, and MEMPTR takes that address. Several setups also give HL or the index
// register a distinct value so that using the wrong one shows up. With (IX+d) present, H means H
// itself and not IXH.
INSTANTIATE_TEST_SUITE_P(
    Indexed, Instruction,
    testing::Values(
        InstrCase{.what = "LD (IX+d),n",
                  .program = {0xDD, 0x36, 0x10, 0xAB},
                  .setup = [](Z80& s) { s.index.ix = 0x4000; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x4010; },
                  .tstates = 19,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x4010)},
                  .effects = {write(0x4010, 0xAB)},
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "DD 66 loads H, not IXH",
                  .program = {0xDD, 0x66, 0xFE},
                  .setup = [](Z80& s) { s.index.ix = 0x4000, s.regs.hl = 0x1122; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.regs.hl = 0x7722, s.memptr = 0x3FFE; },
                  .tstates = 19,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), internal(0x8002, 5), mem(0x3FFE)},
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x3FFE, 0x77}}},
        InstrCase{.what = "DD 26 loads IXH",
                  .program = {0xDD, 0x26, 0x99},
                  .setup = [](Z80& s) { s.index.ix = 0x1234, s.regs.hl = 0x5678; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.index.ix = 0x9934; },
                  .tstates = 11,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002)},
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "DD EB exchanges DE and HL",
                  .program = {0xDD, 0xEB},
                  .setup = [](Z80& s) { s.regs = {0, 0x1111, 0x2222}, s.index.ix = 0x3333; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.regs = {0, 0x2222, 0x1111}; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "EX (SP),IX",
                  .program = {0xDD, 0xE3},
                  .setup = [](Z80& s) { s.index.ix = 0xABCD, s.regs.hl = 0x5555; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.index.ix = s.memptr = 0x1234; },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0xC000), mem(0xC001), internal(0xC001, 1), mem(0xC001),
                             mem(0xC000), internal(0xC000, 2)},
                  .effects = {write(0xC001, 0xAB), write(0xC000, 0xCD)},
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0xC000, 0x34}, {0xC001, 0x12}}},
        InstrCase{.what = "LD (IX+d),H stores H",
                  .program = {0xDD, 0x74, 0x01},
                  .setup = [](Z80& s) { s.index.ix = 0x4000, s.regs.hl = 0x1234; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x4001; },
                  .tstates = 19,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), internal(0x8002, 5), mem(0x4001)},
                  .effects = {write(0x4001, 0x12)},
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "INC (IY+d) with a negative d",
                  .program = {0xFD, 0x34, 0xFF},
                  .setup = [](Z80& s) { s.index.iy = 0x4000; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x3FFF, set_f(s, 0x10); },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), internal(0x8002, 5), mem(0x3FFF),
                             internal(0x3FFF, 1), mem(0x3FFF)},
                  .effects = {write(0x3FFF, 0x10)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x3FFF, 0x0F}}},
        InstrCase{.what = "ADD A,(IY+d)",
                  .program = {0xFD, 0x86, 0x02},
                  .setup = [](Z80& s) { s.index.iy = 0x4000, s.af = 0x0100; },
                  .expect = [](Z80& s) { s.pc = 0x8003, s.memptr = 0x4002, s.af = 0x1010; },
                  .tstates = 19,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), internal(0x8002, 5), mem(0x4002)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x4002, 0x0F}}},
        InstrCase{.what = "ADD A,IXL",
                  .program = {0xDD, 0x85},
                  .setup = [](Z80& s) { s.index.ix = 0x12F0, s.regs.hl = 0x0001, s.af = 0x1000; },
                  .expect = [](Z80& s) { s.pc = 0x8002, s.af = 0x0041; },
                  .tstates = 8,
                  .cycles = {m1(0x8000), m1(0x8001)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2},
        InstrCase{.what = "RLC (IY+d) with a negative d",
                  .program = {0xFD, 0xCB, 0xFE, 0x06},
                  .setup = [](Z80& s) { s.index.iy = 0x4001; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x3FFF, set_f(s, 0x05); },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x3FFF),
                             internal(0x3FFF, 1), mem(0x3FFF)},
                  .effects = {write(0x3FFF, 0x03)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x3FFF, 0x81}}},
        InstrCase{.what = "A second prefix replaces the first",
                  .program = {0xDD, 0xFD, 0x21, 0x34, 0x12},
                  .setup = [](Z80& s) { s.index.ix = 0x5555; },
                  .expect = [](Z80& s) { s.pc = 0x8005, s.index.iy = 0x1234; },
                  .tstates = 18,
                  .cycles = {m1(0x8000), m1(0x8001), m1(0x8002), mem(0x8003), mem(0x8004)},
                  .r_steps = 3,
                  .steps = 3},
        InstrCase{.what = "RLC (IX+d)",
                  .program = {0xDD, 0xCB, 0x05, 0x06},
                  .setup = [](Z80& s) { s.index.ix = 0x4000, s.regs.bc = 0x1122; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x4005, set_f(s, 0x05); },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x4005),
                             internal(0x4005, 1), mem(0x4005)},
                  .effects = {write(0x4005, 0x03)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x4005, 0x81}}},
        InstrCase{.what = "RLC (IX+d) with a copy into B",
                  .program = {0xDD, 0xCB, 0x05, 0x00},
                  .setup = [](Z80& s) { s.index.ix = 0x4000, s.regs.bc = 0x1122; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x4005, s.regs.bc = 0x0322, set_f(s, 0x05); },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x4005),
                             internal(0x4005, 1), mem(0x4005)},
                  .effects = {write(0x4005, 0x03)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x4005, 0x81}}},
        InstrCase{.what = "SET 0,(IX+d) with a copy into B",
                  .program = {0xDD, 0xCB, 0x05, 0xC0},
                  .setup = [](Z80& s) { s.index.ix = 0x4000, s.regs.bc = 0x1122, s.af = 0x00D7; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x4005, s.regs.bc = 0x8122; },
                  .tstates = 23,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x4005),
                             internal(0x4005, 1), mem(0x4005)},
                  .effects = {write(0x4005, 0x81)},
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x4005, 0x80}}},
        InstrCase{.what = "BIT 0,(IX+d) with register field 7 takes bits 5 and 3 from IX+d",
                  .program = {0xDD, 0xCB, 0x01, 0x47},
                  .setup = [](Z80& s) { s.index.ix = 0x27FF; },
                  .expect = [](Z80& s) { s.pc = 0x8004, s.memptr = 0x2800, set_f(s, 0x38); },
                  .tstates = 20,
                  .cycles = {m1(0x8000), m1(0x8001), mem(0x8002), mem(0x8003), internal(0x8003, 2), mem(0x2800),
                             internal(0x2800, 1)},
                  .sets_flags = true,
                  .r_steps = 2,
                  .steps = 2,
                  .data = {{0x2800, 0x01}}}));

// A lighter row than InstrCase for instructions whose bus cycles are not spelled out: it checks
// only the total T-states and where PC ends.
struct TimingCase {
    const char* what;
    std::vector<uint8_t> program;
    uint32_t tstates;
    // Number of step() calls that make up the instruction. A DD or FD prefix takes one by itself,
    // so rows with a prefix pass 2; an ED or CB opcode is fetched within a single step and keeps
    // the default.
    int steps = 1;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TimingCase. Without it, a failing row would be printed as the raw bytes of the struct instead
// of its name.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.what; }

class Timing : public testing::TestWithParam<TimingCase> {};

// The program runs from the unmodified base state, so a row may rely only on what that state
// holds, such as C being clear for the untaken CALL C. The registers and memory left behind are
// not compared.
TEST_P(Timing, TakesItsTStates) {
    RecordingBus host;
    host.poke(0x8000, GetParam().program);
    CoreHandle cpu;
    cpu.load(base_state());
    uint32_t t = 0;
    // The T-states are summed because each step returns only its own share. INC IX is complete
    // only after its second step, when the total must be 10.
    for (int i = 0; i < GetParam().steps; ++i) t += cpu.step(host);
    EXPECT_EQ(t, GetParam().tstates);
    // Shows that exactly the bytes of the program were consumed, so a wrong operand length fails
    // even if the time happens to match. It also means that a row has to end right behind its
    // program: JR e uses a displacement of 0 for that reason, and CALL C is the untaken form.
    EXPECT_EQ(cpucore_pc(cpu.get()), 0x8000 + GetParam().program.size());
}

// The totals follow from the cycles: RRC (HL) is two M1 cycles, a read, one internal T-state and a
// write, 4+4+3+1+3 = 15. ED 54 is another encoding of NEG and must cost the same 8 as ED 44 in the
// Arithmetic table.
INSTANTIATE_TEST_SUITE_P(
    Base, Timing,
    testing::Values(TimingCase{"LD B,C", {0x41}, 4}, TimingCase{"LD B,n", {0x06, 0x00}, 7},
                    TimingCase{"LD (HL),n", {0x36, 0x00}, 10}, TimingCase{"LD BC,nn", {0x01, 0x00, 0x00}, 10},
                    TimingCase{"LD A,(HL)", {0x7E}, 7}, TimingCase{"LD (HL),A", {0x77}, 7},
                    TimingCase{"DEC DE", {0x1B}, 6}, TimingCase{"PUSH AF", {0xF5}, 11}, TimingCase{"POP HL", {0xE1}, 10},
                    TimingCase{"JR e", {0x18, 0x00}, 12}, TimingCase{"RRC (HL)", {0xCB, 0x0E}, 15},
                    TimingCase{"IN A,(C)", {0xED, 0x78}, 12}, TimingCase{"OUT (C),A", {0xED, 0x79}, 12},
                    TimingCase{"NEG mirror ED 54", {0xED, 0x54}, 8}, TimingCase{"RRD", {0xED, 0x67}, 18},
                    TimingCase{"LDI", {0xED, 0xA0}, 16}, TimingCase{"CALL C not taken", {0xDC, 0x00, 0x00}, 10}));

// Without a displacement, a prefix adds just its own M1: LD IX,nn is 10+4 = 14. With one, the
// address also needs the read of d and five internal T-states, so LD B,(IY+d) is 4+4+3+5+3 = 19
// where LD B,(HL) takes 7. In the last row DD has no effect on the IN A,(C) behind it beyond its 4
// T-states: 4+12 = 16.
INSTANTIATE_TEST_SUITE_P(
    Prefixed, Timing,
    testing::Values(TimingCase{"LD IX,nn", {0xDD, 0x21, 0x00, 0x00}, 14, 2},
                    TimingCase{"LD (nn),IX", {0xDD, 0x22, 0x00, 0x00}, 20, 2},
                    TimingCase{"INC IX", {0xDD, 0x23}, 10, 2}, TimingCase{"PUSH IY", {0xFD, 0xE5}, 15, 2},
                    TimingCase{"POP IX", {0xDD, 0xE1}, 14, 2}, TimingCase{"LD SP,IY", {0xFD, 0xF9}, 10, 2},
                    TimingCase{"LD IYL,n", {0xFD, 0x2E, 0x00}, 11, 2},
                    TimingCase{"LD B,(IY+d)", {0xFD, 0x46, 0x00}, 19, 2},
                    TimingCase{"DEC (IX+d)", {0xDD, 0x35, 0x00}, 23, 2},
                    TimingCase{"ED after DD", {0xDD, 0xED, 0x78}, 16, 2}));

// Builds a row for a two-byte ED opcode that changes at most the interrupt mode. AF is filled with
// 0x12D7 and left out of the expect lambda, as is sets_flags, so an opcode that touched A or F
// would fail. Both modes default to 0, which suits opcodes that do nothing at all. The 8 T-states
// are the two M1 cycles, with no further bus activity.
InstrCase ed_nop(const char* what, uint8_t op, uint8_t im_before = 0, uint8_t im_after = 0) {
    return {.what = what,
            .program = {0xED, op},
            .setup = [im_before](Z80& s) { s.im = im_before, s.af = 0x12D7; },
            .expect = [im_after](Z80& s) { s.pc = 0x8002, s.im = im_after; },
            .tstates = 8,
            .cycles = {m1(0x8000), m1(0x8001)},
            .r_steps = 2};
}

// The IM rows start in a different mode from the one they end in, 2 to 0, 0 to 1 and 0 to 2, so an
// opcode wrongly treated as doing nothing cannot pass. The ED 00 row works the other way round: it
// starts in mode 1 and must stay there, which would expose an unwanted reset to 0.
INSTANTIATE_TEST_SUITE_P(EdMisc, Instruction,
                         testing::Values(ed_nop("ED 77 does nothing", 0x77), ed_nop("ED 7F does nothing", 0x7F),
                                         ed_nop("ED 00 does nothing", 0x00, 1, 1), ed_nop("IM 0 as ED 6E", 0x6E, 2, 0),
                                         ed_nop("IM 1 as ED 76", 0x76, 0, 1), ed_nop("IM 2 as ED 7E", 0x7E, 0, 2)));

// SCF and CCF take bits 5 and 3 from A after a flag result, else from A OR F.
struct LatchCase {
    const char* what;
    std::vector<uint8_t> program;
    // Counts step() calls, not instructions: CP, DD, SCF needs 3 because the prefix is a step
    // between the other two.
    int steps;
    // May be left null, in which case the row runs from the base state, where A is 0.
    std::function<void(Z80&)> setup;
    // The whole expected F, not just bits 5 and 3, so the rows also check that S, Z and P/V
    // survive and what becomes of H, N and C.
    uint8_t f;
    // Byte returned by each port read, whatever the port. The IN A,(n) row needs 0x00 here: with
    // the default 0xFF, A would supply bits 5 and 3 by itself, and both rules would give the same
    // F.
    uint8_t in_byte = 0xFF;
};

void PrintTo(const LatchCase& c, std::ostream* os) { *os << c.what; }

class ScfCcfLatch : public testing::TestWithParam<LatchCase> {};

// Runs a short sequence whose last instruction is SCF or CCF, then looks only at F. What matters
// is the step just before: whether it produced flags decides which source the last one uses, so
// the rows differ mainly in what they put there.
TEST_P(ScfCcfLatch, PicksBits5And3) {
    const auto& c = GetParam();
    Z80 s = base_state();
    if (c.setup) c.setup(s);
    RecordingBus host;
    host.poke(0x8000, c.program);
    host.poke(0xC000, {0x28, 0x00});  // for POP AF: F = 0x28, A = 0
    // A local copy lets the handler below capture a plain byte by value instead of holding on to
    // the parameter.
    const uint8_t in_byte = c.in_byte;
    host.port_in = [in_byte](uint16_t) { return in_byte; };
    CoreHandle cpu;
    cpu.load(s);
    for (int i = 0; i < c.steps; ++i) cpu.step(host);
    // Confirms that the steps covered the whole program. With too small a count, the F compared
    // below would belong to the instruction before SCF or CCF.
    EXPECT_EQ(cpucore_pc(cpu.get()), 0x8000 + c.program.size());
    // The low byte of AF is F; the mask drops A, which the rows do not check.
    EXPECT_EQ(cpucore_af(cpu.get()) & 0xFF, c.f);
}

// CP 0x28 with A = 0 leaves F = 0xBB, with bits 5 and 3 taken from the operand. SCF right after it
// uses A alone and gives 0x81. With DD in between, the previous step is no longer a flag result,
// so A OR F applies, the bits in F survive and the outcome is 0xA9. CCF moves the old C into H,
// hence 0x90. In the double SCF row, the first still sees A OR F and leaves 0x29; being a flag
// result itself, it makes the second use A = 0, which gives 0x01. POP AF writes F but does not
// count as a flag result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScfCcfLatch,
    testing::Values(LatchCase{"XOR A, SCF", {0xAF, 0x37}, 2, [](Z80& s) { s.af = 0x5528; }, 0x45},
                    LatchCase{"LD A,0 with F = 0x28, SCF", {0x3E, 0x00, 0x37}, 2, [](Z80& s) { s.af = 0x0028; }, 0x29},
                    LatchCase{"CP 0x28, SCF", {0xFE, 0x28, 0x37}, 2, nullptr, 0x81},
                    LatchCase{"CP 0x28, DD, SCF", {0xFE, 0x28, 0xDD, 0x37}, 3, nullptr, 0xA9},
                    LatchCase{"CP 0x28, CCF", {0xFE, 0x28, 0x3F}, 2, nullptr, 0x90},
                    LatchCase{"LD A,0 with F = 0x29, CCF", {0x3E, 0x00, 0x3F}, 2, [](Z80& s) { s.af = 0x0029; }, 0x38},
                    LatchCase{"SCF counts as a flag result",
                              {0x37, 0x37},
                              2,
                              [](Z80& s) { s.af = 0x0028, s.flavour = {false, false}; },
                              0x01},
                    LatchCase{"POP AF does not", {0xAF, 0xF1, 0x37}, 3, nullptr, 0x29},
                    LatchCase{"IN A,(n) does not", {0xFE, 0x28, 0xDB, 0xFE, 0x37}, 3, nullptr, 0xA9, 0x00}));

// Checks the time at which the bus is asked for waits and that an answer delays what follows. PUSH
// BC is an M1, one internal T-state and two writes, high byte first.
TEST(WaitStates, PushBcWithTwoPerMemoryCycle) {
    Z80 s = base_state();
    s.regs.bc = 0x1234;
    RecordingBus host;
    host.poke(0x8000, {0xC5});
    // Only memory cycles are slowed. The opcode fetch and the internal cycle are still asked about
    // but get 0, so their entries appear in the log without adding time.
    host.wait_states = [](uint16_t, BusCycle k, uint32_t) { return k == Memory ? 2u : 0u; };
    CoreHandle cpu;
    cpu.load(s);
    // A start other than zero shows that the logged times come from the running clock and are not
    // counted from the start of the step.
    cpu.clock = 1000;
    // The plain 11 T-states plus 2 for each of the two writes.
    EXPECT_EQ(cpu.step(host), 15u);
    // A wait call carries the start of its cycle, and a write carries the end. The first write is
    // asked about at 1005, waits 2, takes 3 and is logged at 1010, which is also where the second
    // cycle starts; that one ends at 1015. Fetches and reads are logged without a time.
    EXPECT_EQ(host.log, (std::vector<Event>{wait(OpcodeFetch, 0x8000, 1000), fetch(0x8000, 0xC5),
                                            wait(Internal, kIr1, 1004), wait(Memory, 0xBFFF, 1005),
                                            write(0xBFFF, 0x12, 1010), wait(Memory, 0xBFFE, 1010),
                                            write(0xBFFE, 0x34, 1015)}));
}

// A row for the sum of waits over one instruction: one kind of cycle is slowed by a fixed amount,
// and only the total is compared.
struct WaitCase {
    const char* what;
    std::vector<uint8_t> program;
    BusCycle slowed;
    // T-states added for each wait call of the slowed kind, not for each T-state of the cycle.
    uint32_t extra;
    // The total including the waits, not the instruction's normal time.
    uint32_t tstates;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.what; }

class WaitSum : public testing::TestWithParam<WaitCase> {};

// Only the named kind is slowed; a group of internal cycles asks once and is lengthened once.
TEST_P(WaitSum, AddsEachAnswerOnce) {
    const auto& c = GetParam();
    RecordingBus host;
    host.poke(0x8000, c.program);
    // Capturing the row by reference is enough because the handler is used only inside this test
    // body, while the parameter is still alive.
    host.wait_states = [&c](uint16_t, BusCycle k, uint32_t) { return k == c.slowed ? c.extra : 0u; };
    CoreHandle cpu;
    cpu.load(base_state());
    // Just one step is run, so a program starting with DD or FD would measure the prefix alone;
    // the rows use unprefixed or ED opcodes.
    EXPECT_EQ(cpu.step(host), c.tstates);
}

// ADD HL,BC shows the grouping: its 7 internal T-states are one group, so a wait of 1 gives 11+1 =
// 12, not 18. A repeating LDIR has two groups, the 2 after the copy and the 5 for the repeat, so
// 21 + 2*2 = 25. LD HL,nn makes two memory reads besides its fetch, 10 + 2*3 = 16; the fetch is a
// kind of its own and is not slowed. OUT (n),A has a single port cycle, 11+5 = 16.
INSTANTIATE_TEST_SUITE_P(Cases, WaitSum,
                         testing::Values(WaitCase{"NOP", {0x00}, OpcodeFetch, 1, 5},
                                         WaitCase{"ADD HL,BC", {0x09}, Internal, 1, 12},
                                         WaitCase{"LD HL,nn", {0x21, 0x00, 0x00}, Memory, 3, 16},
                                         WaitCase{"OUT (n),A", {0xD3, 0x00}, Io, 5, 16},
                                         WaitCase{"LDIR repeating", {0xED, 0xB0, 0x00}, Internal, 2, 25}));

// The clock is u32 and wraps; the write still carries the end of its cycle.
TEST(WaitStates, TimesWrapModulo32Bits) {
    Z80 s = base_state();
    s.regs.hl = 0x4000;
    // With no wait_states handler set, the bus adds no time, yet the wait calls are still logged,
    // and they are what makes the clock visible here.
    RecordingBus host;
    host.poke(0x8000, {0x36, 0xAB});
    CoreHandle cpu;
    cpu.load(s);
    // Two T-states short of the wrap, so it happens inside the 4 T-states of the opcode fetch.
    cpu.clock = 0xFFFFFFFE;
    // The returned count is a duration and must stay 10, even though the clock ends at a smaller
    // number than it started from.
    EXPECT_EQ(cpu.step(host), 10u);
    // 0xFFFFFFFE + 4 wraps to 2, where the operand read starts. That takes 3, so the write cycle
    // starts at 5 and its write is logged with 8.
    EXPECT_EQ(host.log, (std::vector<Event>{wait(OpcodeFetch, 0x8000, 0xFFFFFFFE), fetch(0x8000, 0x36),
                                            wait(Memory, 0x8001, 2), read(0x8001, 0xAB), wait(Memory, 0x4000, 5),
                                            write(0x4000, 0xAB, 8)}));
}

// A row that pins the complete bus log of an instruction, because the order of reads and wait
// calls does not show in the T-states or in the final registers.
struct WordReadCase {
    const char* what;
    std::vector<uint8_t> program;
    // Expected log in exact order, from the wait call of the opcode fetch onwards. Times are
    // relative to a clock that starts at 0.
    std::vector<Event> events;
};

void PrintTo(const WordReadCase& c, std::ostream* os) { *os << c.what; }

class WordRead : public testing::TestWithParam<WordReadCase> {};

// Both bytes of a word are read before the second byte's wait call.
TEST_P(WordRead, ReadsBothBytesBeforeTheSecondWait) {
    const auto& c = GetParam();
    Z80 s = base_state();
    // Only EX (SP),HL uses this value: it writes 0xAB to 0xC001 and 0xCD to 0xC000. The other rows
    // read their word from the program or the stack.
    s.regs.hl = 0xABCD;
    RecordingBus host;
    host.poke(0x8000, c.program);
    // SP is 0xC000 in the base state, so this is the word 0x1234 that POP BC, RET and EX (SP),HL
    // take from the stack, low byte first.
    host.poke(0xC000, {0x34, 0x12});
    CoreHandle cpu;
    cpu.load(s);
    cpu.step(host);
    // Compares the full vectors, so an additional, missing or swapped bus event fails the row.
    EXPECT_EQ(host.log, c.events);
}

// In each row, the second byte's read stands before its own wait call: POP BC asks at 4, reads
// 0xC000 and 0xC001, and only then asks about 0xC001 at 7. A bus whose contents change with time
// would notice the difference. Writes are not paired like this. CALL nn asks at 11 and writes 0x80
// at 14, then asks at 14 and writes 0x03 at 17. EX (SP),HL has the same write pattern, high byte
// first, and ends with an internal group asked about at 17, after the last write.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordRead,
    testing::Values(
        WordReadCase{"LD HL,nn",
                     {0x21, 0x34, 0x12},
                     {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0x21), wait(Memory, 0x8001, 4), read(0x8001, 0x34),
                      read(0x8002, 0x12), wait(Memory, 0x8002, 7)}},
        WordReadCase{"POP BC",
                     {0xC1},
                     {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xC1), wait(Memory, 0xC000, 4), read(0xC000, 0x34),
                      read(0xC001, 0x12), wait(Memory, 0xC001, 7)}},
        WordReadCase{"RET",
                     {0xC9},
                     {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xC9), wait(Memory, 0xC000, 4), read(0xC000, 0x34),
                      read(0xC001, 0x12), wait(Memory, 0xC001, 7)}},
        WordReadCase{"CALL nn",
                     {0xCD, 0x34, 0x12},
                     {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xCD), wait(Memory, 0x8001, 4), read(0x8001, 0x34),
                      read(0x8002, 0x12), wait(Memory, 0x8002, 7), wait(Internal, 0x8002, 10), wait(Memory, 0xBFFF, 11),
                      write(0xBFFF, 0x80, 14), wait(Memory, 0xBFFE, 14), write(0xBFFE, 0x03, 17)}},
        WordReadCase{"EX (SP),HL",
                     {0xE3},
                     {wait(OpcodeFetch, 0x8000, 0), fetch(0x8000, 0xE3), wait(Memory, 0xC000, 4), read(0xC000, 0x34),
                      read(0xC001, 0x12), wait(Memory, 0xC001, 7), wait(Internal, 0xC001, 10), wait(Memory, 0xC001, 11),
                      write(0xC001, 0xAB, 14), wait(Memory, 0xC000, 14), write(0xC000, 0xCD, 17),
                      wait(Internal, 0xC000, 17)}}));

}  // namespace
}  // namespace cpucore_test
