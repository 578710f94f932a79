// Reading text back from an emulated screen for tests: each character cell is matched against a ROM's
// character set at 0x3D00 (0x20 to 0x7F), optionally also in inverse video, as the 128K menus draw their bar.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

using RomBytes = std::array<uint8_t, 0x4000>;

// Bitmap byte of pixel row `line` (0-7) of character cell (row, col), as an offset into the screen memory.
inline size_t cell_offset(int row, int col, int line) {
    return static_cast<size_t>(((row & 0x18) << 8) | (line << 8) | ((row & 7) << 5) | col);
}

// One text line; '?' for a cell that holds no character of the set.
template <class Cell>
std::string decode_line(const RomBytes& rom, int row, Cell cell_byte, bool inverse_too = false) {
    std::string text;
    for (int col = 0; col < 32; ++col) {
        char found = '?';
        for (int ch = 0x20; ch < 0x80 && found == '?'; ++ch) {
            bool same = true, inverse = inverse_too;
            for (int line = 0; line < 8; ++line) {
                const uint8_t glyph = rom[0x3D00 + (ch - 0x20) * 8 + line];
                const uint8_t byte = cell_byte(row, col, line);
                same &= byte == glyph;
                inverse &= byte == static_cast<uint8_t>(~glyph);
            }
            if (same || inverse) found = static_cast<char>(ch);
        }
        text += found;
    }
    return text;
}

// A line of a 6,912-byte (or larger) screen image.
inline std::string screen_text(const RomBytes& rom, std::span<const uint8_t> screen, int row,
                               bool inverse_too = false) {
    return decode_line(
        rom, row, [&](int r, int c, int l) { return screen[cell_offset(r, c, l)]; }, inverse_too);
}
