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
#include "next/next_hardware.h"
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

void put(uint8_t* p, Rgb c) { p[0] = c[0], p[1] = c[1], p[2] = c[2]; }
void put2(uint8_t* p, Rgb c) { p[0] = p[3] = c[0], p[1] = p[4] = c[1], p[2] = p[5] = c[2]; }
// The same from three bytes in memory.
void put2(uint8_t* p, const uint8_t* rgb) {
    std::memcpy(p, rgb, 3);
    std::memcpy(p + 3, rgb, 3);
}

}  // namespace

void NextHardware::start_video_frame() { video_.rendered_line = 0; }

void NextHardware::finish_video_frame() { catch_up_video(kPictureLines); }

void NextHardware::recompose_frame() {
    invalidate_video_cache();
    start_video_frame();
    catch_up_video(kPictureLines);
}

void NextHardware::invalidate_video_cache() {
    for (Video::CachedLine& c : video_.cache) c.valid = false;
}

void NextHardware::catch_up_video(uint16_t end_line) {
    // The copper's late MOVEs of the lines passed come first: they are drawn on their own lines.
    if (quiet.active() && quiet.copper_late()) leave_quiet();
    if (framebuffer_.empty()) return;
    end_line = std::min<uint16_t>(end_line, kPictureLines);
    if (end_line <= video_.rendered_line) return;
    compose_band(video_.rendered_line, end_line);
    video_.rendered_line = end_line;
}

