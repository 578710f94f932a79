// The Z80 instruction decoder: one instruction from the start of a byte window to its text and length,
// documented and undocumented forms, and the Next's extended ED instructions on request.
// Pure; the caller owns the bytes and the address.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zdecode {

struct Decoded {
    std::string text;
    uint8_t length = 1;  // bytes the instruction occupies, ignored prefixes included
    bool operator==(const Decoded&) const = default;
};

// Zilog syntax with "0x" lower-case hex operands; an instruction the window does not hold whole reads as
// "DB $XX" of its first byte. Tries the Z80N table first when z80n is set. An empty window gives an empty text.
Decoded decode_instruction(std::span<const uint8_t> bytes, bool z80n);

// The Next's extensions (ED first), with "$" upper-case hex operands; operand bytes beyond the window read
// as 0. Nothing when the bytes are no Z80N instruction.
std::optional<Decoded> decode_z80n(std::span<const uint8_t> bytes);

}  // namespace zdecode
