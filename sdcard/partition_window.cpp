#include "sdcard/partition_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Result<void> PartitionWindowRef::read_exact(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        if (position >= length) return Error("failed to fill whole buffer");
        const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size() - done, length - position));
        const ssize_t got = ::pread(fd, out.data() + done, want, static_cast<off_t>(base + position));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error(std::strerror(errno));
        if (got == 0) return Error("failed to fill whole buffer");
        done += static_cast<size_t>(got);
        position += static_cast<uint64_t>(got);
    }
    return success();
}

Result<void> PartitionWindowRef::write_all(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        if (position >= length) return Error("failed to write whole buffer");
        const size_t want = static_cast<size_t>(std::min<uint64_t>(data.size() - done, length - position));
        const ssize_t put = ::pwrite(fd, data.data() + done, want, static_cast<off_t>(base + position));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return Error(std::strerror(errno));
        if (put == 0) return Error("failed to write whole buffer");
        done += static_cast<size_t>(put);
        position += static_cast<uint64_t>(put);
    }
    return success();
}

Result<uint64_t> PartitionWindowRef::seek(SeekFrom from, int64_t offset) {
    const int64_t origin = from == SeekFrom::Start     ? 0
                           : from == SeekFrom::Current ? static_cast<int64_t>(position)
                                                       : static_cast<int64_t>(length);
    const int64_t target = origin + offset;
    if (target < 0) return Error("seek before start");
    position = static_cast<uint64_t>(target);
    return position;
}

PartitionWindow::~PartitionWindow() { ::close(view_.fd); }
