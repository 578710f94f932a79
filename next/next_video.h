// The Next's picture: composes the frame buffer a band of lines at a time from the device record, one layer after
// another, and keeps each layer's line buffers and the ULA layer's line cache. Reads the record and never writes
// it; the machine says when a band is due, and owns the sprites' list cache it borrows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machines/machine.h"
#include "next/layer_lines.h"
#include "next/next_bus.h"
#include "next/next_video_types.h"
#include "next/sprite_engine.h"

// The memory map's overlays and MMU slots for the debugger's console, with the picture register writes counted
// this frame.
std::string overlays_report(const SpectrumNextBus& bus, uint32_t register_changes);

// The picture's NextReg fields.
inline uint8_t ula_transparency(const NextRegs& r) { return r.regs[0x14]; }            // NR 0x14: rrrgggbb
inline bool sprites_visible(const NextRegs& r) { return r.regs[0x15] & 0x01; }         // NR 0x15: -------v
inline uint8_t layer_priority(const NextRegs& r) { return r.regs[0x15] >> 2 & 7; }     // NR 0x15: ---ppp--
inline bool sprites_reversed(const NextRegs& r) { return r.regs[0x15] & 0x40; }        // NR 0x15: -r------
inline uint8_t ula_scroll_x(const NextRegs& r) { return r.regs[0x26]; }                // NR 0x26: xxxxxxxx
inline uint8_t ula_scroll_y(const NextRegs& r) { return r.regs[0x27]; }                // NR 0x27: yyyyyyyy
inline uint8_t ula_ink_mask(const NextRegs& r) { return r.regs[0x42]; }                // NR 0x42: iiiiiiii
inline bool ulanext_on(const NextRegs& r) { return r.regs[0x43] & 0x01; }              // NR 0x43: -------n
inline uint8_t fallback_colour(const NextRegs& r) { return r.regs[0x4A]; }             // NR 0x4A: rrrgggbb
inline bool ula_hidden(const NextRegs& r) { return r.regs[0x68] & 0x80; }              // NR 0x68: h-------
inline bool ulaplus_on(const NextRegs& r) { return r.regs[0x68] & 0x08; }              // NR 0x68: ----u---
inline bool tile_stencil(const NextRegs& r) { return (r.regs[0x68] & 0x81) == 0x01; }  // NR 0x68: h------s, h clear
inline bool tilemap_on(const NextRegs& r) { return r.regs[0x6B] & 0x80; }              // NR 0x6B: e-------

class NextVideo {
public:
    // The debugger's layer switches (not saved).
    struct LayerSwitches {
        bool ula = true, lores = true, tilemap = true, layer2 = true, sprites = true;
    };

    NextVideo(const SpectrumNextBus& bus, SpriteEngine& sprite_engine);
    NextVideo(const NextVideo&) = delete;
    NextVideo& operator=(const NextVideo&) = delete;

    void attach(std::span<uint8_t> framebuffer) {
        framebuffer_ = framebuffer;
        invalidate_cache();
    }
    void clear_frame() {
        std::fill(framebuffer_.begin(), framebuffer_.end(), 0);
        invalidate_cache();
    }
    void start_frame() { rendered_ = {}; }
    // The picture composed up to a point, before anything that changes it; to its end with the frame. A point
    // inside a line draws the line's left part now and the rest from the state that stands when it is drawn.
    void catch_up(PicturePoint to);
    void catch_up(uint16_t end_line) { catch_up(PicturePoint{end_line, 0}); }
    void finish_frame() { catch_up(kPictureLines); }
    // After anything but the composition wrote the frame: every line is drawn again.
    void invalidate_cache();
    // The whole frame composed again from the current state (the screenshots' way).
    void recompose();

    LayerSwitches layer_switches;
    // Off, every line is drawn again and Layer 2's palette pixels are made anew each line: the reference.
    bool line_cache = true;
    // Off, a band with more than the ULA composes every line again: the composed lines' reference.
    bool composed_lines = true;
    std::optional<uint8_t> screen_page_override;  // the RAM page a bank screenshot reads the ULA screen from

    // The debugger's views (next_video_views.cpp): layer switches, text reports, raw sprite dumps and pictures,
    // and screenshots composed again with chosen layers or another screen page.
    std::string set_layer_visibility(const std::optional<std::string>& name, uint8_t mode);
    std::string sprites_report() const;
    std::string copper_report() const;
    std::vector<uint8_t> sprite_attributes(uint8_t first, uint8_t count) const;
    std::vector<uint8_t> sprite_patterns(uint8_t first, uint8_t count) const;
    std::vector<uint8_t> sprite_palette() const;
    RgbImage sprite_pattern_image() const;
    std::string sprite_patterns_json(uint64_t first, uint64_t last) const;
    RgbImage screenshot(const std::optional<std::vector<std::string>>& layers);
    RgbImage bank_screenshot(uint8_t page);

private:
    // What every layer of one band reads: lines first to end, the priority mode, the ULA screen and which
    // layers show.
    struct Band {
        uint32_t first, end;
        std::span<const uint8_t> phys;
        uint32_t screen_phys;
        std::span<const uint8_t> screen;
        Rgb fallback;
        uint8_t mode;  // NextReg 0x15's layer priority, 6-7 the blend modes
        bool lores_on, tiles_on, layer2_on;
        const SpriteList* sprites;  // null when no sprite shows
    };
    void compose_band(uint32_t first, uint32_t end);
    // Line `line` from the current state, keeping its first `keep` columns as they were drawn.
    void compose_rest_of_line(uint32_t line, uint32_t keep);
    std::array<uint8_t, kPictureWidth * 3> kept_{};
    // Every layer of the band's lines, over the ULA.
    void compose_lines(const Band& b);
    uint8_t* frame_at(uint32_t x, uint32_t line) const {
        return framebuffer_.data() + (size_t{line} * kPictureWidth + x) * 3;
    }

