// Still screenshots: one RGB picture (3 bytes a pixel, rows top to bottom) written as an 8-bit RGB PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.h"

// Only the first width × height × 3 bytes of rgb are used; a shorter source is an error and touches no file.
Result<void> save_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgb);
