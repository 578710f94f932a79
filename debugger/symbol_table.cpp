#include "debugger/symbol_table.h"

#include "common/file_reader.h"
#include "common/utf8.h"

#include <string_view>

namespace {

// Far beyond any real label list; a larger file would only cost memory.
constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

Error too_large(uint64_t size) { return Error::make("{} bytes is over the {}-byte limit", size, kMaxFileSize); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, kMaxFileSize, &too_large);
    if (!bytes) return bytes.error();
    if (const auto bad = find_utf8_fault(*bytes)) return Error::make("invalid UTF-8 at byte {}", bad->valid_up_to);
    return std::string(bytes->begin(), bytes->end());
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
