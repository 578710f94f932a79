#include "spectrum/rom_file.h"

#include <algorithm>

#include "common/file_reader.h"

namespace {

Error size_error(uint64_t size) { return Error::make("ROM must be exactly {} bytes, got {}", kRomSize, size); }

}  // namespace

Result<RomImage> read_rom(const std::filesystem::path& path) {
    ReadFault fault = ReadFault::None;
    auto bytes = read_regular_file(path, kRomSize, size_error, &fault);
    // A wrong size is the file's own fault and says so alone; anything else names the file it happened to.
    if (fault == ReadFault::TooLarge) return bytes.error();
    if (!bytes) return bytes.error().context("failed to read ROM: {}", path.string());
    if (bytes->size() != kRomSize) return size_error(bytes->size());
    RomImage rom;
    std::copy(bytes->begin(), bytes->end(), rom.begin());
    return rom;
}
