// The ULA picture of every model: border, paper and attributes, replayed in beam time from the frame's lists.
// Owns no state; the 3-bit channel levels here are shared with the Next's colours.
// The caller owns the picture, the lists and the palettes, and says which lines to draw.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

struct UlaFrameGeometry {
    uint64_t width;
    uint64_t height;  // descriptive; first_line and end_line choose what is drawn
    uint64_t paper_x;
    uint64_t paper_y;
    uint64_t paper_width;  // in output pixels
    uint64_t paper_height;
    uint64_t scale;  // output pixels per ULA pixel, horizontally
};

inline constexpr UlaFrameGeometry kClassicGeometry{352, 296, 48, 56, 256, 192, 1};

struct BorderEvent {
    uint32_t ts;  // frame T-state at which the changing OUT began
    uint8_t colour;
};

struct AttrWrite {
    uint32_t ts;
    uint16_t addr;  // 0x5800-0x5AFF
    uint8_t value;
    uint8_t bank = 0;  // the RAM bank written, on models with two screens; the renderer does not look at it

    uint64_t pack() const { return uint64_t{ts} | uint64_t{addr} << 32 | uint64_t{value} << 48 | uint64_t{bank} << 56; }
    static AttrWrite unpack(uint64_t word) {
        return AttrWrite{static_cast<uint32_t>(word), static_cast<uint16_t>(word >> 32),
                         static_cast<uint8_t>(word >> 48), static_cast<uint8_t>(word >> 56)};
    }
};

// A view of the machine's ULAplus record, so the renderer need not know its layout.
struct UlaPlusBlock {
    bool enabled;
    const uint8_t* palette;  // 64 bytes, GGGRRRBB
};

using Rgb = std::array<uint8_t, 3>;

struct NextUlaContext;  // next/next_video_types.h; only the Next's machine passes one

// Index bright * 8 + colour, colour bits G R B; a set channel is 215, or 255 when bright.
inline constexpr std::array<Rgb, 16> kClassicColours = [] {
    std::array<Rgb, 16> t{};
    for (int i = 0; i < 16; ++i) {
        const uint8_t on = i & 8 ? 255 : 215;
        t[i] = {static_cast<uint8_t>(i & 2 ? on : 0), static_cast<uint8_t>(i & 4 ? on : 0),
                static_cast<uint8_t>(i & 1 ? on : 0)};
    }
    return t;
}();

// A 3-bit level c as 8 bits: c * 36 + (c >> 1), so 7 reaches 255.
inline constexpr std::array<uint8_t, 8> kChannel3 = [] {
    std::array<uint8_t, 8> t{};
    for (int c = 0; c < 8; ++c) t[c] = static_cast<uint8_t>(c * 36 + (c >> 1));
    return t;
}();

// ULAplus GGGRRRBB to RGB; the two blue bits b stand for the level (b << 1) | (b != 0).
inline constexpr std::array<Rgb, 256> kUlaPlusRgb = [] {
    std::array<Rgb, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const int b = i & 3;
        t[i] = {kChannel3[i >> 2 & 7], kChannel3[i >> 5 & 7], kChannel3[b << 1 | (b != 0)]};
    }
    return t;
}();

// Draws picture lines [first_line, end_line) into out (RGB, width * 3 bytes a line). attr_writes holds
// AttrWrite words in write order; start_attributes, when given, is the 768 attribute bytes as they stood
// when the frame began, else the screen's own attributes are the starting point. ula_mask (256 * 192
// bytes) receives 1 per transparent paper pixel and is needed whenever a Next context draws paper lines.
void render_ula_frame(std::span<uint8_t> out, const UlaFrameGeometry& geometry, std::span<const uint8_t> screen,
                      std::span<const BorderEvent> border_events, std::span<const uint64_t> attr_writes,
                      uint32_t t_per_line, uint32_t fetch_offset, uint32_t frame_counter,
                      const uint8_t* start_attributes, const UlaPlusBlock* ulaplus, const NextUlaContext* next,
                      uint8_t* ula_mask, uint32_t first_line, uint32_t end_line);

// The screen bytes paper row `row` (0-191) is drawn from in every mode: the bitmap row and the attribute row of
// the first screen, then those of the second. A screen of 16 KiB.
std::array<uint8_t, 128> paper_row_inputs(std::span<const uint8_t> screen, uint32_t row);

// What each line of a classic picture was last drawn from, so that a frame redraws only the borders whose colour
// changed and the cells whose bitmap or attribute (as the beam fetched it) changed. A new flash phase or a changed
// ULAplus state redraws every line.
struct UlaLineCache {
    bool line_cache = true;  // off: every frame is drawn whole, the reference the cache must match
    bool valid = false;
    bool flash = false;
    bool ulaplus = false;
    std::array<uint8_t, 64> palette{};
    std::vector<uint8_t> border;                      // each line's border colour
    std::array<std::array<uint8_t, 64>, 192> rows{};  // each paper row's 32 bitmap and 32 attribute bytes
};

// render_ula_frame for a classic picture whose frame buffer holds what `cache` describes (an invalid cache:
// anything), drawing only the lines that differ; the cache then describes the new picture.
void render_classic_frame(UlaLineCache& cache, std::span<uint8_t> out, const UlaFrameGeometry& geometry,
                          std::span<const uint8_t> screen, std::span<const BorderEvent> border_events,
                          std::span<const uint64_t> attr_writes, uint32_t t_per_line, uint32_t fetch_offset,
                          uint32_t frame_counter, const uint8_t* start_attributes, const UlaPlusBlock* ulaplus);
