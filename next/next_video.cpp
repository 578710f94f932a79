// The Next's picture, composed a band of lines at a time as the beam passes them: the ULA and border, LoRes,
// the tilemap, Layer 2 with the layer priorities and blending, then the sprites.
//
// A band that shows nothing but the ULA layer redraws only the lines whose inputs differ from what the frame
// already holds: the same settings and the same screen bytes give the same pixels, so an idle screen costs a
// comparison a line.
#include <algorithm>
#include <array>
#include <cstring>

#include "next/layer_lines.h"
#include "next/next_video.h"
#include "next/next_video_types.h"
#include "spectrum/ula_renderer.h"

namespace {

// Per priority mode 0-5: the mark of an opaque ULA pixel, the mark a drawn Layer 2 pixel adds, and the mask that
// says whether the ULA lies above Layer 2. Mark 1: sprites go above the pixel; 8: below it.
struct PriorityRow {
    uint8_t ula, layer2, mask;
};
constexpr PriorityRow kPriority[6] = {{1, 1, 0}, {1, 8, 0}, {1, 1, 1}, {8, 8, 0}, {8, 1, 8}, {8, 8, 8}};

Rgb rgb9(uint16_t colour) { return kNextRgb[colour & 0x1FF]; }

uint8_t blend_channel(uint8_t layer2, uint8_t frame, bool mode7) {
    const unsigned s = layer2 / 32u + frame / 32u;
    unsigned level;
    if (!mode7) {
        level = std::min(s, 7u);
    } else {
        level = s < 5 ? 0 : s < 12 ? s - 5 : 7;
    }
    return static_cast<uint8_t>(level * 36 + (level >> 1));
}

bool paper(uint32_t line) { return line >= kPaperLine && line < kPaperLine + kPaperLines; }

void put(uint8_t* p, Rgb c) { p[0] = c[0], p[1] = c[1], p[2] = c[2]; }
void put2(uint8_t* p, Rgb c) { p[0] = p[3] = c[0], p[1] = p[4] = c[1], p[2] = p[5] = c[2]; }
// The same from three bytes in memory.
void put2(uint8_t* p, const uint8_t* rgb) {
    std::memcpy(p, rgb, 3);
    std::memcpy(p + 3, rgb, 3);
}

}  // namespace

NextVideo::NextVideo(const SpectrumNextBus& bus, SpriteEngine& sprite_engine)
    : bus_(bus), sprite_engine_(sprite_engine) {}

void NextVideo::recompose() {
    invalidate_cache();
    start_frame();
    catch_up(kPictureLines);
}

void NextVideo::invalidate_cache() {
    for (CachedLine& c : cache_) c.valid = false;
    for (ComposedLine& c : composed_) c.valid = false;
}

void NextVideo::catch_up(PicturePoint to) {
    if (framebuffer_.empty()) return;
    if (to.line >= kPictureLines) to = {static_cast<uint16_t>(kPictureLines), 0};
    if (to <= rendered_) return;
    uint32_t line = rendered_.line;
    if (rendered_.column != 0) {
        // A split line: its right part from the state now.
        compose_rest_of_line(line, rendered_.column);
        if (to.line == line) {
            rendered_ = to;
            return;
        }
        ++line;
    }
    // The line the beam is on is drawn whole; what lies right of the beam is drawn again later.
    const uint32_t end = to.line + (to.column != 0 ? 1u : 0u);
    if (end > line) compose_band(line, end);
    rendered_ = to;
}

void NextVideo::compose_rest_of_line(uint32_t line, uint32_t keep) {
    uint8_t* row = frame_at(0, line);
    std::memcpy(kept_.data(), row, size_t{keep} * 3);
    compose_band(line, line + 1);
    std::memcpy(row, kept_.data(), size_t{keep} * 3);
    // The line holds two states now, which no cache key describes.
    cache_[line].valid = false;
    composed_[line].valid = false;
}

