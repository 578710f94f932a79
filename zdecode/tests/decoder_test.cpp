// Texts and lengths of every opcode family, written out by hand from the Zilog mnemonics.
#include "zdecode/decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using zdecode::decode_instruction;
using zdecode::Decoded;

// One expectation: the byte window handed to decode_instruction and the exact text and length it
// must give back. The suites below list these, and the same struct serves both the plain Z80 forms
// and the Next's own instructions, whose tests call the decoder with different flags.
struct DecodeCase {
    // The whole window the decoder may look at. It may be empty or stop in the middle of an
    // instruction; the Incomplete suite depends on both.
    std::vector<uint8_t> bytes;
    std::string text;
    // Bytes consumed, prefixes and operands included. For a cut-off instruction this is 1, not the
    // size of the window.
    uint8_t length;
};

// gtest prints the parameter through this operator when a case fails, so the report shows the
// mnemonic instead of a dump of the struct. It has to sit in the same namespace as DecodeCase for
// argument-dependent lookup to find it.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.text; }

// Fixture for forms that decode alike with the Next's table on or off. An opcode of that table,
// such as ED 23, cannot be listed under it, because one of the two passes would give a different
// text; those go to Z80nForm.
class Z80Form : public testing::TestWithParam<DecodeCase> {};

// Decodes each case twice, once per flag value, and expects the same answer both times.
TEST_P(Z80Form, DecodesToItsTextAndLength) {
    const DecodeCase& c = GetParam();
    // The Next's table must not claim anything outside its own code points.
    for (bool z80n : {false, true}) {
        // Text and length are compared together. The parentheses around Decoded are needed because
        // the macro would otherwise split its arguments at the comma inside the braces. EXPECT
        // rather than ASSERT lets the second pass run after the first fails, and the streamed flag
        // tells them apart.
        EXPECT_EQ(decode_instruction(c.bytes, z80n), (Decoded{c.text, c.length})) << "z80n " << z80n;
    }
}

