#include "common/file_reader.h"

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

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path, uint64_t max_size,
                                       Error (*too_large)(uint64_t size), ReadFault& fault) {
    fault = ReadFault::Other;
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT) fault = ReadFault::Missing;
        return system_error(errno);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    fault = ReadFault::TooLarge;
    if (static_cast<uint64_t>(st.st_size) > max_size) return too_large(static_cast<uint64_t>(st.st_size));

    // Room for one byte more than fstat saw, to notice a file that grew since.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > max_size) {
                // The size it has grown to, when the system can still tell, else as much as was read.
                const bool known = ::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > bytes.size();
                return too_large(known ? static_cast<uint64_t>(st.st_size) : bytes.size());
            }
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{bytes.size()} * 2, max_size + 1)));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = ReadFault::Other;
            return system_error(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    fault = ReadFault::None;
    return bytes;
}

}  // namespace

Result<std::vector<uint8_t>> read_regular_file(const std::filesystem::path& path, uint64_t max_size,
                                               Error (*too_large)(uint64_t size), ReadFault* fault) {
    ReadFault kind = ReadFault::None;
    auto bytes = read_file(path, max_size, too_large, kind);
    if (fault) *fault = kind;
    return bytes;
}
