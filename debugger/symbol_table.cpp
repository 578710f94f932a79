#include "debugger/symbol_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace {

// Far beyond any real label list; a larger file would only cost memory.
constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

Error system_error(int code) { return Error(std::generic_category().message(code)); }

Error too_large(uint64_t size) { return Error::make("{} bytes is over the {}-byte limit", size, kMaxFileSize); }

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; regular files ignore the flag.
    const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return system_error(errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return system_error(errno);
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    // A pipe or a device has no size to check first and might never end.
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return too_large(static_cast<uint64_t>(st.st_size));

    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error(errno);
        if (n == 0) break;
        text.append(chunk.data(), static_cast<size_t>(n));
        if (text.size() > kMaxFileSize) return too_large(text.size());  // grew since fstat
    }
    return text;
}

// Offset of the first byte that starts no well-formed UTF-8 sequence; overlong forms, surrogates and code
// points past U+10FFFF are ill-formed.
std::optional<size_t> invalid_utf8_offset(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<uint8_t>(s[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;  // the range allowed for the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (s.size() - i < length) return i;
        for (size_t k = 1; k < length; ++k) {
            const auto b = static_cast<uint8_t>(s[i + k]);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::nullopt;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return text;
    if (const auto bad = invalid_utf8_offset(*text)) return Error::make("invalid UTF-8 at byte {}", *bad);
    return text;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "$" and then "+" are optional prefixes; "0x" is not one.
Result<uint16_t> parse_address(std::string_view text) {
    if (text.starts_with('$')) text.remove_prefix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return Error("no hexadecimal digits");
    uint32_t value = 0;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return Error("invalid hexadecimal digit");
        value = value << 4 | static_cast<uint32_t>(digit);
        if (value > 0xFFFF) return Error("number too large for 16 bits");
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<void> load_symbol_file(SymbolTable& table, const std::filesystem::path& path) {
    const auto text = read_text_file(path);
    if (!text) return text.error().context("failed to read symbol file: {}", path.string());

    std::string_view rest = *text;
    for (size_t number = 1; !rest.empty(); ++number) {
        const size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));  // also drops the CR of a CR LF ending
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.starts_with(';')) continue;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, tab));
        const std::string_view address_text = trim(line.substr(tab + 1));
        if (name.empty() || address_text.empty()) continue;

        const auto address = parse_address(address_text);
        if (!address) {
            return address.error().context("{}:{}: invalid address '{}'", path.string(), number, address_text);
        }
        table.names_by_address.insert_or_assign(*address, std::string(name));
        table.addresses_by_name.insert_or_assign(std::string(name), *address);
    }
    return success();
}