// Word operands are stored low byte first, so 01 34 12 reads as 0x1234. Relative jumps show their
// raw offset byte, not a target address: 18 FE is JR 0xfe, since the decoder is given no address.
// RST takes its target from bits 3 to 5 of the opcode, so FF & 0x38 gives 0x38. 76 is HALT where
// the load pattern would give LD (HL), (HL), and register pair 3 is SP in 31 but AF in F1 and F5.
INSTANTIATE_TEST_SUITE_P(
    BasePage, Z80Form,
    testing::Values(
        DecodeCase{{0x00}, "NOP", 1}, DecodeCase{{0x08}, "EX AF, AF'", 1}, DecodeCase{{0x10, 0x10}, "DJNZ 0x10", 2},
        DecodeCase{{0x18, 0xFE}, "JR 0xfe", 2}, DecodeCase{{0x38, 0x05}, "JR C, 0x05", 2},
        DecodeCase{{0x01, 0x34, 0x12}, "LD BC, 0x1234", 3}, DecodeCase{{0x31, 0x00, 0xF0}, "LD SP, 0xf000", 3},
        DecodeCase{{0x09}, "ADD HL, BC", 1}, DecodeCase{{0x39}, "ADD HL, SP", 1}, DecodeCase{{0x02}, "LD (BC), A", 1},
        DecodeCase{{0x1A}, "LD A, (DE)", 1}, DecodeCase{{0x22, 0x3A, 0x5C}, "LD (0x5c3a), HL", 3},
        DecodeCase{{0x2A, 0x00, 0x40}, "LD HL, (0x4000)", 3}, DecodeCase{{0x32, 0x3A, 0x5C}, "LD (0x5c3a), A", 3},
        DecodeCase{{0x3A, 0x3A, 0x5C}, "LD A, (0x5c3a)", 3}, DecodeCase{{0x23}, "INC HL", 1},
        DecodeCase{{0x3B}, "DEC SP", 1}, DecodeCase{{0x34}, "INC (HL)", 1}, DecodeCase{{0x3D}, "DEC A", 1},
        DecodeCase{{0x3E, 0x3F}, "LD A, 0x3f", 2}, DecodeCase{{0x36, 0x12}, "LD (HL), 0x12", 2},
        DecodeCase{{0x07}, "RLCA", 1}, DecodeCase{{0x1F}, "RRA", 1}, DecodeCase{{0x27}, "DAA", 1},
        DecodeCase{{0x2F}, "CPL", 1}, DecodeCase{{0x37}, "SCF", 1}, DecodeCase{{0x3F}, "CCF", 1},
        DecodeCase{{0x41}, "LD B, C", 1}, DecodeCase{{0x66}, "LD H, (HL)", 1}, DecodeCase{{0x70}, "LD (HL), B", 1},
        DecodeCase{{0x76}, "HALT", 1}, DecodeCase{{0x80}, "ADD A, B", 1}, DecodeCase{{0x8E}, "ADC A, (HL)", 1},
        DecodeCase{{0x92}, "SUB D", 1}, DecodeCase{{0x9F}, "SBC A, A", 1}, DecodeCase{{0xA3}, "AND E", 1},
        DecodeCase{{0xAC}, "XOR H", 1}, DecodeCase{{0xB5}, "OR L", 1}, DecodeCase{{0xBE}, "CP (HL)", 1},
        DecodeCase{{0xC0}, "RET NZ", 1}, DecodeCase{{0xF8}, "RET M", 1}, DecodeCase{{0xC1}, "POP BC", 1},
        DecodeCase{{0xF1}, "POP AF", 1}, DecodeCase{{0xE5}, "PUSH HL", 1}, DecodeCase{{0xF5}, "PUSH AF", 1},
        DecodeCase{{0xC9}, "RET", 1}, DecodeCase{{0xD9}, "EXX", 1}, DecodeCase{{0xE9}, "JP (HL)", 1},
        DecodeCase{{0xF9}, "LD SP, HL", 1}, DecodeCase{{0xC2, 0x34, 0x12}, "JP NZ, 0x1234", 3},
        DecodeCase{{0xE2, 0x00, 0x80}, "JP PO, 0x8000", 3}, DecodeCase{{0xC3, 0x00, 0x00}, "JP 0x0000", 3},
        DecodeCase{{0xD3, 0xFE}, "OUT (0xfe), A", 2}, DecodeCase{{0xDB, 0xFE}, "IN A, (0xfe)", 2},
        DecodeCase{{0xE3}, "EX (SP), HL", 1}, DecodeCase{{0xEB}, "EX DE, HL", 1}, DecodeCase{{0xF3}, "DI", 1},
        DecodeCase{{0xFB}, "EI", 1}, DecodeCase{{0xEC, 0x00, 0x80}, "CALL PE, 0x8000", 3},
        DecodeCase{{0xCD, 0x34, 0x12}, "CALL 0x1234", 3}, DecodeCase{{0xC6, 0x3F}, "ADD A, 0x3f", 2},
        DecodeCase{{0xD6, 0x01}, "SUB 0x01", 2}, DecodeCase{{0xDE, 0x01}, "SBC A, 0x01", 2},
        DecodeCase{{0xFE, 0x28}, "CP 0x28", 2}, DecodeCase{{0xC7}, "RST 0x00", 1}, DecodeCase{{0xFF}, "RST 0x38", 1}));

