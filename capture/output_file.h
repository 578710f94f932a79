// A file written through an 8192-byte buffer; created write-only and truncated, mode 0666 before the umask.
// Dropping it flushes and closes silently; finish() does the same and reports failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"

class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    Result<void> write(std::span<const uint8_t> bytes);
    Result<void> finish();  // flush and close

private:
    explicit OutputFile(int fd);
    Result<void> flush();

    int fd_ = -1;
    std::vector<uint8_t> buffer_;
};