// The merge: each layer drawn over the ones before it, as the priority mode and the marks they leave allow.
void NextVideo::compose_band(uint32_t first, uint32_t end) {
    const NextRegs& nr = bus_.next_regs;
    const Layer2& l2 = bus_.layer2;
    Band b{};
    b.first = first;
    b.end = end;
    b.phys = bus_.memory.ram;
    b.fallback = rgb9(next_colour_of_byte(fallback_colour(nr)));
    b.mode = layer_priority(nr);
    b.screen_phys = screen_page_override ? (uint32_t{*screen_page_override} + 32) * uint32_t{kNextPageSize}
                                         : (bus_.shadow_screen ? kBank7Phys : kBank5Phys);
    if (b.screen_phys + 0x4000 <= b.phys.size()) b.screen = b.phys.subspan(b.screen_phys, 0x4000);
    set_up_ula(b);

    b.lores_on = !ula_hidden(nr) && bus_.lores.enabled && layer_switches.lores;
    b.tiles_on = tilemap_on(nr) && layer_switches.tilemap;
    b.layer2_on = layer_switches.layer2 && l2.enabled;
    b.sprites = nullptr;
    if (sprites_visible(nr) && layer_switches.sprites) {
        const SpriteList& list = sprite_engine_.list(bus_.sprites);
        if (list.count != 0) b.sprites = &list;
    }

    const bool ula_only = !b.screen.empty() && !b.lores_on && !b.tiles_on && !b.layer2_on && !b.sprites;
    if (ula_only) {
        for (uint32_t line = first; line < end; ++line) composed_[line].valid = false;
        draw_ula_cached(b);
        return;
    }
    for (uint32_t line = first; line < end; ++line) cache_[line].valid = false;
    if (composed_lines && !b.lores_on && !b.tiles_on) {
        compose_changed_lines(b);
        return;
    }
    for (uint32_t line = first; line < end; ++line) composed_[line].valid = false;
    compose_lines(b);
}

void NextVideo::compose_lines(const Band& b) {
    if (!b.screen.empty()) draw_ula(b, b.first, b.end);
    if (b.lores_on) draw_lores(b);
    if (b.tiles_on) draw_tilemap(b);
    if (layer_switches.layer2) {
        draw_layer2(b);
    } else if (b.sprites) {
        for (uint32_t line = std::max(b.first, kPaperLine); line < std::min(b.end, kPaperLine + kPaperLines); ++line)
            std::fill_n(sprite_marks_.data() + (line - kPaperLine) * kPaperPixels, kPaperPixels, 0);
    }
    if (b.sprites) draw_sprites(b);
}

uint32_t NextVideo::sprites_version(const Band& b) {
    if (!b.sprites) return 0;
    const Layer2& l2 = bus_.layer2;
    SpriteInputs& s = composed_sprites_;
    const SpriteList& list = *b.sprites;
    const size_t palette = size_t{l2.sprite_palette_sel ? 6u : 2u} * 256;
    std::array<uint16_t, 256> colours{};
    for (unsigned i = 0; i < 256; ++i) colours[i] = palette + i < l2.palettes.size() ? l2.palettes[palette + i] : 0;
    const bool same = composed_sprites_version_ != 0 && s.list.count == list.count &&
                      std::equal(list.begin(), list.end(), s.list.begin()) && s.pattern == bus_.sprites.pattern &&
                      s.palette == colours && s.clip == bus_.sprite_clip &&
                      s.transparent_index == bus_.sprites.transparent_index && s.nr15 == bus_.next_regs.regs[0x15];
    if (same) return composed_sprites_version_;
    s.list.count = list.count;
    std::copy(list.begin(), list.end(), s.list.entries.begin());
    s.pattern = bus_.sprites.pattern;
    s.palette = colours;
    s.clip = bus_.sprite_clip;
    s.transparent_index = bus_.sprites.transparent_index;
    s.nr15 = bus_.next_regs.regs[0x15];
    if (++composed_sprites_version_ == 0) ++composed_sprites_version_;
    // A version that wrapped round to one still held by a line would wrongly match it.
    if (composed_sprites_version_ == 1)
        for (ComposedLine& c : composed_) c.valid = false;
    return composed_sprites_version_;
}

