// Reading a whole regular file into memory with a size limit, for every file the program reads.
// Errors carry the system's text alone; the caller names the file and the format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"

// Which kind of failure a read ended with, for callers that treat some apart (a missing settings file, a ROM
// of the wrong size).
enum class ReadFault { None, Missing, TooLarge, Other };

// A pipe or a device has no size to check first and might never end, so only regular files are read.
// A file larger than max_size fails with too_large(its size) before it is read, or as soon as it grows past.
// When `fault` is given it receives the kind of the failure, or None on success.
Result<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t max_size,
                                               Error (*too_large)(uint64_t size), ReadFault* fault = nullptr);
