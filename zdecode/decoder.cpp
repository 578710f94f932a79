#include "zdecode/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>

#include "zdecode/opcode_forms.h"

namespace zdecode {
namespace {

constexpr uint8_t kPrefixIx = 0xDD;
constexpr uint8_t kPrefixIy = 0xFD;
constexpr uint8_t kPageCb = 0xCB;
constexpr uint8_t kPageEd = 0xED;
constexpr size_t kMaxWindow = 255;

constexpr std::array<std::string_view, 8> kReg8{"B", "C", "D", "E", "H", "L", "(HL)", "A"};
constexpr std::array<std::string_view, 4> kPairs{"BC", "DE", "HL", "SP"};
constexpr std::array<std::string_view, 4> kPairsAf{"BC", "DE", "HL", "AF"};
constexpr std::array<std::string_view, 8> kConds{"NZ", "Z", "NC", "C", "PO", "PE", "P", "M"};

constexpr bool is_index_prefix(uint8_t b) { return b == kPrefixIx || b == kPrefixIy; }

// What the operands of one decoded form read from: the active index register and the operand bytes.
struct Operands {
    std::string_view index;  // "IX" or "IY"; empty when no prefix applies
    bool hl_memory = false;  // the form has (HL), so H and L keep their names
    uint8_t displacement = 0;
    uint16_t immediate = 0;
};

std::string pair_text(std::string_view name, uint8_t code, const Operands& o) {
    return std::string(code == kPairHl && !o.index.empty() ? o.index : name);
}

std::string operand_text(const Operand& a, const Operands& o) {
    switch (a.arg) {
        case Arg::None: return {};
        case Arg::Fixed: return std::string(a.text);
        case Arg::Reg8:
            if (!o.index.empty()) {
                if (a.code == kRegHlMem) return fmt::format("({} + 0x{:02x})", o.index, o.displacement);
                if (a.code == kRegH && !o.hl_memory) return fmt::format("{}H", o.index);
                if (a.code == kRegL && !o.hl_memory) return fmt::format("{}L", o.index);
            }
            return std::string(kReg8[a.code]);
        case Arg::Pair: return pair_text(kPairs[a.code], a.code, o);
        case Arg::PairAf: return pair_text(kPairsAf[a.code], a.code, o);
        case Arg::PairMem: return fmt::format("({})", pair_text(kPairs[a.code], a.code, o));
        case Arg::Cond: return std::string(kConds[a.code]);
        case Arg::Imm8:
        case Arg::Rel: return fmt::format("0x{:02x}", o.immediate);
        case Arg::Imm16: return fmt::format("0x{:04x}", o.immediate);
        case Arg::Addr16: return fmt::format("(0x{:04x})", o.immediate);
        case Arg::Port8: return fmt::format("(0x{:02x})", o.immediate);
        case Arg::Decimal: return fmt::format("{}", a.code);
        case Arg::Vector: return fmt::format("0x{:02x}", a.code);
    }
    return {};
}

// "MNEMONIC", "MNEMONIC dst" or "MNEMONIC dst, src", then the register copy of the DD CB forms.
std::string form_text(const Form& f, const Operands& o, std::string_view copy = {}) {
    std::string text(f.mnemonic);
    if (f.dst.arg != Arg::None) fmt::format_to(std::back_inserter(text), " {}", operand_text(f.dst, o));
    if (f.src.arg != Arg::None) fmt::format_to(std::back_inserter(text), ", {}", operand_text(f.src, o));
    if (!copy.empty()) fmt::format_to(std::back_inserter(text), ", {}", copy);
    return text;
}

std::string invalid_prefix_suffix(std::span<const uint8_t> ignored) {
    if (ignored.empty()) return {};
    std::string suffix = " ;invalid prefix:";
    for (uint8_t p : ignored) fmt::format_to(std::back_inserter(suffix), " {:02X}", p);
    return suffix;
}

uint16_t read_immediate(std::span<const uint8_t> bytes, size_t at, int size) {
    if (size == 1) return bytes[at];
    if (size == 2) return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
    return 0;
}

// Each of these gives nothing when the window ends inside the instruction.
std::optional<Decoded> decode_ed(std::span<const uint8_t> bytes, size_t at, std::span<const uint8_t> ignored) {
    if (at + 2 > bytes.size()) return std::nullopt;
    const uint8_t op = bytes[at + 1];
    const Form& f = kEdPage[op];
    if (f.mnemonic.empty()) {
        std::string text = ";";
        for (uint8_t p : ignored) fmt::format_to(std::back_inserter(text), "{:02X} ", p);
        fmt::format_to(std::back_inserter(text), "ED {:02X}", op);
        return Decoded{std::move(text), static_cast<uint8_t>(at + 2)};
    }
    const int imm = immediate_size(f);
    const size_t length = at + 2 + imm;
    if (length > bytes.size()) return std::nullopt;
    Operands o;
    o.immediate = read_immediate(bytes, at + 2, imm);
    return Decoded{form_text(f, o) + invalid_prefix_suffix(ignored), static_cast<uint8_t>(length)};
}

// DD CB d op: the displacement comes before the final opcode, and (IX+d) stands for every register field,
// which, when not 6, names the register that also receives the result.
std::optional<Decoded> decode_index_cb(std::span<const uint8_t> bytes, size_t at, std::string_view index,
                                       std::span<const uint8_t> ignored) {
    const size_t length = at + 3;
    if (length > bytes.size()) return std::nullopt;
    const uint8_t op = bytes[at + 2];
    Form f = kCbPage[op];
    Operand& target = f.src.arg == Arg::Reg8 ? f.src : f.dst;
    const uint8_t copy = target.code;
    target = reg(kRegHlMem);
    const Operands o{index, true, bytes[at + 1], 0};
    const std::string_view copy_name = copy == kRegHlMem ? std::string_view{} : kReg8[copy];
    return Decoded{form_text(f, o, copy_name) + invalid_prefix_suffix(ignored), static_cast<uint8_t>(length)};
}

std::optional<Decoded> decode_z80(std::span<const uint8_t> bytes) {
    // Of a run of DD/FD bytes only the last can apply; each one before it is ignored.
    size_t at = 0;
    while (at < bytes.size() && is_index_prefix(bytes[at])) ++at;
    if (at == bytes.size()) return std::nullopt;
    const uint8_t prefix = at > 0 ? bytes[at - 1] : 0;
    const std::string_view index = prefix == kPrefixIx ? "IX" : prefix == kPrefixIy ? "IY" : "";

    const uint8_t op = bytes[at];
    if (op == kPageEd) return decode_ed(bytes, at, bytes.first(at));
    if (op == kPageCb) {
        if (!index.empty()) return decode_index_cb(bytes, at, index, bytes.first(at - 1));
        if (at + 2 > bytes.size()) return std::nullopt;
        return Decoded{form_text(kCbPage[bytes[at + 1]], {}), 2};
    }

    const Form& f = kBasePage[op];
    const bool indexed = !index.empty() && uses_hl(f);
    const size_t ignored = indexed ? at - 1 : at;  // without a prefix, at is 0
    const bool displaced = indexed && has_hl_memory(f);
    const size_t imm_at = at + 1 + (displaced ? 1 : 0);
    const int imm = immediate_size(f);
    const size_t length = imm_at + imm;
    if (length > bytes.size()) return std::nullopt;
    const Operands o{indexed ? index : std::string_view{}, has_hl_memory(f), displaced ? bytes[at + 1] : uint8_t{0},
                     read_immediate(bytes, imm_at, imm)};
    return Decoded{form_text(f, o) + invalid_prefix_suffix(bytes.first(ignored)), static_cast<uint8_t>(length)};
}

}  // namespace

Decoded decode_instruction(std::span<const uint8_t> bytes, bool z80n) {
    // Only an absurd run of prefixes is longer; the length must fit its byte.
    bytes = bytes.first(std::min<size_t>(bytes.size(), kMaxWindow));
    if (z80n) {
        if (auto extended = decode_z80n(bytes)) return *std::move(extended);
    }
    if (bytes.empty()) return {};
    if (auto decoded = decode_z80(bytes)) return *std::move(decoded);
    return {fmt::format("DB ${:02X}", bytes[0]), 1};
}

}  // namespace zdecode