void NextVideo::compose_changed_lines(const Band& b) {
    const NextRegs& nr = bus_.next_regs;
    const Layer2& l2 = bus_.layer2;
    ComposedKey key{};
    key.ula = ula_line_key(b);
    key.tstates_per_line = bus_.ula.tstates_per_line();
    key.active_start = bus_.ula.timing.active_start_in_line;
    key.sprites_version = sprites_version(b);
    key.mode = b.mode;
    const LayerSwitches& sw = layer_switches;
    key.switches = static_cast<uint8_t>(sw.ula | sw.lores << 1 | sw.tilemap << 2 | sw.layer2 << 3 | sw.sprites << 4);
    key.screen = !b.screen.empty();
    key.layer2_on = b.layer2_on;
    if (b.layer2_on) {
        key.layer2_bank = nr.regs[0x12] & 0x7F;
        key.transparency = nr.regs[0x14];
        key.resolution = l2.resolution & 3;
        key.layer2_offset = l2.palette_offset & 0x0F;
        key.scroll_x = l2.scroll_x;
        key.scroll_y = l2.scroll_y;
        key.layer2_clip = {l2.clip_x1, l2.clip_x2, l2.clip_y1, l2.clip_y2};
        const size_t palette = size_t{l2.palette_sel ? kLayer2Palette + kSecondPalette : kLayer2Palette} * 256;
        // Entries past the palettes' end stay 0.
        const size_t n = palette < l2.palettes.size() ? std::min<size_t>(256, l2.palettes.size() - palette) : 0;
        if (n > 0) std::copy_n(l2.palettes.begin() + static_cast<ptrdiff_t>(palette), n, key.layer2_palette.begin());
    }
    const uint32_t base = kNextRamBase + key.layer2_bank * 0x4000u;
    const uint8_t* const phys = b.phys.data();
    const uint64_t phys_size = b.phys.size();
    const auto byte_at = [&](uint64_t a) -> uint8_t { return a < phys_size ? phys[a] : 0xFF; };
    std::array<uint8_t, 320> l2_bytes{};
    Band run = b;
    run.end = b.end;  // first line of the run still to compose, end for none
    run.first = b.end;
    for (uint32_t line = b.first; line <= b.end; ++line) {
        bool changed = false;
        if (line < b.end) {
            ComposedLine& c = composed_[line];
            changed = !c.valid || !(c.key == key);
            if (!b.screen.empty() && paper(line)) {
                const std::array<uint8_t, 128> bytes =
                    paper_row_inputs(b.screen, (line - kPaperLine + key.ula.scroll_y) % kPaperLines);
                if (bytes != c.ula) {
                    c.ula = bytes;
                    changed = true;
                }
            }
            if (b.layer2_on) {
                if (key.resolution == 0) {
                    if (paper(line)) {
                        const uint64_t row = base + uint64_t{(line - kPaperLine + key.scroll_y) % kPaperLines} * 256;
                        // A row is contiguous: one copy, and 0xFF for any part past the memory's end.
                        const size_t n =
                            row < phys_size ? static_cast<size_t>(std::min<uint64_t>(256, phys_size - row)) : 0;
                        if (n > 0) std::memcpy(l2_bytes.data(), phys + row, n);
                        std::fill(l2_bytes.begin() + static_cast<ptrdiff_t>(n), l2_bytes.begin() + 256, uint8_t{0xFF});
                    }
                } else {
                    const uint64_t row = base + ((line + key.scroll_y) & 0xFF);
                    for (uint32_t x = 0; x < 320; ++x) l2_bytes[x] = byte_at(row + uint64_t{x} * 256);
                }
                if (l2_bytes != c.layer2) {
                    c.layer2 = l2_bytes;
                    changed = true;
                }
            }
            if (changed) c.key = key;
            c.valid = true;
        }
        if (changed && run.first == b.end) {
            run.first = line;
        } else if (!changed && run.first != b.end) {
            run.end = line;
            compose_lines(run);
            run.first = b.end;
        }
    }
}

