// The Z80's opcode pages as compile-time tables of instruction forms, decoded from the x/y/z fields.
// Owns only the tables; prefixes, operand bytes and text are the decoder's matter.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zdecode {

enum class Arg : uint8_t {
    None,
    Fixed,    // literal text: A, I, R, (C), (BC), (SP), AF', and the DE, HL of EX DE,HL (never indexed)
    Reg8,     // register code: 0 B, 1 C, 2 D, 3 E, 4 H, 5 L, 6 (HL), 7 A
    Pair,     // 0 BC, 1 DE, 2 HL, 3 SP
    PairAf,   // 0 BC, 1 DE, 2 HL, 3 AF (PUSH, POP)
    PairMem,  // a pair in parentheses that is a jump target, not memory: JP (HL)
    Cond,     // 0 NZ, 1 Z, 2 NC, 3 C, 4 PO, 5 PE, 6 P, 7 M
    Imm8,
    Imm16,
    Addr16,   // (nn)
    Port8,    // (n)
    Rel,      // displacement byte as stored
    Decimal,  // bit number, interrupt mode
    Vector,   // RST target
};

struct Operand {
    Arg arg = Arg::None;
    uint8_t code = 0;
    std::string_view text{};  // Fixed only
};

struct Form {
    std::string_view mnemonic;  // empty: no instruction at this opcode
    Operand dst{};
    Operand src{};
};

inline constexpr uint8_t kRegH = 4;
inline constexpr uint8_t kRegL = 5;
inline constexpr uint8_t kRegHlMem = 6;
inline constexpr uint8_t kPairHl = 2;

constexpr Operand none() { return {}; }
constexpr Operand fixed(std::string_view text) { return {Arg::Fixed, 0, text}; }
constexpr Operand reg(int code) { return {Arg::Reg8, static_cast<uint8_t>(code), {}}; }
constexpr Operand pair(int code) { return {Arg::Pair, static_cast<uint8_t>(code), {}}; }
constexpr Operand pair_af(int code) { return {Arg::PairAf, static_cast<uint8_t>(code), {}}; }
constexpr Operand cond(int code) { return {Arg::Cond, static_cast<uint8_t>(code), {}}; }
constexpr Operand decimal(int value) { return {Arg::Decimal, static_cast<uint8_t>(value), {}}; }
constexpr Operand of(Arg arg) { return {arg, 0, {}}; }

// Bytes an operand adds after the opcode (the index displacement is counted separately).
constexpr int immediate_size(Arg arg) {
    switch (arg) {
        case Arg::Imm8:
        case Arg::Port8:
        case Arg::Rel: return 1;
        case Arg::Imm16:
        case Arg::Addr16: return 2;
        default: return 0;
    }
}

constexpr bool is_hl_memory(const Operand& o) { return o.arg == Arg::Reg8 && o.code == kRegHlMem; }

// What a DD/FD prefix can rewrite: H, L, (HL) or HL by name.
constexpr bool names_hl(const Operand& o) {
    switch (o.arg) {
        case Arg::Reg8: return o.code == kRegH || o.code == kRegL || o.code == kRegHlMem;
        case Arg::Pair:
        case Arg::PairAf:
        case Arg::PairMem: return o.code == kPairHl;
        default: return false;
    }
}

constexpr bool uses_hl(const Form& f) { return names_hl(f.dst) || names_hl(f.src); }
constexpr bool has_hl_memory(const Form& f) { return is_hl_memory(f.dst) || is_hl_memory(f.src); }
constexpr int immediate_size(const Form& f) { return immediate_size(f.dst.arg) + immediate_size(f.src.arg); }

inline constexpr std::array<std::string_view, 8> kAluNames{"ADD", "ADC", "SUB", "SBC", "AND", "XOR", "OR", "CP"};
inline constexpr std::array<std::string_view, 8> kRotNames{"RLC", "RRC", "RL", "RR", "SLA", "SRA", "SLL", "SRL"};
inline constexpr std::array<std::string_view, 8> kAccRotNames{"RLCA", "RRCA", "RLA", "RRA", "DAA", "CPL", "SCF", "CCF"};

// ADD, ADC and SBC name A as their destination; the other five take the operand alone.
constexpr Form alu(int y, Operand src) {
    if (y == 0 || y == 1 || y == 3) return {kAluNames[y], fixed("A"), src};
    return {kAluNames[y], src, none()};
}

