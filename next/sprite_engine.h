// The Next's hardware sprites over the saved Sprites record: attribute and pattern uploads, the anchor/relative
// list builder, one line of sprite pixels and the status byte. Owns only an unsaved status cache; the caller
// decodes ports and NextRegs, checks that the sprite ports are enabled, catches the picture up and composes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "next/next_bus.h"

// One positioned sprite after anchors and relatives are resolved.
struct ResolvedSprite {
    uint8_t pattern = 0;  // in 128-byte half-pattern units, 0-127
    uint16_t x = 0;       // 0-511
    uint16_t y = 0;       // 0-511
    uint8_t palette_offset = 0;
    uint8_t x_scale = 0;  // size factor 2^n, 0-3
    uint8_t y_scale = 0;
    bool rotate = false;
    bool x_mirror = false;
    bool y_mirror = false;
    bool four_bit = false;
    uint8_t reltype = 0;
    bool operator==(const ResolvedSprite&) const = default;
};

// Fixed room for all 128 slots, so building a list never allocates.
struct SpriteList {
    std::array<ResolvedSprite, 128> entries{};
    unsigned count = 0;
    const ResolvedSprite* begin() const { return entries.data(); }
    const ResolvedSprite* end() const { return entries.data() + count; }
};

// Resolves the 128 attribute slots in slot order; a short attribute memory gives an empty list.
void build_sprite_list(std::span<const uint8_t> attr, SpriteList& out);

inline constexpr unsigned kSpritePlaneWidth = 320;  // plane columns drawn; 320-511 never are
inline constexpr unsigned kSpritePlaneLines = 256;  // lines drawn; 256-511 never are

// Inclusive rectangle in sprite plane coordinates (columns 0-319, lines 0-255); x1 > x2 or y1 > y2 is empty.
struct SpriteClip {
    int x1 = 0;
    int x2 = kSpritePlaneWidth - 1;
    int y1 = 0;
    int y2 = kSpritePlaneLines - 1;
};

// The rectangle the sprite clip window (x1, x2, y1, y2) and NextReg 0x15 (bit 1 over the border, bit 5 clip
// there) allow. Each plane column is two output pixels, and every window edge falls on such a pair.
SpriteClip sprite_clip_rect(const std::array<uint8_t, 4>& window, uint8_t nr15);

// One line of the sprite plane: the topmost drawn sprite pixel of each column.
struct SpriteLinePixels {
    std::array<uint8_t, kSpritePlaneWidth> index{};   // sprite palette index; meaningful only where opaque
    std::array<uint8_t, kSpritePlaneWidth> opaque{};  // 1 where a sprite pixel is drawn
};

// Draws `line` (0-255) of the list into out, which it clears first: later entries cover earlier ones, or earlier
// cover later with reverse_order (NextReg 0x15 bit 6). Returns whether any pixel was drawn.
bool render_sprite_line(const SpriteList& list, std::span<const uint8_t> pattern, uint8_t transparent_index,
                        unsigned line, const SpriteClip& clip, bool reverse_order, SpriteLinePixels& out);

// What the status byte is made of; independent of the line length, so a timing change needs no recompute.
struct SpriteMeasure {
    bool collision = false;      // some plane pixel got two opaque sprite pixels (clips ignored)
    uint32_t max_line_cost = 0;  // the busiest line's cost in 28 MHz cycles
};

SpriteMeasure measure_sprites(const Sprites& s, const SpriteList& list);
// Bit 0 collision, bit 1 a line costs more than the line's length (tstates_per_line x 8 cycles).
uint8_t sprite_status_byte(const SpriteMeasure& m, uint32_t tstates_per_line);
// The status byte computed from scratch.
uint8_t sprite_status(const Sprites& s, uint32_t tstates_per_line);

// The sprite operations with the status cache. The cache is not saved: the machine calls invalidate() after
// anything that changes the record other than these operations (state load, reset, NEX load, debugger pokes).
struct SpriteEngine {
    void select_slot(Sprites& s, uint8_t v);                         // port 0x303B write
    void write_attr_port(Sprites& s, uint8_t v);                     // port 0x57 write
    void write_pattern_port(Sprites& s, uint8_t v);                  // port 0x5B write
    void select_sprite(Sprites& s, uint8_t v);                       // NextReg 0x34
    void write_attr_reg(Sprites& s, uint8_t reg, uint8_t v);         // NextRegs 0x35-0x39, 0x75-0x79; others ignored
    void set_transparent_index(Sprites& s, uint8_t v);               // NextReg 0x4B
    static void set_tie(Sprites& s, bool on) { s.mirror_tie = on; }  // NextReg 0x09 bit 4
    uint8_t status(const Sprites& s, uint32_t tstates_per_line);     // port 0x303B read
    // The resolved list, built again only after the attributes changed.
    const SpriteList& list(const Sprites& s);
    void invalidate() { valid_ = list_valid_ = false; }

private:
    bool valid_ = false;
    SpriteMeasure measure_{};
    SpriteList scratch_{};
    bool list_valid_ = false;
    SpriteList list_{};
};
