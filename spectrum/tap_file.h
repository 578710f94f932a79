// TAP tape files and the queue of blocks that fast loading takes from.
// Owns the parsed blocks; the caller arms the ROM trap and writes the fetched bytes into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"

// Far beyond any real tape; bounds the memory a hostile file can make a reader take.
inline constexpr size_t kMaxTapeFileSize = size_t{32} << 20;
inline constexpr size_t kMaxTapeBlocks = 1'000'000;

struct TapBlock {
    uint8_t flag = 0;           // below 0x80 a header, by the ROM's convention
    std::vector<uint8_t> data;  // without flag and checksum
    uint8_t checksum = 0;       // as stored; checked only when fast loading fetches the block
    bool operator==(const TapBlock&) const = default;
};

template <class V>
void visit_fields(V& v, TapBlock& r) {
    v("flag", r.flag);
    v("data", r.data);
    v("checksum", r.checksum);
}

struct TapeQueue {
    std::deque<TapBlock> blocks;  // front = next to load

    // The ROM trap's fetch: the front block is removed whatever happens; a wrong flag or a bad checksum
    // gives no data, else the data bytes (load) or an empty list (verify).
    std::optional<std::vector<uint8_t>> take_for_rom_load(uint8_t flag, bool load);
};

template <class V>
void visit_fields(V& v, TapeQueue& r) {
    v("blocks", r.blocks);
}

// The whole file at once; no partial list on failure.
Result<std::vector<TapBlock>> parse_tap(std::span<const uint8_t> data);

// The whole file into memory; a failure carries the system's error text alone, without the path.
Result<std::vector<uint8_t>> read_tape_file(const std::filesystem::path& path);

// Read and parse; a read failure reads "failed to read TAP: {path}: {cause}".
Result<std::vector<TapBlock>> load_tap(const std::filesystem::path& path);