    // 1: the ULA and the border; a band that shows nothing else redraws only the lines whose inputs changed.
    void set_up_ula(const Band& b);
    void draw_ula(const Band& b, uint32_t from, uint32_t to);
    void draw_ula_cached(const Band& b);
    struct LineKey {
        uint32_t screen_phys = 0;
        uint32_t palette_version = 0;
        std::array<uint8_t, 4> clip{};
        uint8_t transparent = 0, fallback = 0, timex_mode = 0, hires_colour = 0, ink_mask = 0;
        uint8_t scroll_x = 0, scroll_y = 0, flags = 0, border = 0;
        bool operator==(const LineKey&) const = default;
    };
    struct CachedLine {
        bool valid = false;
        LineKey key;
        std::array<uint8_t, 128> bytes{};  // the screen bytes a paper line reads: both bitmaps and attributes
    };
    std::vector<CachedLine> cache_ = std::vector<CachedLine>(256);
    LineKey ula_line_key(const Band& b) const;

    // A band of the ULA, Layer 2 and the sprites (no LoRes, no tilemap) composes again only the lines whose
    // inputs differ from those they were composed from: the band's settings and palettes, the sprites (by
    // version), and the line's own ULA and Layer 2 bytes.
    void compose_changed_lines(const Band& b);
    struct ComposedKey {
        LineKey ula;
        uint32_t tstates_per_line = 0, active_start = 0;
        uint32_t sprites_version = 0;  // 0: no sprite shows
        uint8_t mode = 0, switches = 0, screen = 0;
        uint8_t layer2_bank = 0, transparency = 0, resolution = 0, layer2_offset = 0, scroll_y = 0;
        uint16_t scroll_x = 0;
        std::array<uint8_t, 4> layer2_clip{};
        bool layer2_on = false;
        std::array<uint16_t, 256> layer2_palette{};
        bool operator==(const ComposedKey&) const = default;
    };
    struct ComposedLine {
        bool valid = false;
        ComposedKey key;
        std::array<uint8_t, 128> ula{};     // the screen bytes of a paper line
        std::array<uint8_t, 320> layer2{};  // the Layer 2 bytes the line reads, whatever the clip and scroll
    };
    std::vector<ComposedLine> composed_ = std::vector<ComposedLine>(256);
    // What the sprites looked like at the last band that showed them, numbered by composed_sprites_version_.
    struct SpriteInputs {
        SpriteList list;
        std::vector<uint8_t> pattern;
        std::array<uint16_t, 256> palette{};
        std::array<uint8_t, 4> clip{};
        uint8_t transparent_index = 0, nr15 = 0;
    };
    uint32_t sprites_version(const Band& b);
    SpriteInputs composed_sprites_;
    uint32_t composed_sprites_version_ = 0;
    NextUlaContext ula_{};
    std::array<uint16_t, 256> palette_seen_{};  // the ULA palette palette_version_ numbers
    uint32_t palette_version_ = 0;
    std::vector<uint8_t> ula_mask_ = std::vector<uint8_t>(256 * 192, 0);  // 1: the ULA layer is clear

    // 2: LoRes over the ULA's paper.
    void draw_lores(const Band& b);
    LoResLine lores_{};

    // 3: the tilemap, over or under the ULA by each tile's attribute, or as its stencil.
    void draw_tilemap(const Band& b);
    void draw_tile_stencil(const Band& b, uint32_t line);
    TileLine tile_{};
    std::vector<uint8_t> tile_drawn_ = std::vector<uint8_t>(640 * 256, 0);

    // 4: Layer 2, merged with what lies below it by the priority mode, leaving in sprite_marks_ where a layer
    // above the sprites covers a pixel.
    void draw_layer2(const Band& b);
    void merge_layer2_line(const Band& b, uint32_t line);
    void merge_without_layer2(const Band& b, uint32_t line);
    Layer2Line layer2_{};
    Layer2Shades layer2_shades_{};
    std::vector<uint8_t> sprite_marks_ = std::vector<uint8_t>(256 * 192, 0);  // bit 3: covered above sprites

    // 5: the sprites, above what their marks allow.
    void draw_sprites(const Band& b);
    SpriteLinePixels sprite_pixels_{};

    const SpectrumNextBus& bus_;
    SpriteEngine& sprite_engine_;
    std::span<uint8_t> framebuffer_;
    PicturePoint rendered_;  // how far this frame is composed
};