// The byte after CB splits into operation, bit or shift number, and register: 7E is 01 111 110,
// which gives BIT 7, (HL), and 80 is 10 000 000, which gives RES 0, B. Register field 6 stands for
// (HL). Shift number 6, as in 30 and 37, is expected as SLL.
INSTANTIATE_TEST_SUITE_P(CbPage, Z80Form,
                         testing::Values(DecodeCase{{0xCB, 0x00}, "RLC B", 2}, DecodeCase{{0xCB, 0x0E}, "RRC (HL)", 2},
                                         DecodeCase{{0xCB, 0x17}, "RL A", 2}, DecodeCase{{0xCB, 0x19}, "RR C", 2},
                                         DecodeCase{{0xCB, 0x21}, "SLA C", 2}, DecodeCase{{0xCB, 0x2F}, "SRA A", 2},
                                         DecodeCase{{0xCB, 0x30}, "SLL B", 2}, DecodeCase{{0xCB, 0x37}, "SLL A", 2},
                                         DecodeCase{{0xCB, 0x3E}, "SRL (HL)", 2},
                                         DecodeCase{{0xCB, 0x7E}, "BIT 7, (HL)", 2},
                                         DecodeCase{{0xCB, 0x80}, "RES 0, B", 2},
                                         DecodeCase{{0xCB, 0xFF}, "SET 7, A", 2}));

// Several opcodes share one text here: 44, 4C and 7C are all NEG, and 55 and 7D repeat RETN while
// only 4D is listed as RETI. Register field 6 names no register, hence IN (C) and OUT (C), 0. ED
// 6B loads HL like 2A does but takes four bytes. An undefined opcode becomes an assembler comment
// with its bytes in upper-case hex and length 2; the ones chosen must also be absent from the
// Next's table, since the fixture decodes with that table on too.
INSTANTIATE_TEST_SUITE_P(
    EdPage, Z80Form,
    testing::Values(
        DecodeCase{{0xED, 0x40}, "IN B, (C)", 2}, DecodeCase{{0xED, 0x78}, "IN A, (C)", 2},
        DecodeCase{{0xED, 0x70}, "IN (C)", 2}, DecodeCase{{0xED, 0x41}, "OUT (C), B", 2},
        DecodeCase{{0xED, 0x71}, "OUT (C), 0", 2}, DecodeCase{{0xED, 0x42}, "SBC HL, BC", 2},
        DecodeCase{{0xED, 0x7A}, "ADC HL, SP", 2}, DecodeCase{{0xED, 0x43, 0x34, 0x12}, "LD (0x1234), BC", 4},
        DecodeCase{{0xED, 0x6B, 0x00, 0x40}, "LD HL, (0x4000)", 4},
        DecodeCase{{0xED, 0x73, 0xFE, 0xFF}, "LD (0xfffe), SP", 4}, DecodeCase{{0xED, 0x44}, "NEG", 2},
        DecodeCase{{0xED, 0x4C}, "NEG", 2}, DecodeCase{{0xED, 0x7C}, "NEG", 2}, DecodeCase{{0xED, 0x45}, "RETN", 2},
        DecodeCase{{0xED, 0x4D}, "RETI", 2}, DecodeCase{{0xED, 0x55}, "RETN", 2}, DecodeCase{{0xED, 0x7D}, "RETN", 2},
        DecodeCase{{0xED, 0x46}, "IM 0", 2}, DecodeCase{{0xED, 0x4E}, "IM 0", 2}, DecodeCase{{0xED, 0x56}, "IM 1", 2},
        DecodeCase{{0xED, 0x5E}, "IM 2", 2}, DecodeCase{{0xED, 0x66}, "IM 0", 2}, DecodeCase{{0xED, 0x6E}, "IM 0", 2},
        DecodeCase{{0xED, 0x76}, "IM 1", 2}, DecodeCase{{0xED, 0x7E}, "IM 2", 2},
        DecodeCase{{0xED, 0x47}, "LD I, A", 2}, DecodeCase{{0xED, 0x4F}, "LD R, A", 2},
        DecodeCase{{0xED, 0x57}, "LD A, I", 2}, DecodeCase{{0xED, 0x5F}, "LD A, R", 2},
        DecodeCase{{0xED, 0x67}, "RRD", 2}, DecodeCase{{0xED, 0x6F}, "RLD", 2}, DecodeCase{{0xED, 0xA0}, "LDI", 2},
        DecodeCase{{0xED, 0xA1}, "CPI", 2}, DecodeCase{{0xED, 0xA2}, "INI", 2}, DecodeCase{{0xED, 0xA3}, "OUTI", 2},
        DecodeCase{{0xED, 0xA8}, "LDD", 2}, DecodeCase{{0xED, 0xA9}, "CPD", 2}, DecodeCase{{0xED, 0xAA}, "IND", 2},
        DecodeCase{{0xED, 0xAB}, "OUTD", 2}, DecodeCase{{0xED, 0xB0}, "LDIR", 2}, DecodeCase{{0xED, 0xB1}, "CPIR", 2},
        DecodeCase{{0xED, 0xB2}, "INIR", 2}, DecodeCase{{0xED, 0xB3}, "OTIR", 2}, DecodeCase{{0xED, 0xB8}, "LDDR", 2},
        DecodeCase{{0xED, 0xB9}, "CPDR", 2}, DecodeCase{{0xED, 0xBA}, "INDR", 2}, DecodeCase{{0xED, 0xBB}, "OTDR", 2},
        // Undefined: every row of the page but 1, and the block corner of row 2.
        DecodeCase{{0xED, 0x00}, ";ED 00", 2}, DecodeCase{{0xED, 0x3F}, ";ED 3F", 2},
        DecodeCase{{0xED, 0x77}, ";ED 77", 2}, DecodeCase{{0xED, 0x7F}, ";ED 7F", 2},
        DecodeCase{{0xED, 0x80}, ";ED 80", 2}, DecodeCase{{0xED, 0x9F}, ";ED 9F", 2},
        DecodeCase{{0xED, 0xA7}, ";ED A7", 2}, DecodeCase{{0xED, 0xAF}, ";ED AF", 2},
        DecodeCase{{0xED, 0xBF}, ";ED BF", 2}, DecodeCase{{0xED, 0xC0}, ";ED C0", 2},
        DecodeCase{{0xED, 0xFF}, ";ED FF", 2}));

