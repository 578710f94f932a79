#include "sdcard/block_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

bool pread_exact(int fd, void* buf, size_t n, uint64_t offset) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
    return true;
}

RawImageStore::~RawImageStore() {
    if (!read_only_) {
        while (::fdatasync(fd_) != 0 && errno == EINTR) {
        }
    }
    ::close(fd_);
}

bool RawImageStore::read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) {
    return pread_exact(fd_, out.data(), kSectorSize, uint64_t{sector} * kSectorSize);
}

bool RawImageStore::write_sector(uint32_t sector, std::span<const uint8_t, kSectorSize> data) {
    if (read_only_) return false;
    if (pwrite_all(fd_, data.data(), kSectorSize, uint64_t{sector} * kSectorSize)) return true;
    logger("sdcard::store")->warn("[sdcard] raw-image write failed at sector {}", sector);
    return false;
}

void RawImageStore::flush() {
    if (read_only_) return;
    while (::fdatasync(fd_) != 0) {
        if (errno == EINTR) continue;
        logger("sdcard::store")->warn("[sdcard] sync_data failed: {}", std::strerror(errno));
        return;
    }
}

bool MemoryImageStore::read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) {
    const uint64_t end = (uint64_t{sector} + 1) * kSectorSize;
    if (end > bytes_.size()) return false;
    std::memcpy(out.data(), bytes_.data() + (end - kSectorSize), kSectorSize);
    return true;
}
