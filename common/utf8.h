// Strict UTF-8 checking: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Where a byte sequence stops being UTF-8: error_len is absent when it is cut off inside a character.
struct Utf8Fault {
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
};

std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes);

inline bool is_valid_utf8(std::string_view text) {
    return !find_utf8_fault({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}