// A prefix turns HL into IX or IY, H and L into their halves, and (HL) into an indexed operand
// with one displacement byte. When the memory operand is present, H and L keep their names: DD 66
// 05 is LD H, (IX + 0x05). JP (IX) has no displacement. Displacements print as raw bytes, so -2
// shows as 0xfe. Of several prefixes the last one applies and earlier ones are reported: FD DD 23
// is INC IX with FD listed as invalid, length 3.
INSTANTIATE_TEST_SUITE_P(
    IndexPrefix, Z80Form,
    testing::Values(
        DecodeCase{{0xFD, 0x21, 0x00, 0x80}, "LD IY, 0x8000", 4}, DecodeCase{{0xDD, 0x09}, "ADD IX, BC", 2},
        DecodeCase{{0xDD, 0x29}, "ADD IX, IX", 2}, DecodeCase{{0xFD, 0x39}, "ADD IY, SP", 2},
        DecodeCase{{0xDD, 0x22, 0x3A, 0x5C}, "LD (0x5c3a), IX", 4},
        DecodeCase{{0xFD, 0x2A, 0x00, 0x40}, "LD IY, (0x4000)", 4}, DecodeCase{{0xDD, 0x23}, "INC IX", 2},
        DecodeCase{{0xFD, 0x2B}, "DEC IY", 2}, DecodeCase{{0xDD, 0x24}, "INC IXH", 2},
        DecodeCase{{0xDD, 0x2D}, "DEC IXL", 2}, DecodeCase{{0xDD, 0x26, 0x12}, "LD IXH, 0x12", 3},
        DecodeCase{{0xFD, 0x2E, 0x12}, "LD IYL, 0x12", 3}, DecodeCase{{0xDD, 0x34, 0x05}, "INC (IX + 0x05)", 3},
        DecodeCase{{0xFD, 0x35, 0xFE}, "DEC (IY + 0xfe)", 3}, DecodeCase{{0xDD, 0x44}, "LD B, IXH", 2},
        DecodeCase{{0xDD, 0x65}, "LD IXH, IXL", 2}, DecodeCase{{0xFD, 0x6C}, "LD IYL, IYH", 2},
        DecodeCase{{0xDD, 0x66, 0x05}, "LD H, (IX + 0x05)", 3}, DecodeCase{{0xDD, 0x74, 0x05}, "LD (IX + 0x05), H", 3},
        DecodeCase{{0xFD, 0x7E, 0x80}, "LD A, (IY + 0x80)", 3}, DecodeCase{{0xDD, 0x84}, "ADD A, IXH", 2},
        DecodeCase{{0xDD, 0x8E, 0x05}, "ADC A, (IX + 0x05)", 3}, DecodeCase{{0xDD, 0x96, 0x05}, "SUB (IX + 0x05)", 3},
        DecodeCase{{0xFD, 0xBD}, "CP IYL", 2}, DecodeCase{{0xDD, 0xE1}, "POP IX", 2},
        DecodeCase{{0xFD, 0xE5}, "PUSH IY", 2}, DecodeCase{{0xDD, 0xE3}, "EX (SP), IX", 2},
        DecodeCase{{0xDD, 0xE9}, "JP (IX)", 2}, DecodeCase{{0xFD, 0xE9}, "JP (IY)", 2},
        DecodeCase{{0xDD, 0xF9}, "LD SP, IX", 2},
        // DD CB d op: the displacement before the opcode; register fields other than 6 add the copy.
        DecodeCase{{0xDD, 0xCB, 0x05, 0x06}, "RLC (IX + 0x05)", 4},
        DecodeCase{{0xDD, 0xCB, 0xFE, 0x1E}, "RR (IX + 0xfe)", 4},
        DecodeCase{{0xDD, 0xCB, 0x05, 0x37}, "SLL (IX + 0x05), A", 4},
        DecodeCase{{0xDD, 0xCB, 0x02, 0xC7}, "SET 0, (IX + 0x02), A", 4},
        DecodeCase{{0xDD, 0xCB, 0x05, 0x7C}, "BIT 7, (IX + 0x05), H", 4},
        DecodeCase{{0xFD, 0xCB, 0x05, 0x8D}, "RES 1, (IY + 0x05), L", 4},
        DecodeCase{{0xFD, 0xCB, 0x05, 0xFE}, "SET 7, (IY + 0x05)", 4},
        // Prefixes with nothing to rewrite are shown and counted, the instruction decoded without them.
        DecodeCase{{0xDD, 0x76}, "HALT ;invalid prefix: DD", 2},
        DecodeCase{{0xDD, 0xEB}, "EX DE, HL ;invalid prefix: DD", 2},
        DecodeCase{{0xFD, 0xD9}, "EXX ;invalid prefix: FD", 2},
        DecodeCase{{0xDD, 0x3E, 0x01}, "LD A, 0x01 ;invalid prefix: DD", 3},
        DecodeCase{{0xDD, 0xC3, 0x34, 0x12}, "JP 0x1234 ;invalid prefix: DD", 4},
        DecodeCase{{0xDD, 0xDD, 0x00}, "NOP ;invalid prefix: DD DD", 3},
        DecodeCase{{0xFD, 0xDD, 0x23}, "INC IX ;invalid prefix: FD", 3},
        DecodeCase{{0xFD, 0xED, 0x44}, "NEG ;invalid prefix: FD", 3}, DecodeCase{{0xDD, 0xED, 0x00}, ";DD ED 00", 3},
        DecodeCase{{0xDD, 0xFD, 0xED, 0x77}, ";DD FD ED 77", 4},
        DecodeCase{{0xDD, 0xFD, 0xCB, 0x01, 0x06}, "RLC (IY + 0x01) ;invalid prefix: DD", 5}));

