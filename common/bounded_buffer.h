// Growing a byte buffer towards a cap and never past it: the decompressors' output, where a bomb must be
// refused with the cap in use, not the twice the cap a doubling buffer reserves on its way there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

enum class Growth { Appended, PastLimit, OutOfMemory };

// Appends `data` unless the buffer would then hold more than `limit` bytes; a refused append leaves the buffer
// as it was. The capacity doubles as a vector's would, but is never made larger than `limit`.
Growth append_within(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint64_t limit);
