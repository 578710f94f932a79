// One-instruction disassembly for every model: the bytes at an address to a DisasmLine.
// Leaves the line's address 0; the caller sets it and advances by the line's length.
#pragma once

#include <cstdint>
#include <span>

#include "debugger/disasm_line.h"

// Callers pass the 4 bytes from the instruction's address on; z80n is true on the Next only. Never fails: an
// instruction the bytes do not hold whole is the one-byte "DB $XX", and empty input gives an empty line.
DisasmLine disassemble_one(std::span<const uint8_t> bytes, bool z80n);
