#include "spectrum/tap_file.h"

#include "common/file_reader.h"

#include <algorithm>

namespace {

Error too_large(uint64_t size) {
    return Error::make("tape file too large ({} bytes, at most {})", size, kMaxTapeFileSize);
}

}  // namespace

std::optional<std::vector<uint8_t>> TapeQueue::take_for_rom_load(uint8_t flag, bool load) {
    if (blocks.empty()) return std::nullopt;
    TapBlock block = std::move(blocks.front());
    blocks.pop_front();
    if (block.flag != flag) return std::nullopt;
    uint8_t x = block.flag;
    for (uint8_t b : block.data) x ^= b;
    if (x != block.checksum) return std::nullopt;
    if (!load) return std::vector<uint8_t>{};
    return std::move(block.data);
}

Result<std::vector<TapBlock>> parse_tap(std::span<const uint8_t> data) {
    std::vector<TapBlock> blocks;
    const size_t n = data.size();
    size_t p = 0;
    while (p < n) {
        if (n - p < 2) return Error::make("TAP file truncated: missing block length at offset {}", p);
        const size_t length = data[p] | data[p + 1] << 8;
        if (length < 2) return Error::make("TAP block at offset {} too short ({} bytes, need ≥ 2)", p, length);
        if (length > n - p - 2) {
            return Error::make("TAP block at offset {} truncated (need {} bytes, have {})", p, length, n - p - 2);
        }
        if (blocks.size() == kMaxTapeBlocks) return Error::make("TAP file has more than {} blocks", kMaxTapeBlocks);
        const auto body = data.subspan(p + 2, length);
        blocks.push_back(TapBlock{body[0], {body.begin() + 1, body.end() - 1}, body.back()});
        p += 2 + length;
    }
    return blocks;
}

Result<std::vector<uint8_t>> read_tape_file(const std::filesystem::path& path) {
    return read_regular_file(path, kMaxTapeFileSize, &too_large);
}

Result<std::vector<TapBlock>> load_tap(const std::filesystem::path& path) {
    auto bytes = read_tape_file(path);
    if (!bytes) return bytes.error().context("failed to read TAP: {}", path.string());
    return parse_tap(*bytes);
}
