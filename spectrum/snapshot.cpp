#include "spectrum/snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/file_reader.h"
#include "common/utf8.h"
#include "spectrum/sna_reader.h"
#include "spectrum/z80_snapshot_reader.h"

namespace {

// Far above any real snapshot, so that a huge file with a snapshot's extension is refused before it is read.
constexpr uint64_t kMaxSnapshotFileSize = 16 << 20;

Error system_error(int code) { return Error(std::generic_category().message(code)); }

Error too_large(uint64_t size) {
    return Error::make("{} bytes is larger than any snapshot (at most {})", size, kMaxSnapshotFileSize);
}

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
    return read_regular_file(path, kMaxSnapshotFileSize, &too_large);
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
    if (name == ".." || !is_valid_utf8(name)) return {};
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