void NextVideo::set_up_ula(const Band& b) {
    const NextRegs& nr = bus_.next_regs;
    const Layer2& l2 = bus_.layer2;
    NextUlaContext& ctx = ula_;
    const size_t palette_at = size_t{l2.ula_palette_sel ? 4u : 0u} * 256;
    if (palette_at + 256 <= l2.palettes.size()) {
        std::copy_n(l2.palettes.begin() + static_cast<ptrdiff_t>(palette_at), 256, ctx.palette.begin());
    } else {
        ctx.palette.fill(0);
    }
    if (ctx.palette != palette_seen_) {
        palette_seen_ = ctx.palette;
        ++palette_version_;
    }
    ctx.clip = bus_.ula_clip;
    ctx.transparent = ula_transparency(nr);
    ctx.fallback = b.fallback;
    ctx.timex_mode = bus_.shadow_screen ? 0 : (bus_.port_ff & 7);
    ctx.hires_colour = bus_.port_ff >> 3 & 7;
    ctx.ink_mask = ula_ink_mask(nr);
    ctx.scroll_y = ula_scroll_y(nr);
    ctx.scroll_x = ula_scroll_x(nr);
    ctx.visible = layer_switches.ula && !ula_hidden(nr);
    ctx.ulanext = ulanext_on(nr);
    ctx.ulaplus = ulaplus_on(nr);
}

void NextVideo::draw_ula(const Band& b, uint32_t from, uint32_t to) {
    const BorderEvent border{0, bus_.ula_port.border};
    render_ula_frame(framebuffer_, kNextGeometry, b.screen, std::span<const BorderEvent>(&border, 1), {},
                     bus_.ula.tstates_per_line(), bus_.ula.timing.active_start_in_line, bus_.ula.frame, nullptr,
                     nullptr, &ula_, ula_mask_.data(), from, to);
}

NextVideo::LineKey NextVideo::ula_line_key(const Band& b) const {
    const NextUlaContext& ctx = ula_;
    LineKey key{};
    key.screen_phys = b.screen_phys;
    key.palette_version = palette_version_;
    key.clip = ctx.clip;
    key.transparent = ctx.transparent;
    key.fallback = fallback_colour(bus_.next_regs);
    key.timex_mode = ctx.timex_mode;
    key.hires_colour = ctx.hires_colour;
    key.ink_mask = ctx.ink_mask;
    key.scroll_x = ctx.scroll_x;
    key.scroll_y = ctx.scroll_y;
    key.flags =
        static_cast<uint8_t>(ctx.visible | ctx.ulanext << 1 | ctx.ulaplus << 2 | ((bus_.ula.frame & 0x10) ? 8 : 0));
    key.border = bus_.ula_port.border & 7;
    return key;
}

void NextVideo::draw_ula_cached(const Band& b) {
    const NextUlaContext& ctx = ula_;
    const LineKey key = ula_line_key(b);
    const uint32_t end = b.end;
    uint32_t run = end;  // first line of the run still to draw, end for none
    for (uint32_t line = b.first; line <= end; ++line) {
        bool changed = false;
        if (line < end) {
            CachedLine& c = cache_[line];
            changed = !c.valid || !(c.key == key) || !line_cache;
            if (paper(line)) {
                const std::array<uint8_t, 128> bytes =
                    paper_row_inputs(b.screen, (line - kPaperLine + ctx.scroll_y) % kPaperLines);
                if (bytes != c.bytes) {
                    c.bytes = bytes;
                    changed = true;
                }
            }
            c.valid = true;
            c.key = key;
        }
        if (changed && run == end) {
            run = line;
        } else if (!changed && run != end) {
            draw_ula(b, run, line);
            run = end;
        }
    }
}