void NextHardware::compose_band(uint32_t first, uint32_t end) {
    const uint8_t* r = bus.next_regs.regs.data();
    const Layer2& l2 = bus.layer2;
    const std::span<const uint8_t> phys = bus.memory.ram;
    uint8_t* const frame = framebuffer_.data();
    const auto at = [frame](uint32_t x, uint32_t line) { return frame + (size_t{line} * kPictureWidth + x) * 3; };
    const Rgb fallback = rgb9(next_colour_of_byte(r[0x4A]));
    const uint8_t mode = r[0x15] >> 2 & 7;
    for (uint32_t line = first; line < end; ++line) video_.line_priority[line] = mode;
    const auto paper = [](uint32_t line) { return line >= kPaperLine && line < kPaperLine + kPaperLines; };

    // 1: the ULA and the border.
    const uint32_t screen_phys = screen_page_override
                                     ? (uint32_t{*screen_page_override} + 32) * uint32_t{kNextPageSize}
                                     : (bus.shadow_screen ? kBank7Phys : kBank5Phys);
    std::span<const uint8_t> screen;
    if (screen_phys + 0x4000 <= phys.size()) screen = phys.subspan(screen_phys, 0x4000);
    NextUlaContext& ctx = video_.ula;
    const size_t palette_at = size_t{l2.ula_palette_sel ? 4u : 0u} * 256;
    if (palette_at + 256 <= l2.palettes.size()) {
        std::copy_n(l2.palettes.begin() + static_cast<ptrdiff_t>(palette_at), 256, ctx.palette.begin());
    } else {
        ctx.palette.fill(0);
    }
    if (ctx.palette != video_.palette_seen) {
        video_.palette_seen = ctx.palette;
        ++video_.palette_version;
    }
    ctx.clip = bus.ula_clip;
    ctx.transparent = r[0x14];
    ctx.fallback = fallback;
    ctx.timex_mode = bus.shadow_screen ? 0 : (bus.port_ff & 7);
    ctx.hires_colour = bus.port_ff >> 3 & 7;
    ctx.ink_mask = r[0x42];
    ctx.scroll_y = r[0x27];
    ctx.scroll_x = r[0x26];
    ctx.visible = layer_switches.ula && !(r[0x68] & 0x80);
    ctx.ulanext = r[0x43] & 1;
    ctx.ulaplus = r[0x68] & 0x08;
    const BorderEvent border{0, bus.ula_port.border};

    const bool lores_on = !(r[0x68] & 0x80) && bus.lores.enabled && layer_switches.lores;
    const bool tiles_on = (r[0x6B] & 0x80) && layer_switches.tilemap;
    const bool layer2_on = layer_switches.layer2 && l2.enabled;
    const SpriteList* sprites = nullptr;
    if ((r[0x15] & 0x01) && layer_switches.sprites) {
        const SpriteList& list = sprite_engine.list(bus.sprites);
        if (list.count != 0) sprites = &list;
    }

    const auto render_ula = [&](uint32_t from, uint32_t to) {
        render_ula_frame(framebuffer_, kNextGeometry, screen, std::span<const BorderEvent>(&border, 1), {},
                         bus.ula.tstates_per_line(), bus.ula.timing.active_start_in_line, bus.ula.frame, nullptr,
                         nullptr, &ctx, video_.ula_mask.data(), from, to);
    };

    // Blend modes without Layer 2 turn the paper into the fallback colour, which the cache leaves to the full path.
    const bool ula_only = !screen.empty() && !lores_on && !tiles_on && !layer2_on && !sprites &&
                          !(layer_switches.layer2 && mode >= 6);
    if (ula_only) {
        Video::LineKey key{};
        key.screen_phys = screen_phys;
        key.palette_version = video_.palette_version;
        key.clip = ctx.clip;
        key.transparent = ctx.transparent;
        key.fallback = r[0x4A];
        key.timex_mode = ctx.timex_mode;
        key.hires_colour = ctx.hires_colour;
        key.ink_mask = ctx.ink_mask;
        key.scroll_x = ctx.scroll_x;
        key.scroll_y = ctx.scroll_y;
        key.flags = static_cast<uint8_t>(ctx.visible | ctx.ulanext << 1 | ctx.ulaplus << 2 |
                                         ((bus.ula.frame & 0x10) ? 8 : 0));
        key.border = bus.ula_port.border & 7;
        uint32_t run = end;  // first line of the run still to draw, end for none
        for (uint32_t line = first; line <= end; ++line) {
            bool changed = false;
            if (line < end) {
                Video::CachedLine& c = video_.cache[line];
                changed = !c.valid || !(c.key == key);
                if (paper(line)) {
                    const std::array<uint8_t, 128> bytes =
                        paper_row_inputs(screen, (line - kPaperLine + ctx.scroll_y) % kPaperLines);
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
                render_ula(run, line);
                run = end;
            }
        }
        return;
    }

    for (uint32_t line = first; line < end; ++line) video_.cache[line].valid = false;
    if (!screen.empty()) render_ula(first, end);

    // 2: LoRes over the ULA's paper.
    if (lores_on) {
        for (uint32_t line = std::max(first, kPaperLine); line < std::min(end, kPaperLine + kPaperLines); ++line) {
            const uint32_t y = line - kPaperLine;
            if (!fill_lores_line(bus.lores, l2, bus.next_regs, phys, screen_phys, bus.port_ff, bus.ula_clip, y,
                                 video_.lores))
                continue;
            uint8_t* out = at(kPaperColumn, line);
            uint8_t* mask = video_.ula_mask.data() + y * kPaperPixels;
            for (uint32_t u = 0; u < kPaperPixels; ++u, out += 6) {
                const LoResPixel& p = video_.lores[u];
                if (!p.inside) continue;
                put2(out, p.opaque ? rgb9(p.colour) : fallback);
                mask[u] = p.opaque ? 0 : 1;
            }
        }
    }

    // 3: the tilemap, over or under the ULA by each tile's attribute, or as its stencil.
    if (tiles_on) {
        std::fill(video_.tile_drawn.begin() + first * kPictureWidth, video_.tile_drawn.begin() + end * kPictureWidth,
                  0);
        const bool stencil = (r[0x68] & 0x81) == 0x01;
        for (uint32_t line = first; line < end; ++line) {
            const bool on_paper = paper(line);
            if (!fill_tilemap_line(bus.tilemap, l2, bus.next_regs, phys, line, video_.tile)) {
                if (!stencil || !on_paper) continue;
            }
            uint8_t* mask = on_paper ? video_.ula_mask.data() + (line - kPaperLine) * kPaperPixels : nullptr;
            uint8_t* drawn = video_.tile_drawn.data() + line * kPictureWidth;
            const TilePixel* tile = video_.tile.data();
            uint8_t* row = at(0, line);
            // Both output pixels of a ULA pixel are judged against the ULA as it was before the tilemap, and the
            // ULA pixel counts as covered when either is drawn.
            if (stencil) {
                if (!on_paper) continue;  // the stencil draws nothing outside the paper
                for (uint32_t u = 0; u < kPaperPixels; ++u) {
                    const bool ula_opaque = mask[u] == 0;
                    bool any = false;
                    for (uint32_t t = kPaperColumn + 2 * u; t < kPaperColumn + 2 * u + 2; ++t) {
                        uint8_t* out = row + 3 * t;
                        if (tile[t].opaque && ula_opaque) {
                            const uint16_t ula9 =
                                static_cast<uint16_t>((out[0] / 36) << 6 | (out[1] / 36) << 3 | (out[2] / 36));
                            put(out, rgb9(ula9 & tile[t].colour));
                            any = true;
                        } else {
                            put(out, fallback);
                        }
                    }
                    mask[u] = any ? 0 : 1;
                }
                continue;
            }
            // Outside the paper the ULA counts as opaque. At 40 columns the pixels come in equal pairs.
            const bool pairs = !(bus.tilemap.control & 0x40);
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

    // 4: Layer 2 by the priority mode, leaving in sprite_marks where a layer above the sprites covers a pixel.
    if (layer_switches.layer2) {
        const bool wide = l2.resolution != 0;
        for (uint32_t line = first; line < end; ++line) {
            const bool on_paper = paper(line);
            if (!on_paper && !(wide && layer2_on)) continue;
            uint8_t* marks = on_paper ? video_.sprite_marks.data() + (line - kPaperLine) * kPaperPixels : nullptr;
            const uint8_t* mask = on_paper ? video_.ula_mask.data() + (line - kPaperLine) * kPaperPixels : nullptr;
            const bool drawn =
                layer2_on && fill_layer2_line(l2, bus.next_regs, phys, line, video_.layer2, &video_.layer2_shades);
            if (!drawn) {
                // Nothing to merge: the frame keeps the ULA layer (its clear pixels already hold the fallback
                // colour), except that the blend modes show the fallback colour wherever Layer 2 is clear.
                if (!on_paper) continue;
                if (mode >= 6) {
                    uint8_t* out = at(kPaperColumn, line);
                    for (uint32_t t = 0; t < 2 * kPaperPixels; ++t, out += 3) put(out, fallback);
                    std::fill(marks, marks + kPaperPixels, 0);
                } else if (sprites) {
                    const uint8_t ula_mark = kPriority[mode].ula;
                    for (uint32_t u = 0; u < kPaperPixels; ++u) marks[u] = mask[u] ? 0 : ula_mark;
                }
                continue;
            }
            const uint8_t* tile_row = video_.tile_drawn.data() + line * kPictureWidth;
            const Layer2Pixel* l2row = video_.layer2.data();
            uint8_t* row = at(0, line);
            // Outside the paper (the wide modes only) Layer 2 covers the border and the tilemap by the mode.
            const bool over_tiles = mode >= 6 || !tiles_on || (kPriority[mode].ula & kPriority[mode].mask) == 0;
            const auto outside = [&](uint32_t from, uint32_t to) {
                for (uint32_t t = from; t < to; ++t) {
                    const Layer2Pixel& px = l2row[t];
                    if (px.opaque && (over_tiles || px.priority || !tile_row[t]))
                        put(row + 3 * t, Rgb{px.r, px.g, px.b});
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
            if (mode >= 6) {
                const bool mode7 = mode == 7;
                std::fill(marks, marks + kPaperPixels, 0);
                for (uint32_t t = kPaperColumn; t < kPaperColumn + 2 * kPaperPixels; ++t) {
                    const Layer2Pixel& px = l2row[t];
                    uint8_t* out = row + 3 * t;
                    if (px.opaque || px.priority) {
                        put(out, Rgb{blend_channel(px.r, out[0], mode7), blend_channel(px.g, out[1], mode7),
                                     blend_channel(px.b, out[2], mode7)});
                    } else {
                        put(out, fallback);
                    }
                }
                continue;
            }
            const PriorityRow& pr = kPriority[mode];
            if (!wide) {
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
                        put2(out, fallback);
                    }
                    marks[u] = mark;
                }
                continue;
            }
            for (uint32_t u = 0; u < kPaperPixels; ++u) {
                const bool ula_clear = mask[u] == 1;
                const uint8_t ula_mark = ula_clear ? 0 : pr.ula;
                for (uint32_t k = 0; k < 2; ++k) {
                    const uint32_t t = kPaperColumn + 2 * u + k;
                    const Layer2Pixel& px = l2row[t];
                    uint8_t* out = row + 3 * t;
                    uint8_t mark = ula_mark;
                    if (ula_clear) put(out, fallback);
                    if (px.opaque && (px.priority || (mark & pr.mask) == 0)) {
                        put(out, Rgb{px.r, px.g, px.b});
                        mark = static_cast<uint8_t>(mark | (px.priority ? 8 : pr.layer2));
                    }
                    if (k == 0) marks[u] = mark;
                }
            }
        }
    } else if (sprites) {
        for (uint32_t line = std::max(first, kPaperLine); line < std::min(end, kPaperLine + kPaperLines); ++line)
            std::fill_n(video_.sprite_marks.data() + (line - kPaperLine) * kPaperPixels, kPaperPixels, 0);
    }

    // 5: the sprites, above what their marks allow.
    if (sprites) {
        const SpriteClip clip = sprite_clip_rect(bus.sprite_clip, r[0x15]);
        const size_t palette = size_t{l2.sprite_palette_sel ? 6u : 2u} * 256;
        for (uint32_t line = first; line < end; ++line) {
            if (!render_sprite_line(*sprites, bus.sprites.pattern, bus.sprites.transparent_index, line, clip,
                                    r[0x15] & 0x40, video_.sprite_pixels))
                continue;
            const uint8_t* marks =
                paper(line) ? video_.sprite_marks.data() + (line - kPaperLine) * kPaperPixels : nullptr;
            uint8_t* out = at(0, line);
            for (uint32_t x = 0; x < kSpritePlaneWidth; ++x) {
                if (!video_.sprite_pixels.opaque[x]) continue;
                if (marks && x >= 32 && x < 32 + kPaperPixels && (marks[x - 32] & 8)) continue;
                const size_t i = palette + video_.sprite_pixels.index[x];
                put2(out + 6 * x, rgb9(i < l2.palettes.size() ? l2.palettes[i] : 0));
            }
        }
    }
}
