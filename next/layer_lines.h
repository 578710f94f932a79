// One picture line of each of three Next picture sources: Layer 2, LoRes and the tilemap, read from physical
// memory and the palette memory. Pure: the records, the memory and the caller's fixed buffers in, pixels out.
// The caller composes them (priority, blending, the ULA layer, the frame) and checks the debugger's switches.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "next/next_bus.h"

inline constexpr uint32_t kPictureWidth = 640;  // output pixels a picture line
inline constexpr uint32_t kPictureLines = 256;  // picture lines 0-255, paper lines 32-223
inline constexpr uint32_t kPaperColumn = 64;    // first output pixel of the paper area
inline constexpr uint32_t kPaperLine = 32;      // first picture line of the paper area
inline constexpr uint32_t kPaperPixels = 256;   // ULA pixels a paper line
inline constexpr uint32_t kPaperLines = 192;
inline constexpr uint32_t kBank5Phys = kNextRamBase + 5 * 0x4000;  // the normal ULA screen
inline constexpr uint32_t kBank7Phys = kNextRamBase + 7 * 0x4000;  // the shadow screen

// A Layer 2 pixel as the composition takes it; zero is "nothing drawn here".
struct Layer2Pixel {
    uint8_t opaque;    // the palette entry's bits 8-1 differ from NextReg 0x14
    uint8_t priority;  // the palette entry's bit 10: drawn above the ULA whatever the priority mode
    uint8_t r, g, b;
};

// A LoRes pixel of one ULA pixel column (each fills two output pixels).
struct LoResPixel {
    uint8_t inside;   // within the ULA clip window; outside it the ULA picture stays
    uint8_t opaque;   // else the fallback colour shows and the ULA layer counts as transparent
    uint16_t colour;  // 9-bit RRRGGGBBB
};

// A tilemap pixel of one output column.
struct TilePixel {
    uint8_t opaque;    // inside the clip window and not transparent
    uint8_t ula_over;  // attribute bit 0 with NextReg 0x6B bits 1-0 clear: an opaque ULA pixel hides it
    uint16_t colour;   // 9-bit RRRGGGBBB; in stencil mode ANDed with the ULA's colour
    uint8_t r, g, b;   // the colour as drawn
};

using Layer2Line = std::array<Layer2Pixel, kPictureWidth>;
using LoResLine = std::array<LoResPixel, kPaperPixels>;
using TileLine = std::array<TilePixel, kPictureWidth>;

// Palettes of the palette memory, by number.
inline constexpr unsigned kUlaPalette = 0, kLayer2Palette = 1, kTilemapPalette = 3, kSecondPalette = 4;

// Entry `index` of palette `palette` (0-7), bounded: a short palette memory reads 0.
inline uint16_t palette_entry(const Layer2& l2, unsigned palette, unsigned index) {
    const size_t i = size_t{palette & 7} * 256 + (index & 0xFF);
    return i < l2.palettes.size() ? l2.palettes[i] : 0;
}

// The Layer 2 pixel of each of a palette's 256 entries, with the entries and transparency colour it was made
// from; kept from line to line, it is brought up to date entry by entry, so a copper changing one colour a line
// costs one entry.
struct Layer2Shades {
    std::array<uint16_t, 256> entries{};
    std::array<Layer2Pixel, 256> pixels{};
    uint8_t transparency = 0;
    bool made = false;
};

// Layer 2 of picture line `line` (0-255), indexed by output pixel 0-639; in 256x192 mode each ULA pixel u fills
// entries 64 + 2u and 65 + 2u of paper lines only. Every entry is cleared first; returns false when Layer 2 is
// off or draws nothing on this line. `shades` carries the palette's pixels between calls; without it they are
// made anew.
bool fill_layer2_line(const Layer2& l2, const NextRegs& nr, std::span<const uint8_t> phys, uint32_t line,
                      std::span<Layer2Pixel, kPictureWidth> out, Layer2Shades* shades = nullptr);

// LoRes of paper line `paper_line` (0-191), indexed by ULA pixel. screen_phys is the physical address of the ULA
// screen's 16 KiB (kBank5Phys, kBank7Phys for the shadow screen, or an override page); port_ff bit 0 picks the
// Radastan half with LoRes bit radastan_xor. ula_clip is x1, x2, y1, y2 in ULA pixels. Every entry is cleared
// first; returns false when LoRes is off or the line lies outside the clip window. NextReg 0x68 bit 7 (ULA
// hidden) is the caller's to check.
bool fill_lores_line(const LoRes& lores, const Layer2& palettes, const NextRegs& nr, std::span<const uint8_t> phys,
                     uint32_t screen_phys, uint8_t port_ff, const std::array<uint8_t, 4>& ula_clip, uint32_t paper_line,
                     std::span<LoResPixel, kPaperPixels> out);

// The tilemap of picture line `line` (0-255), indexed by output pixel 0-639. Every entry is cleared first;
// returns false when the tilemap is off (NextReg 0x6B bit 7) or the line lies outside its clip window.
bool fill_tilemap_line(const Tilemap& tm, const Layer2& palettes, const NextRegs& nr, std::span<const uint8_t> phys,
                       uint32_t line, std::span<TilePixel, kPictureWidth> out);
