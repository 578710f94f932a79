// The Next's extended ED instructions; they sit in code points the Z80 leaves undefined.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "zdecode/decoder.h"

namespace zdecode {
namespace {

// Operand layout after the two opcode bytes. It decides both how the operands are printed and how
// long the instruction is, so a new value needs a look at z80n_length and at the switch in
// decode_z80n.
enum class Z80nArgs : uint8_t {
    None,
    Byte,      // ED op n
    WordLe,    // ED op lo hi
    WordBe,    // ED op hi lo: PUSH nn stores its operand high byte first
    RegValue,  // NEXTREG r, v
    RegA,      // NEXTREG r, A
};

struct Z80nForm {
    // Views a string literal, so the table owns no text. The trailing space in entries with
    // operands is part of the output.
    std::string_view text;  // empty: not a Z80N opcode; with operands, the text before them
    Z80nArgs args = Z80nArgs::None;
};

// Counts the ED and opcode bytes plus operands. The default covers the three layouts with two
// operand bytes.
constexpr uint8_t z80n_length(Z80nArgs args) {
    switch (args) {
        case Z80nArgs::None: return 2;
        case Z80nArgs::Byte:
        case Z80nArgs::RegA: return 3;
        default: return 4;
    }
}

// Spreads the short list over all 256 opcode values at compile time, so decoding needs one index
// and no search.
constexpr std::array<Z80nForm, 256> build_z80n_page() {
    constexpr std::pair<uint8_t, Z80nForm> forms[] = {
        {0x23, {"SWAPNIB"}},
        {0x24, {"MIRROR A"}},
        {0x27, {"TEST ", Z80nArgs::Byte}},
        {0x28, {"BSLA DE, B"}},
        {0x29, {"BSRA DE, B"}},
        {0x2A, {"BSRL DE, B"}},
        {0x2B, {"BSRF DE, B"}},
        {0x2C, {"BRLC DE, B"}},
        {0x30, {"MUL D, E"}},
        {0x31, {"ADD HL, A"}},
        {0x32, {"ADD DE, A"}},
        {0x33, {"ADD BC, A"}},
        {0x34, {"ADD HL, ", Z80nArgs::WordLe}},
        {0x35, {"ADD DE, ", Z80nArgs::WordLe}},
        {0x36, {"ADD BC, ", Z80nArgs::WordLe}},
        {0x8A, {"PUSH ", Z80nArgs::WordBe}},
        {0x90, {"OUTINB"}},
        {0x91, {"NEXTREG ", Z80nArgs::RegValue}},
        {0x92, {"NEXTREG ", Z80nArgs::RegA}},
        {0x93, {"PIXELDN"}},
        {0x94, {"PIXELAD"}},
        {0x95, {"SETAE"}},
        {0x98, {"JP (C)"}},
        {0xA4, {"LDIX"}},
        {0xA5, {"LDWS"}},
        {0xAC, {"LDDX"}},
        {0xB4, {"LDIRX"}},
        {0xB6, {"LDIRSCALE"}},
        {0xB7, {"LDPIRX"}},
        {0xBC, {"LDDRX"}},
    };
    // Value-initialised, so opcodes not listed keep an empty text, the mark for "not a Z80N
    // opcode".
    std::array<Z80nForm, 256> page{};
    for (const auto& [op, form] : forms) page[op] = form;
    return page;
}

constexpr std::array<Z80nForm, 256> kZ80nPage = build_z80n_page();

}  // namespace

// An empty result means the bytes are not a Z80N instruction, which leaves the caller free to
// decode them another way.
std::optional<Decoded> decode_z80n(std::span<const uint8_t> bytes) {
    // The size check has to come first, as both bytes are read right after it.
    if (bytes.size() < 2 || bytes[0] != 0xED) return std::nullopt;
    const Z80nForm& f = kZ80nPage[bytes[1]];
    if (f.text.empty()) return std::nullopt;
    // Reads 0 past the end of the window, so a truncated instruction still gets its full text and
    // length.
    const auto operand = [&](size_t i) -> unsigned { return i < bytes.size() ? bytes[i] : 0; };
    const unsigned b2 = operand(2), b3 = operand(3);
    std::string text;
    switch (f.args) {
        case Z80nArgs::None: text = f.text; break;
        case Z80nArgs::Byte: text = fmt::format("{}${:02X}", f.text, b2); break;
        // For ED 34 34 12, b2 is 0x34 and b3 is 0x12, giving $1234.
        case Z80nArgs::WordLe: text = fmt::format("{}${:04X}", f.text, b3 << 8 | b2); break;
        case Z80nArgs::WordBe: text = fmt::format("{}${:04X}", f.text, b2 << 8 | b3); break;
        case Z80nArgs::RegValue: text = fmt::format("{}${:02X}, ${:02X}", f.text, b2, b3); break;
        case Z80nArgs::RegA: text = fmt::format("{}${:02X}, A", f.text, b2); break;
    }
    return Decoded{std::move(text), z80n_length(f.args)};
}

}  // namespace zdecode
