// The Next's video records: its picture geometry, its 9-bit colours and what its ULA layer hands to the
// shared ULA renderer. Records only; the Next's machine fills them from its registers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "spectrum/ula_renderer.h"

// 320 x 256 border-and-paper picture at two output pixels per ULA pixel.
inline constexpr UlaFrameGeometry kNextGeometry{640, 256, 64, 32, 512, 192, 2};

// A place in the picture: a line and the output column (0-639) the beam has drawn up to on it. Column 0 is the
// line's start, before its left border; {256, 0} is the end of the picture.
struct PicturePoint {
    uint16_t line = 0;
    uint16_t column = 0;
    auto operator<=>(const PicturePoint&) const = default;
};

// The ULA layer's settings for one frame: palette, clip window, transparency and the Timex and scroll modes.
struct NextUlaContext {
    std::array<uint16_t, 256> palette;  // 9-bit colours in bits 0-8
    std::array<uint8_t, 4> clip;        // x1, x2, y1, y2, inclusive, in ULA pixels
    uint8_t transparent;                // compared with palette bits 1-8
    Rgb fallback;
    uint8_t timex_mode;  // 1 second screen, 2 hi-colour, 6 hi-res; others draw the first screen
    uint8_t hires_colour;
    uint8_t ink_mask;
    uint8_t scroll_y;
    uint8_t scroll_x;
    bool visible;
    bool ulanext;
    bool ulaplus;
};

// The 9-bit colour of an 8-bit RRRGGGBB value: the low blue bit is the OR of the two blue bits.
constexpr uint16_t next_colour_of_byte(uint8_t v) { return static_cast<uint16_t>(v << 1 | ((v & 3) ? 1 : 0)); }

// 9-bit RRRGGGBBB colour to RGB.
inline constexpr std::array<Rgb, 512> kNextRgb = [] {
    std::array<Rgb, 512> t{};
    for (int i = 0; i < 512; ++i) t[i] = {kChannel3[i >> 6 & 7], kChannel3[i >> 3 & 7], kChannel3[i & 7]};
    return t;
}();
