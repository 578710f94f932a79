/*
 * Moves sectors between an SD card image and memory with positioned reads and writes, so the
 * descriptor's own file offset plays no part. The transfer functions share one retry loop that
 * returns a byte count, and the exact variants compare that count with the request. RawImageStore
 * builds on them, while MemoryImageStore copies out of its byte vector.
 */
#include "sdcard/block_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace {

// One loop for both directions: `call` is pread or pwrite.
template <class Byte, class Call>
size_t transfer(int fd, Byte* p, size_t n, uint64_t offset, Call call) {
    size_t done = 0;
    while (done < n) {
        // A return of 0 does not set errno, so a value left by an earlier call would make the end
        // of the file look like a failure.
        errno = 0;
        const ssize_t got = call(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd >= 0) ::close(fd);
}

int open_image(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

size_t pread_some(int fd, void* buf, size_t n, uint64_t offset) {
    return transfer(fd, static_cast<uint8_t*>(buf), n, offset,
                    [](int f, uint8_t* p, size_t k, off_t at) { return ::pread(f, p, k, at); });
}

size_t pwrite_some(int fd, const void* buf, size_t n, uint64_t offset) {
    return transfer(fd, static_cast<const uint8_t*>(buf), n, offset,
                    [](int f, const uint8_t* p, size_t k, off_t at) { return ::pwrite(f, p, k, at); });
}

bool pread_exact(int fd, void* buf, size_t n, uint64_t offset) { return pread_some(fd, buf, n, offset) == n; }

bool pwrite_all(int fd, const void* buf, size_t n, uint64_t offset) { return pwrite_some(fd, buf, n, offset) == n; }

RawImageStore::~RawImageStore() {
    // The loop repeats only after EINTR; any other outcome goes on to the close.
    if (!read_only_) {
        while (::fdatasync(fd_) != 0 && errno == EINTR) {
        }
    }
    ::close(fd_);
}

bool RawImageStore::read_sector(uint32_t sector, std::span<uint8_t, kSectorSize> out) {
    // The sector is widened before the multiplication: sector 8388608 starts at byte 2^32, which
    // would wrap to 0 in 32 bits.
    return pread_exact(fd_, out.data(), kSectorSize, uint64_t{sector} * kSectorSize);
}

bool RawImageStore::write_sector(uint32_t sector, std::span<const uint8_t, kSectorSize> data) {
    // Past the last sector the write would grow the host file instead of failing as on a card of this size.
    if (read_only_ || sector >= sectors_) return false;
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
    // Testing the sector's end also refuses a partial last sector: of 1300 bytes, sector 1 ends at
    // 1024 and is copied, while sector 2 would end at 1536 and fails.
    const uint64_t end = (uint64_t{sector} + 1) * kSectorSize;
    if (end > bytes_.size()) return false;
    std::memcpy(out.data(), bytes_.data() + (end - kSectorSize), kSectorSize);
    return true;
}
