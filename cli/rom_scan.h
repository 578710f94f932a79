// Finding an SD card image for a headless Next run in the ROM folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"

// Regular files (links followed) of one folder level whose extension is "img" or "mmc", any ASCII case,
// in listing order. Fails only when the folder cannot be listed.
Result<std::vector<std::filesystem::path>> scan_roms_dir(const std::filesystem::path& dir);

// The first "cspect-next*" name in byte order, else the first candidate in byte order.
std::optional<std::filesystem::path> pick_sd_image(std::vector<std::filesystem::path> candidates);

// Scan and pick, logging the outcome under "korvale"; none means the caller exits with status 1.
std::optional<std::filesystem::path> find_headless_sd_image(const std::filesystem::path& roms_dir);
