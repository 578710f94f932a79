/*
 * Walks the bytes one character at a time and reports the first that is malformed or cut short, or
 * nothing when all are valid, as for empty input.
 */
#include "common/utf8.h"

std::optional<Utf8Fault> find_utf8_fault(std::span<const uint8_t> bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range rules out overlong forms, surrogates and code points above U+10FFFF.
        size_t width = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        } else {
            // 80h to C1h and F5h to FFh cannot start a character.
            return Utf8Fault{i, 1};
        }
        for (size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Fault{i, std::nullopt};
            const uint8_t b = bytes[i + k];
            const bool fits = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
            // k bytes were good before this one: E2 82 28 gives a length of 2, while E2 82 at the
            // end of input gives none.
            if (!fits) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}