constexpr Form base_form(uint8_t op) {
    const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
    switch (x) {
        case 0:
            switch (z) {
                case 0:
                    if (y == 0) return {"NOP"};
                    if (y == 1) return {"EX", fixed("AF"), fixed("AF'")};
                    if (y == 2) return {"DJNZ", of(Arg::Rel)};
                    if (y == 3) return {"JR", of(Arg::Rel)};
                    return {"JR", cond(y - 4), of(Arg::Rel)};
                case 1: return q == 0 ? Form{"LD", pair(p), of(Arg::Imm16)} : Form{"ADD", pair(kPairHl), pair(p)};
                case 2: {
                    // LD (BC),A  LD (DE),A  LD (nn),HL  LD (nn),A, and the loads back for q = 1.
                    constexpr std::array<Operand, 4> mem{fixed("(BC)"), fixed("(DE)"), of(Arg::Addr16),
                                                         of(Arg::Addr16)};
                    const Operand data = p == 2 ? pair(kPairHl) : fixed("A");
                    return q == 0 ? Form{"LD", mem[p], data} : Form{"LD", data, mem[p]};
                }
                case 3: return {q == 0 ? "INC" : "DEC", pair(p)};
                case 4: return {"INC", reg(y)};
                case 5: return {"DEC", reg(y)};
                case 6: return {"LD", reg(y), of(Arg::Imm8)};
                default: return {kAccRotNames[y]};
            }
        case 1:
            if (y == kRegHlMem && z == kRegHlMem) return {"HALT"};
            return {"LD", reg(y), reg(z)};
        case 2: return alu(y, reg(z));
        default:
            switch (z) {
                case 0: return {"RET", cond(y)};
                case 1:
                    if (q == 0) return {"POP", pair_af(p)};
                    if (p == 0) return {"RET"};
                    if (p == 1) return {"EXX"};
                    if (p == 2) return {"JP", {Arg::PairMem, kPairHl, {}}};
                    return {"LD", pair(3), pair(kPairHl)};
                case 2: return {"JP", cond(y), of(Arg::Imm16)};
                case 3:
                    switch (y) {
                        case 0: return {"JP", of(Arg::Imm16)};
                        case 1: return {};  // CB page
                        case 2: return {"OUT", of(Arg::Port8), fixed("A")};
                        case 3: return {"IN", fixed("A"), of(Arg::Port8)};
                        case 4: return {"EX", fixed("(SP)"), pair(kPairHl)};
                        case 5: return {"EX", fixed("DE"), fixed("HL")};  // a prefix leaves it alone
                        case 6: return {"DI"};
                        default: return {"EI"};
                    }
                case 4: return {"CALL", cond(y), of(Arg::Imm16)};
                case 5:
                    if (q == 0) return {"PUSH", pair_af(p)};
                    if (p == 0) return {"CALL", of(Arg::Imm16)};
                    return {};  // DD, ED, FD prefixes
                case 6: return alu(y, of(Arg::Imm8));
                default: return {"RST", {Arg::Vector, static_cast<uint8_t>(y * 8), {}}};
            }
    }
}

constexpr Form cb_form(uint8_t op) {
    const int x = op >> 6, y = (op >> 3) & 7, z = op & 7;
    if (x == 0) return {kRotNames[y], reg(z)};
    constexpr std::array<std::string_view, 4> bit_ops{"", "BIT", "RES", "SET"};
    return {bit_ops[x], decimal(y), reg(z)};
}

constexpr Form ed_form(uint8_t op) {
    const int x = op >> 6, y = (op >> 3) & 7, z = op & 7, p = y >> 1, q = y & 1;
    if (x == 1) {
        switch (z) {
            case 0: return y == kRegHlMem ? Form{"IN", fixed("(C)")} : Form{"IN", reg(y), fixed("(C)")};
            case 1: return {"OUT", fixed("(C)"), y == kRegHlMem ? fixed("0") : reg(y)};
            case 2: return {q == 0 ? "SBC" : "ADC", pair(kPairHl), pair(p)};
            case 3: return q == 0 ? Form{"LD", of(Arg::Addr16), pair(p)} : Form{"LD", pair(p), of(Arg::Addr16)};
            case 4: return {"NEG"};
            case 5: return {y == 1 ? "RETI" : "RETN"};
            case 6: {
                constexpr std::array<uint8_t, 8> modes{0, 0, 1, 2, 0, 0, 1, 2};
                return {"IM", decimal(modes[y])};
            }
            default:
                switch (y) {
                    case 0: return {"LD", fixed("I"), fixed("A")};
                    case 1: return {"LD", fixed("R"), fixed("A")};
                    case 2: return {"LD", fixed("A"), fixed("I")};
                    case 3: return {"LD", fixed("A"), fixed("R")};
                    case 4: return {"RRD"};
                    case 5: return {"RLD"};
                    default: return {};  // ED 77, ED 7F
                }
        }
    }
    if (x == 2 && z <= 3 && y >= 4) {
        constexpr std::array<std::array<std::string_view, 4>, 4> block{{
            {"LDI", "CPI", "INI", "OUTI"},
            {"LDD", "CPD", "IND", "OUTD"},
            {"LDIR", "CPIR", "INIR", "OTIR"},
            {"LDDR", "CPDR", "INDR", "OTDR"},
        }};
        return {block[y - 4][z]};
    }
    return {};
}

template <Form (*FormOf)(uint8_t)>
constexpr std::array<Form, 256> build_page() {
    std::array<Form, 256> page{};
    for (int op = 0; op < 256; ++op) page[op] = FormOf(static_cast<uint8_t>(op));
    return page;
}

inline constexpr std::array<Form, 256> kBasePage = build_page<base_form>();
inline constexpr std::array<Form, 256> kCbPage = build_page<cb_form>();
inline constexpr std::array<Form, 256> kEdPage = build_page<ed_form>();

}  // namespace zdecode