void NextVideo::draw_lores(const Band& b) {
    const Layer2& l2 = bus_.layer2;
    for (uint32_t line = std::max(b.first, kPaperLine); line < std::min(b.end, kPaperLine + kPaperLines); ++line) {
        const uint32_t y = line - kPaperLine;
        if (!fill_lores_line(bus_.lores, l2, bus_.next_regs, b.phys, b.screen_phys, bus_.port_ff, bus_.ula_clip, y,
                             lores_))
            continue;
        uint8_t* out = frame_at(kPaperColumn, line);
        uint8_t* mask = ula_mask_.data() + y * kPaperPixels;
        for (uint32_t u = 0; u < kPaperPixels; ++u, out += 6) {
            const LoResPixel& p = lores_[u];
            if (!p.inside) continue;
            put2(out, p.opaque ? rgb9(p.colour) : b.fallback);
            mask[u] = p.opaque ? 0 : 1;
        }
    }
}

void NextVideo::draw_tile_stencil(const Band& b, uint32_t line) {
    // Both output pixels of a ULA pixel are judged against the ULA as it was before the tilemap, and the ULA
    // pixel counts as covered when either is drawn.
    uint8_t* mask = ula_mask_.data() + (line - kPaperLine) * kPaperPixels;
    const TilePixel* tile = tile_.data();
    uint8_t* row = frame_at(0, line);
    for (uint32_t u = 0; u < kPaperPixels; ++u) {
        const bool ula_opaque = mask[u] == 0;
        bool any = false;
        for (uint32_t t = kPaperColumn + 2 * u; t < kPaperColumn + 2 * u + 2; ++t) {
            uint8_t* out = row + 3 * t;
            if (tile[t].opaque && ula_opaque) {
                const uint16_t ula9 = static_cast<uint16_t>((out[0] / 36) << 6 | (out[1] / 36) << 3 | (out[2] / 36));
                put(out, rgb9(ula9 & tile[t].colour));
                any = true;
            } else {
                put(out, b.fallback);
            }
        }
        mask[u] = any ? 0 : 1;
    }
}

void NextVideo::draw_tilemap(const Band& b) {
    const Layer2& l2 = bus_.layer2;
    std::fill(tile_drawn_.begin() + b.first * kPictureWidth, tile_drawn_.begin() + b.end * kPictureWidth, 0);
    const bool stencil = tile_stencil(bus_.next_regs);
    for (uint32_t line = b.first; line < b.end; ++line) {
        const bool on_paper = paper(line);
        if (!fill_tilemap_line(bus_.tilemap, l2, bus_.next_regs, b.phys, line, tile_)) {
            if (!stencil || !on_paper) continue;
        }
        if (stencil) {
            if (on_paper) draw_tile_stencil(b, line);  // the stencil draws nothing outside the paper
            continue;
        }
        uint8_t* mask = on_paper ? ula_mask_.data() + (line - kPaperLine) * kPaperPixels : nullptr;
        uint8_t* drawn = tile_drawn_.data() + line * kPictureWidth;
        const TilePixel* tile = tile_.data();
        uint8_t* row = frame_at(0, line);
        // Outside the paper the ULA counts as opaque. At 40 columns the pixels come in equal pairs.
        const bool pairs = !(bus_.tilemap.control & 0x40);
        const auto draw_border = [&](uint32_t from, uint32_t to) {
            for (uint32_t t = from; t < to; t += pairs ? 2 : 1) {
                const TilePixel& p = tile[t];
                if (!p.opaque || p.ula_over) continue;
                if (pairs) {
                    put2(row + 3 * t, &p.r);
                    drawn[t] = drawn[t + 1] = 1;
                } else {
                    put(row + 3 * t, Rgb{p.r, p.g, p.b});
                    drawn[t] = 1;
                }
            }
        };
        if (!on_paper) {
            draw_border(0, kPictureWidth);
            continue;
        }
        draw_border(0, kPaperColumn);
        draw_border(kPaperColumn + 2 * kPaperPixels, kPictureWidth);
        if (pairs) {
            // 40 columns: both output pixels of a ULA pixel show the same tile pixel.
            for (uint32_t u = 0; u < kPaperPixels; ++u) {
                const uint32_t t = kPaperColumn + 2 * u;
                const TilePixel& p = tile[t];
                if (!p.opaque || (p.ula_over && mask[u] == 0)) continue;
                put2(row + 3 * t, &p.r);
                drawn[t] = drawn[t + 1] = 1;
                mask[u] = 0;
            }
            continue;
        }
        for (uint32_t u = 0; u < kPaperPixels; ++u) {
            const uint32_t t = kPaperColumn + 2 * u;
            const TilePixel& p0 = tile[t];
            const TilePixel& p1 = tile[t + 1];
            if (!p0.opaque && !p1.opaque) continue;
            const bool ula_opaque = mask[u] == 0;
            const bool draw0 = p0.opaque && !(p0.ula_over && ula_opaque);
            const bool draw1 = p1.opaque && !(p1.ula_over && ula_opaque);
            if (draw0) put(row + 3 * t, Rgb{p0.r, p0.g, p0.b}), drawn[t] = 1;
            if (draw1) put(row + 3 * t + 3, Rgb{p1.r, p1.g, p1.b}), drawn[t + 1] = 1;
            if (draw0 || draw1) mask[u] = 0;
        }
    }
}

