#include "spectrum/rom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Error size_error(uint64_t size) { return Error::make("ROM must be exactly {} bytes, got {}", kRomSize, size); }

// Reads until `length` bytes have come or the file ends; -1 with errno set on failure.
ssize_t read_fully(int fd, uint8_t* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

Result<RomImage> read_rom(const std::filesystem::path& path) {
    const auto failed = [&](const Error& cause) { return cause.context("failed to read ROM: {}", path.string()); };

    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return failed(system_error(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed(system_error(errno));
    if (S_ISDIR(st.st_mode)) return failed(system_error(EISDIR));
    // A pipe or a device has no size to check first and might never end.
    if (!S_ISREG(st.st_mode)) return failed(Error("not a regular file"));
    if (static_cast<uint64_t>(st.st_size) != kRomSize) return size_error(static_cast<uint64_t>(st.st_size));

    RomImage rom;
    const ssize_t n = read_fully(file.fd, rom.data(), rom.size());
    if (n < 0) return failed(system_error(errno));
    if (static_cast<size_t>(n) < kRomSize) return size_error(static_cast<uint64_t>(n));  // shrank since fstat
    uint8_t extra;
    const ssize_t more = read_fully(file.fd, &extra, 1);
    if (more < 0) return failed(system_error(errno));
    if (more > 0) {  // grew since fstat
        const bool known = ::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kRomSize;
        return size_error(known ? static_cast<uint64_t>(st.st_size) : kRomSize + 1);
    }
    return rom;
}
