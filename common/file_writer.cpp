#include "common/file_writer.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

std::string errno_text(int err) { return std::strerror(err); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// The links in /proc/<pid>/fd (where /dev/stdout leads) stand for open files, not names: what they show may be
// "pipe:[123]", and only opening the link reaches the file.
bool on_procfs(const std::filesystem::path& folder) {
    struct statfs fs {};
    return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

struct Destination {
    std::filesystem::path path;
    bool in_place = false;  // opened and written as it is, not replaced
};

// Follows the links from `path` to the name that is to be replaced, or to the thing that is to be written into.
Result<Destination> resolve(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) return Destination{at};
            return Error::make("examining {}: {}", at.string(), errno_text(errno));
        }
        // A folder goes the way of a file, so the rename refuses it and nothing inside is touched.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return Destination{at};
        if (!S_ISLNK(st.st_mode) || on_procfs(folder_of(at))) return Destination{at, true};
        if (hops == kMaxLinkHops) return Error::make("following the links of {}: {}", path.string(), errno_text(ELOOP));
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
        if (ec) return Error::make("reading the link {}: {}", at.string(), ec.message());
        at = target.is_absolute() ? target : folder_of(at) / target;
    }
}

// -1 with errno set when a write fails.
int write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

Result<void> write_in_place(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // Appending keeps what a shared standard output already holds; pipes and devices ignore the flag.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Error::make("opening {}: {}", path.string(), errno_text(errno));
    if (write_all(fd, bytes) != 0) {
        const int err = errno;
        ::close(fd);
        return Error::make("writing {}: {}", path.string(), errno_text(err));
    }
    if (::close(fd) != 0) return Error::make("closing {}: {}", path.string(), errno_text(errno));
    return success();
}

Result<void> replace_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path folder = folder_of(path);
    std::filesystem::path temp;
    int fd = -1;
    // The name is unique to this process and call; O_EXCL refuses anything already lying there.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = folder / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Error::make("creating a temporary file in {}: {}", folder.string(), errno_text(errno));
    // A file that is replaced keeps its permissions, so a private one stays private.
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);

    auto give_up = [&](const char* what) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return Error::make("{} {}: {}", what, temp.string(), errno_text(err));
    };
    if (write_all(fd, bytes) != 0) return give_up("writing");
    if (::fsync(fd) != 0) return give_up("syncing");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return give_up("closing");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Error::make("renaming {} to {}: {}", temp.string(), path.string(), errno_text(err));
    }
    // The rename itself lives in the folder; syncing it makes the new name survive a power cut.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return success();
}

}  // namespace

Result<void> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    auto destination = resolve(path);
    if (!destination) return destination.error();
    if (destination->in_place) return write_in_place(destination->path, bytes);
    return replace_atomically(destination->path, bytes);
}
