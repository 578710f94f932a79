// Z80 snapshot files: version 1 (48K, whole image), versions 2 and 3 (paged memory blocks, 48K or 128K
// hardware), and their run-length compression; decoded from the whole file's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "spectrum/snapshot.h"

// ED ED n v is n copies of v; a trailing 00 ED ED 00 end marker is dropped first. The output never grows
// past `expected` bytes, and anything but exactly `expected` bytes is an error.
Result<std::vector<uint8_t>> z80_decompress(std::span<const uint8_t> data, size_t expected);
// The memory blocks of a version 2 or 3 file with 48K hardware: pages 8, 4 and 5 fill 0x4000, 0x8000 and
// 0xC000; other pages are skipped, a page without a block stays zero.
Result<std::array<uint8_t, kSnapshotRam48KSize>> read_z80_pages_48k(std::span<const uint8_t> blocks);

Result<Snapshot48K> decode_z80_48k(std::span<const uint8_t> file);
// Versions 2 and 3 with 128K hardware; pages 3 to 10 are banks 0 to 7.
Result<Snapshot128K> decode_z80_128k(std::span<const uint8_t> file);