void NextVideo::draw_layer2(const Band& b) {
    const Layer2& l2 = bus_.layer2;
    const bool wide = l2.resolution != 0;
    for (uint32_t line = b.first; line < b.end; ++line) {
        const bool on_paper = paper(line);
        if (!on_paper && !(wide && b.layer2_on)) continue;
        const bool drawn = b.layer2_on && fill_layer2_line(l2, bus_.next_regs, b.phys, line, layer2_,
                                                           line_cache ? &layer2_shades_ : nullptr);
        if (!drawn) {
            if (on_paper) merge_without_layer2(b, line);
            continue;
        }
        const uint8_t* tile_row = tile_drawn_.data() + line * kPictureWidth;
        const Layer2Pixel* l2row = layer2_.data();
        uint8_t* row = frame_at(0, line);
        // Outside the paper (the wide modes only) Layer 2 covers the border and the tilemap by the mode.
        const bool over_tiles = b.mode >= 6 || !b.tiles_on || (kPriority[b.mode].ula & kPriority[b.mode].mask) == 0;
        const auto outside = [&](uint32_t from, uint32_t to) {
            for (uint32_t t = from; t < to; ++t) {
                const Layer2Pixel& px = l2row[t];
                if (px.opaque && (over_tiles || px.priority || !tile_row[t])) put(row + 3 * t, Rgb{px.r, px.g, px.b});
            }
        };
        if (wide) {
            if (!on_paper) {
                outside(0, kPictureWidth);
                continue;
            }
            outside(0, kPaperColumn);
            outside(kPaperColumn + 2 * kPaperPixels, kPictureWidth);
        }
        merge_layer2_line(b, line);
    }
}

void NextVideo::merge_without_layer2(const Band& b, uint32_t line) {
    // Nothing to merge: the frame keeps the ULA layer, whose clear pixels already hold the fallback colour. In the
    // blend modes the sprites lie above both layers.
    uint8_t* marks = sprite_marks_.data() + (line - kPaperLine) * kPaperPixels;
    const uint8_t* mask = ula_mask_.data() + (line - kPaperLine) * kPaperPixels;
    if (b.mode >= 6) {
        std::fill(marks, marks + kPaperPixels, 0);
    } else if (b.sprites) {
        const uint8_t ula_mark = kPriority[b.mode].ula;
        for (uint32_t u = 0; u < kPaperPixels; ++u) marks[u] = mask[u] ? 0 : ula_mark;
    }
}