// When the window ends before the instruction does, only the first byte is emitted as data, with
// length 1, so decoding can resume at the very next byte. DD DD 21 00 lacks the high operand byte
// and yields a single DB $DD, not one for both prefixes. An empty window gives empty text but
// still length 1.
INSTANTIATE_TEST_SUITE_P(Incomplete, Z80Form,
                         testing::Values(DecodeCase{{}, "", 1}, DecodeCase{{0x21, 0x00}, "DB $21", 1},
                                         DecodeCase{{0xCB}, "DB $CB", 1}, DecodeCase{{0xDD}, "DB $DD", 1},
                                         DecodeCase{{0xDD, 0xCB, 0x05}, "DB $DD", 1},
                                         DecodeCase{{0xDD, 0x36, 0xFE}, "DB $DD", 1},
                                         DecodeCase{{0xFD, 0xED, 0x43, 0x34}, "DB $FD", 1},
                                         DecodeCase{{0xDD, 0xDD, 0x21, 0x00}, "DB $DD", 1}));

// The Next's instructions on its table's terms; without z80n each is an undefined ED opcode.
class Z80nForm : public testing::TestWithParam<DecodeCase> {};

// With the flag on, the table's text and length apply, operands included.
TEST_P(Z80nForm, DecodesOnTheNext) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_instruction(c.bytes, true), (Decoded{c.text, c.length}));
}

