// The main program's side of the CPU state blob: the shared codec behind a vector and a Result.
// z80n is not in the blob; a decoded record has it false, as the core's own load leaves it, and
// callers that keep their own setting (Cpu) copy every other field.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "z80_record.h"

// Always tagged "NMOS"; 52 bytes, 56 with an index prefix pending.
std::vector<uint8_t> encode_z80_blob(const Z80& s);

// Accepts the NMOS, CMOS and BM1 tags and ignores bytes after the last field.
Result<Z80> decode_z80_blob(std::span<const uint8_t> bytes);
