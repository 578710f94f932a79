// The CPU state blob: the fixed little-endian form of a Z80 record (52 bytes, 56 with an index prefix pending).
// Pure codec, no allocation, no exceptions; both the core library and the main program compile it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "z80_record.h"

inline constexpr size_t kBlobMaxSize = 56;

// Writes the blob into out (at least kBlobMaxSize bytes) and returns its length. z80n is not written.
size_t encode_state(const Z80& s, uint8_t* out);

// Fills out from the blob, leaving z80n untouched. Returns nullptr on success, else the refusal reason;
// out is not changed when the blob is refused.
const char* decode_state(const uint8_t* data, size_t len, Z80& out);