// With the flag off, the case's own text and length do not matter: the expected result is built
// from the second byte, and the length is 2 because an undefined ED opcode takes no operands. ED
// 27 3F is TEST $3F with length 3 on the Next, but ;ED 27 with length 2 here. Each case therefore
// needs at least two bytes.
TEST_P(Z80nForm, IsAnUndefinedEdOpcodeElsewhere) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_instruction(c.bytes, false), (Decoded{fmt::format(";ED {:02X}", c.bytes[1]), 2}));
}

// One case for each entry of the table in z80n.cpp, so a new entry there should get a case here.
// Operands use $ and upper-case hex, unlike the 0x form of the ordinary opcodes. Unequal operand
// bytes expose a swapped order: ED 34 34 12 and ED 8A 12 34 both print $1234. ED 36 FF 00 checks
// that words are padded to four digits.
INSTANTIATE_TEST_SUITE_P(
    Table, Z80nForm,
    testing::Values(DecodeCase{{0xED, 0x23}, "SWAPNIB", 2}, DecodeCase{{0xED, 0x24}, "MIRROR A", 2},
                    DecodeCase{{0xED, 0x27, 0x3F}, "TEST $3F", 3}, DecodeCase{{0xED, 0x28}, "BSLA DE, B", 2},
                    DecodeCase{{0xED, 0x29}, "BSRA DE, B", 2}, DecodeCase{{0xED, 0x2A}, "BSRL DE, B", 2},
                    DecodeCase{{0xED, 0x2B}, "BSRF DE, B", 2}, DecodeCase{{0xED, 0x2C}, "BRLC DE, B", 2},
                    DecodeCase{{0xED, 0x30}, "MUL D, E", 2}, DecodeCase{{0xED, 0x31}, "ADD HL, A", 2},
                    DecodeCase{{0xED, 0x32}, "ADD DE, A", 2}, DecodeCase{{0xED, 0x33}, "ADD BC, A", 2},
                    DecodeCase{{0xED, 0x34, 0x34, 0x12}, "ADD HL, $1234", 4},
                    DecodeCase{{0xED, 0x35, 0x00, 0x80}, "ADD DE, $8000", 4},
                    DecodeCase{{0xED, 0x36, 0xFF, 0x00}, "ADD BC, $00FF", 4},
                    DecodeCase{{0xED, 0x8A, 0x12, 0x34}, "PUSH $1234", 4}, DecodeCase{{0xED, 0x90}, "OUTINB", 2},
                    DecodeCase{{0xED, 0x91, 0x07, 0x03}, "NEXTREG $07, $03", 4},
                    DecodeCase{{0xED, 0x92, 0x7F}, "NEXTREG $7F, A", 3}, DecodeCase{{0xED, 0x93}, "PIXELDN", 2},
                    DecodeCase{{0xED, 0x94}, "PIXELAD", 2}, DecodeCase{{0xED, 0x95}, "SETAE", 2},
                    DecodeCase{{0xED, 0x98}, "JP (C)", 2}, DecodeCase{{0xED, 0xA4}, "LDIX", 2},
                    DecodeCase{{0xED, 0xA5}, "LDWS", 2}, DecodeCase{{0xED, 0xAC}, "LDDX", 2},
                    DecodeCase{{0xED, 0xB4}, "LDIRX", 2}, DecodeCase{{0xED, 0xB6}, "LDIRSCALE", 2},
                    DecodeCase{{0xED, 0xB7}, "LDPIRX", 2}, DecodeCase{{0xED, 0xBC}, "LDDRX", 2}));

