#include "debugger/disassembler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zdecode/decoder.h"

DisasmLine disassemble_one(std::span<const uint8_t> bytes, bool z80n) {
    zdecode::Decoded decoded = zdecode::decode_instruction(bytes, z80n);
    DisasmLine line;
    line.text = std::move(decoded.text);
    line.length = decoded.length;
    // A Z80N instruction cut short by the window shows only the bytes it has.
    const auto shown = bytes.first(std::min<size_t>(bytes.size(), decoded.length));
    line.bytes = fmt::format("{:02X}", fmt::join(shown, " "));
    return line;
}
