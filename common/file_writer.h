// Writing a whole file for every output the program saves (savestates, the state JSON, the settings).
// Errors carry the step and the system's text; the caller names what it was saving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"

// A regular file, or a name where none is yet, is replaced atomically: a temporary file in its folder is written,
// synced and renamed over it, and the folder is synced, so a failure leaves any existing file as it was.
// A symbolic link is written through: the file it leads to is replaced that way and the link stays (a dangling
// link gets its target created). Anything else that exists (a FIFO, a terminal, /dev/null, /dev/stdout) is
// opened and written as it is, with no temporary file.
Result<void> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

inline Result<void> write_whole_file(const std::filesystem::path& path, std::string_view text) {
    return write_whole_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}