// Carries a full Decoded because these cases check where the table's reach ends, including results
// that come from the ordinary decoder.
struct Z80nEdgeCase {
    std::vector<uint8_t> bytes;
    Decoded expected;
    // The rule the case pins down. It points at a string literal, which outlives the copies of the
    // parameter that gtest keeps.
    const char* what;
};

// Kept apart from Z80nForm, whose second test reads the opcode byte and expects an undefined
// opcode with the flag off. The one-byte ED case has no such byte, and ED 44 is NEG either way.
class Z80nEdge : public testing::TestWithParam<Z80nEdgeCase> {};

TEST_P(Z80nEdge, Decodes) { EXPECT_EQ(decode_instruction(GetParam().bytes, true), GetParam().expected); }

// Missing operands do not turn a Z80N instruction into data bytes as they do for ordinary ones: ED
// 91 07 still reports length 4 from a three-byte window, so the length can reach past the end of
// the input. The opcode byte itself must be present, which is why a lone ED falls back to DB. A
// prefix before ED keeps the table out of play, so DD ED 23 is reported as undefined with all
// three bytes.
INSTANTIATE_TEST_SUITE_P(
    Next, Z80nEdge,
    testing::Values(Z80nEdgeCase{{0xED, 0x91, 0x07}, {"NEXTREG $07, $00", 4}, "operand past the window reads 0"},
                    Z80nEdgeCase{{0xED, 0x34}, {"ADD HL, $0000", 4}, "both operand bytes missing"},
                    Z80nEdgeCase{{0xED}, {"DB $ED", 1}, "one byte is no Z80N instruction"},
                    Z80nEdgeCase{{0xED, 0x25}, {";ED 25", 2}, "a gap in the table stays undefined"},
                    Z80nEdgeCase{{0xED, 0x44}, {"NEG", 2}, "ordinary ED opcodes still decode"},
                    Z80nEdgeCase{{0xDD, 0xED, 0x23}, {";DD ED 23", 3}, "the table is looked up only at ED"}));

// The length is held in one byte, so counting this run whole would wrap: 301 mod 256 is 45. The
// decoder must instead give up on the run and emit its first prefix as data.
TEST(DecodeInstruction, LengthOfARunOfPrefixesFitsItsByte) {
    // Parentheses select the count-and-value constructor; braces would ask for a list of two
    // elements.
    std::vector<uint8_t> bytes(300, 0xDD);
    // The closing NOP makes the sequence complete, so the DB result comes from the length of the
    // run and not from a missing opcode.
    bytes.push_back(0x00);
    EXPECT_EQ(decode_instruction(bytes, false), (Decoded{"DB $DD", 1}));
}

}  // namespace
