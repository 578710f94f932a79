// ROM image files: exactly one 16 KiB ROM chip each.
// Pure reading; the machine builder chooses the files and copies the images into its memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

inline constexpr size_t kRomSize = 16384;
using RomImage = std::array<uint8_t, kRomSize>;

// A file of another size is refused before its contents are read.
Result<RomImage> read_rom(const std::filesystem::path& path);
