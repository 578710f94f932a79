/*
 * Presents a range of an image file as a stream with its own position. Reads and writes clip the
 * request to the window, transfer at base plus position, and advance by the bytes that really
 * moved, even when they then report an error.
 */
#include "sdcard/partition_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sdcard/block_store.h"

namespace {

// The part of a transfer of n bytes that stays inside the window.
size_t inside(const PartitionWindowRef& w, size_t n) {
    // A position past the end yields 0 instead of a wrapped difference. With length 1000 and
    // position 900, a request for 200 bytes becomes 100.
    return static_cast<size_t>(std::min<uint64_t>(n, w.position < w.length ? w.length - w.position : 0));
}

}  // namespace

Result<void> PartitionWindowRef::read_exact(std::span<uint8_t> out) {
    const size_t want = inside(*this, out.size());
    const size_t done = pread_some(fd, out.data(), want, base + position);
    position += done;
    // errno counts only after a short transfer: when want is 0 no system call is made, and it may
    // hold an older value.
    if (done < want && errno != 0) return Error(std::strerror(errno));
    if (done < out.size()) return Error("failed to fill whole buffer");
    return success();
}

Result<void> PartitionWindowRef::write_all(std::span<const uint8_t> data) {
    const size_t want = inside(*this, data.size());
    const size_t done = pwrite_some(fd, data.data(), want, base + position);
    position += done;
    if (done < want && errno != 0) return Error(std::strerror(errno));
    if (done < data.size()) return Error("failed to write whole buffer");
    return success();
}

Result<uint64_t> PartitionWindowRef::seek(SeekFrom from, int64_t offset) {
    const int64_t origin = from == SeekFrom::Start     ? 0
                           : from == SeekFrom::Current ? static_cast<int64_t>(position)
                                                       : static_cast<int64_t>(length);
    const int64_t target = origin + offset;
    // Only a target before the start is refused. A position past the end is accepted, and the next
    // nonempty transfer there fails without moving a byte.
    if (target < 0) return Error("seek before start");
    position = static_cast<uint64_t>(target);
    return position;
}

PartitionWindow::~PartitionWindow() { ::close(view_.fd); }
