#include "spectrum/tap_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace {

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Error system_error(int code) { return Error(std::generic_category().message(code)); }

Error too_large(uint64_t size) {
    return Error::make("tape file too large ({} bytes, at most {})", size, kMaxTapeFileSize);
}

}  // namespace

std::optional<std::vector<uint8_t>> TapeQueue::take_for_rom_load(uint8_t flag, bool load) {
    if (blocks.empty()) return std::nullopt;
    TapBlock block = std::move(blocks.front());
    blocks.pop_front();
    if (block.flag != flag) return std::nullopt;
    uint8_t x = block.flag;
    for (uint8_t b : block.data) x ^= b;
    if (x != block.checksum) return std::nullopt;
    if (!load) return std::vector<uint8_t>{};
    return std::move(block.data);
}

Result<std::vector<TapBlock>> parse_tap(std::span<const uint8_t> data) {
    std::vector<TapBlock> blocks;
    const size_t n = data.size();
    size_t p = 0;
    while (p < n) {
        if (n - p < 2) return Error::make("TAP file truncated: missing block length at offset {}", p);
        const size_t length = data[p] | data[p + 1] << 8;
        if (length < 2) return Error::make("TAP block at offset {} too short ({} bytes, need ≥ 2)", p, length);
        if (length > n - p - 2) {
            return Error::make("TAP block at offset {} truncated (need {} bytes, have {})", p, length, n - p - 2);
        }
        if (blocks.size() == kMaxTapeBlocks) return Error::make("TAP file has more than {} blocks", kMaxTapeBlocks);
        const auto body = data.subspan(p + 2, length);
        blocks.push_back(TapBlock{body[0], {body.begin() + 1, body.end() - 1}, body.back()});
        p += 2 + length;
    }
    return blocks;
}

Result<std::vector<uint8_t>> read_tape_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return system_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    // A pipe or a device has no size to check first and might never end.
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxTapeFileSize) return too_large(static_cast<uint64_t>(st.st_size));

    // Read to the end rather than trusting the size: the file may change while it is read.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > kMaxTapeFileSize) return too_large(bytes.size());
            bytes.resize(std::min(bytes.size() * 2, kMaxTapeFileSize + 1));
        }
        const ssize_t got = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return system_error(errno);
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

Result<std::vector<TapBlock>> load_tap(const std::filesystem::path& path) {
    auto bytes = read_tape_file(path);
    if (!bytes) return bytes.error().context("failed to read TAP: {}", path.string());
    return parse_tap(*bytes);
}