void NextVideo::merge_layer2_line(const Band& b, uint32_t line) {
    uint8_t* marks = sprite_marks_.data() + (line - kPaperLine) * kPaperPixels;
    const uint8_t* mask = ula_mask_.data() + (line - kPaperLine) * kPaperPixels;
    const Layer2Pixel* l2row = layer2_.data();
    uint8_t* row = frame_at(0, line);
    const uint8_t mode = b.mode;
    if (mode >= 6) {
        // Blended only where both layers are opaque; where one is clear the other shows alone.
        const bool mode7 = mode == 7;
        std::fill(marks, marks + kPaperPixels, 0);
        for (uint32_t t = kPaperColumn; t < kPaperColumn + 2 * kPaperPixels; ++t) {
            const Layer2Pixel& px = l2row[t];
            const bool ula_clear = mask[(t - kPaperColumn) / 2] == 1;
            uint8_t* out = row + 3 * t;
            if (!px.opaque) {
                if (ula_clear) put(out, b.fallback);
            } else if (ula_clear) {
                put(out, Rgb{px.r, px.g, px.b});
            } else {
                put(out, Rgb{blend_channel(px.r, out[0], mode7), blend_channel(px.g, out[1], mode7),
                             blend_channel(px.b, out[2], mode7)});
            }
        }
        return;
    }
    const PriorityRow& pr = kPriority[mode];
    if (bus_.layer2.resolution == 0) {
        // 256x192: both output pixels of a ULA pixel show the same Layer 2 pixel.
        for (uint32_t u = 0; u < kPaperPixels; ++u) {
            const uint32_t t = kPaperColumn + 2 * u;
            const Layer2Pixel& px = l2row[t];
            const bool ula_clear = mask[u] == 1;
            uint8_t mark = ula_clear ? 0 : pr.ula;
            uint8_t* out = row + 3 * t;
            if (px.opaque && (px.priority || (mark & pr.mask) == 0)) {
                put2(out, &px.r);
                mark = static_cast<uint8_t>(mark | (px.priority ? 8 : pr.layer2));
            } else if (ula_clear) {
                put2(out, b.fallback);
            }
            marks[u] = mark;
        }
        return;
    }
    for (uint32_t u = 0; u < kPaperPixels; ++u) {
        const bool ula_clear = mask[u] == 1;
        const uint8_t ula_mark = ula_clear ? 0 : pr.ula;
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t t = kPaperColumn + 2 * u + k;
            const Layer2Pixel& px = l2row[t];
            uint8_t* out = row + 3 * t;
            uint8_t mark = ula_mark;
            if (ula_clear) put(out, b.fallback);
            if (px.opaque && (px.priority || (mark & pr.mask) == 0)) {
                put(out, Rgb{px.r, px.g, px.b});
                mark = static_cast<uint8_t>(mark | (px.priority ? 8 : pr.layer2));
            }
            if (k == 0) marks[u] = mark;
        }
    }
}

void NextVideo::draw_sprites(const Band& b) {
    const Layer2& l2 = bus_.layer2;
    const NextRegs& nr = bus_.next_regs;
    const SpriteClip clip = sprite_clip_rect(bus_.sprite_clip, nr.regs[0x15]);  // its border and clip bits
    const size_t palette = size_t{l2.sprite_palette_sel ? 6u : 2u} * 256;
    for (uint32_t line = b.first; line < b.end; ++line) {
        if (!render_sprite_line(*b.sprites, bus_.sprites.pattern, bus_.sprites.transparent_index, line, clip,
                                sprites_reversed(nr), sprite_pixels_))
            continue;
        const uint8_t* marks = paper(line) ? sprite_marks_.data() + (line - kPaperLine) * kPaperPixels : nullptr;
        uint8_t* out = frame_at(0, line);
        for (uint32_t x = 0; x < kSpritePlaneWidth; ++x) {
            if (!sprite_pixels_.opaque[x]) continue;
            if (marks && x >= 32 && x < 32 + kPaperPixels && (marks[x - 32] & 8)) continue;
            const size_t i = palette + sprite_pixels_.index[x];
            put2(out + 6 * x, rgb9(i < l2.palettes.size() ? l2.palettes[i] : 0));
        }
    }
}
