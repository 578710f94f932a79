#include "spectrum/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "spectrum/sna_reader.h"
#include "spectrum/z80_snapshot_reader.h"

namespace {

// Far above any real snapshot, so that a huge file with a snapshot's extension is refused before it is read.
constexpr uint64_t kMaxSnapshotFileSize = 16 << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Error system_error(int code) { return Error(std::generic_category().message(code)); }

Error too_large(uint64_t size) {
    return Error::make("{} bytes is larger than any snapshot (at most {})", size, kMaxSnapshotFileSize);
}

// The whole of a regular file; a pipe or a device could block or never end, so they are refused.
Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return system_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxSnapshotFileSize) return too_large(static_cast<uint64_t>(st.st_size));

    // Room for one byte more than fstat saw, to notice a file that grew since.
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    while (true) {
        if (done == bytes.size()) {
            if (bytes.size() > kMaxSnapshotFileSize) return too_large(bytes.size());
            bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxSnapshotFileSize + 1));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

bool is_sna(std::string_view extension) { return extension == "sna" || extension == "snx"; }

Error unsupported(std::string_view extension) { return Error::make("unsupported snapshot extension: {}", extension); }

template <class Snapshot>
Result<Snapshot> read_and_decode(const std::filesystem::path& path, const char* format,
                                 Result<Snapshot> (*decode)(std::span<const uint8_t>)) {
    const auto bytes = read_whole_file(path);
    if (!bytes) return bytes.error().context("cannot read {}: {}", format, path.string());
    return decode(*bytes);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        size_t more = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            more = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// The last component, as path iteration sees it: trailing separators and "." components do not count.
std::string_view last_component(std::string_view s) {
    while (true) {
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        const size_t slash = s.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
        if (name != ".") return name;
        s.remove_suffix(1);
    }
}

}  // namespace

std::string snapshot_extension(const std::filesystem::path& path) {
    const std::string_view name = last_component(path.native());
    if (name == ".." || !valid_utf8(name)) return {};
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

Result<Snapshot48K> read_snapshot_48k(const std::filesystem::path& path) {
    const std::string extension = snapshot_extension(path);
    if (is_sna(extension)) return read_and_decode<Snapshot48K>(path, "SNA", decode_sna_48k);
    if (extension == "z80") return read_and_decode<Snapshot48K>(path, "Z80", decode_z80_48k);
    return unsupported(extension);
}

Result<Snapshot128K> read_snapshot_128k(const std::filesystem::path& path) {
    const std::string extension = snapshot_extension(path);
    if (is_sna(extension)) return read_and_decode<Snapshot128K>(path, "SNA", decode_sna_128k);
    if (extension == "z80") return read_and_decode<Snapshot128K>(path, "Z80", decode_z80_128k);
    return unsupported(extension);
}

Result<LoadedSnapshot> load_snapshot(const std::filesystem::path& path) {
    const std::string extension = snapshot_extension(path);
    if (is_sna(extension)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return system_error(errno).context("cannot stat {}", path.string());
        const auto size = static_cast<uint64_t>(st.st_size);
        if (size == kSna48KSize) {
            auto s = read_snapshot_48k(path);
            if (!s) return s.error();
            return LoadedSnapshot{std::move(*s)};
        }
        if (size == kSna128KSize || size == kSna128KLongSize) {
            auto s = read_snapshot_128k(path);
            if (!s) return s.error();
            return LoadedSnapshot{std::move(*s)};
        }
        return Error::make("unrecognised SNA size {} (expected {} or {})", size, kSna48KSize, kSna128KSize);
    }
    if (extension == "z80") {
        // Which hardware a Z80 file has is only known from inside it; the 48K reader's error is the one shown.
        if (auto s = read_snapshot_128k(path)) return LoadedSnapshot{std::move(*s)};
        auto s = read_snapshot_48k(path);
        if (!s) return s.error();
        return LoadedSnapshot{std::move(*s)};
    }
    return unsupported(extension);
}
