// Typing on an emulated machine for tests: hold one key (and optionally SYMBOL SHIFT), or a few keys together,
// for a few frames, or type a line of text.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

// Holds several keys at once (a shift and a key, say), given as {row, bit} pairs, then releases them all.
template <class M>
void press_keys(M& m, std::initializer_list<std::pair<int, int>> keys) {
    std::array<uint8_t, 8> rows;
    rows.fill(0xFF);
    for (auto [row, bit] : keys) rows[row] &= static_cast<uint8_t>(~(1 << bit));
    m.set_keyboard(rows);
    for (int i = 0; i < 5; ++i) m.run_frame();
    rows.fill(0xFF);
    m.set_keyboard(rows);
    for (int i = 0; i < 5; ++i) m.run_frame();
}

template <class M>
void type_key(M& m, int row, int bit, bool symbol = false) {
    if (symbol)
        press_keys(m, {{row, bit}, {7, 1}});
    else
        press_keys(m, {{row, bit}});
}

// Types lower-case letters, digits, spaces, '"', ':' and '\n' (ENTER) one key after another; other characters
// are skipped. After each ENTER the machine gets half a second to act on the line, so that the first keys of
// the next line are not lost.
template <class M>
void type_text(M& m, std::string_view text) {
    // The matrix by row, bit 0 first; '#' marks the two shift keys.
    constexpr std::array<std::string_view, 8> kRows = {"#zxcv", "asdfg", "qwert",  "12345",
                                                       "09876", "poiuy", "\nlkjh", " #mnb"};
    for (const char c : text) {
        const bool symbol = c == '"' || c == ':';
        const char key = c == '"' ? 'p' : c == ':' ? 'z' : c;
        for (int row = 0; row < 8; ++row) {
            const size_t bit = kRows[row].find(key);
            if (key == '#' || bit == std::string_view::npos) continue;
            if (symbol) {
                press_keys(m, {{7, 1}, {row, static_cast<int>(bit)}});
            } else {
                press_keys(m, {{row, static_cast<int>(bit)}});
            }
            break;
        }
        if (c == '\n') {
            for (int i = 0; i < 25; ++i) m.run_frame();
        }
    }
}
