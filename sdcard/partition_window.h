// A byte window [base, base + length) of an open image file, read and written as one stream; nothing outside
// the window is ever touched. PartitionWindow owns its descriptor, PartitionWindowRef borrows the caller's.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

enum class SeekFrom : uint8_t { Start, Current, End };

struct PartitionWindowRef {
    int fd = -1;
    uint64_t base = 0;
    uint64_t length = 0;
    uint64_t position = 0;

    Result<void> read_exact(std::span<uint8_t> out);
    Result<void> write_all(std::span<const uint8_t> data);
    Result<uint64_t> seek(SeekFrom from, int64_t offset);
};

class PartitionWindow {
public:
    // Takes ownership of fd.
    PartitionWindow(int fd, uint64_t base, uint64_t length) : view_{fd, base, length, 0} {}
    ~PartitionWindow();
    PartitionWindow(const PartitionWindow&) = delete;
    PartitionWindow& operator=(const PartitionWindow&) = delete;

    Result<void> read_exact(std::span<uint8_t> out) { return view_.read_exact(out); }
    Result<void> write_all(std::span<const uint8_t> data) { return view_.write_all(data); }
    Result<uint64_t> seek(SeekFrom from, int64_t offset) { return view_.seek(from, offset); }
    uint64_t position() const { return view_.position; }
    uint64_t length() const { return view_.length; }

private:
    PartitionWindowRef view_;
};
