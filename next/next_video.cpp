// The Next's picture, composed a band of lines at a time as the beam passes them: the ULA and border, LoRes,
// the tilemap, Layer 2 with the layer priorities and blending, then the sprites.
#include <algorithm>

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

// The 9-bit colour of an 8-bit register value: the low blue bit from the two blue bits.
uint16_t colour_of_byte(uint8_t v) { return static_cast<uint16_t>(v << 1 | ((v & 3) ? 1 : 0)); }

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

}  // namespace

void NextHardware::start_video_frame() {
    video_.rendered_line = 0;
    std::fill(video_.ula_mask.begin(), video_.ula_mask.end(), 0);
}

void NextHardware::finish_video_frame() { catch_up_video(kPictureLines); }

void NextHardware::recompose_frame() {
    start_video_frame();
    catch_up_video(kPictureLines);
}

void NextHardware::catch_up_video(uint16_t end_line) {
    if (framebuffer_.empty()) return;
    end_line = std::min<uint16_t>(end_line, kPictureLines);
    if (end_line <= video_.rendered_line) return;
    compose_band(video_.rendered_line, end_line);
    video_.rendered_line = end_line;
}

void NextHardware::put_pixel(uint32_t x, uint32_t y, Rgb c) {
    uint8_t* p = framebuffer_.data() + (size_t{y} * kPictureWidth + x) * 3;
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
}

Rgb NextHardware::pixel_at(uint32_t x, uint32_t y) const {
    const uint8_t* p = framebuffer_.data() + (size_t{y} * kPictureWidth + x) * 3;
    return {p[0], p[1], p[2]};
}

void NextHardware::compose_band(uint32_t first, uint32_t end) {
    const uint8_t* r = bus.next_regs.regs.data();
    const Layer2& l2 = bus.layer2;
    const std::span<const uint8_t> phys = bus.memory.ram;
    const Rgb fallback = rgb9(colour_of_byte(r[0x4A]));
    for (uint32_t line = first; line < end; ++line) video_.line_priority[line] = r[0x15] >> 2 & 7;
    std::fill(video_.tile_drawn.begin() + first * kPictureWidth, video_.tile_drawn.begin() + end * kPictureWidth, 0);

    // 1: the ULA and the border.
    const uint32_t screen_phys = screen_page_override
                                     ? (uint32_t{*screen_page_override} + 32) * uint32_t{kNextPageSize}
                                     : (bus.shadow_screen ? kBank7Phys : kBank5Phys);
    std::span<const uint8_t> screen;
    if (screen_phys + 0x4000 <= phys.size()) screen = phys.subspan(screen_phys, 0x4000);
    NextUlaContext ctx{};
    const unsigned ula_palette = bus.layer2.ula_palette_sel ? 4 : 0;
    for (unsigned i = 0; i < 256; ++i) ctx.palette[i] = palette_entry(l2, ula_palette, i);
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
    if (!screen.empty()) {
        render_ula_frame(framebuffer_, kNextGeometry, screen, std::span<const BorderEvent>(&border, 1), {},
                         bus.ula.tstates_per_line(), bus.ula.timing.active_start_in_line, bus.ula.frame, nullptr,
                         nullptr, &ctx, video_.ula_mask.data(), first, end);
    }
    const auto paper = [](uint32_t line) { return line >= kPaperLine && line < kPaperLine + kPaperLines; };

    // 2: LoRes over the ULA's paper.
    if (!(r[0x68] & 0x80) && bus.lores.enabled && layer_switches.lores) {
        for (uint32_t line = std::max(first, kPaperLine); line < std::min(end, kPaperLine + kPaperLines); ++line) {
            const uint32_t y = line - kPaperLine;
            if (!fill_lores_line(bus.lores, l2, bus.next_regs, phys, screen_phys, bus.port_ff, bus.ula_clip, y,
                                 video_.lores))
                continue;
            for (uint32_t u = 0; u < kPaperPixels; ++u) {
                const LoResPixel& p = video_.lores[u];
                if (!p.inside) continue;
                const Rgb c = p.opaque ? rgb9(p.colour) : fallback;
                put_pixel(kPaperColumn + 2 * u, line, c);
                put_pixel(kPaperColumn + 2 * u + 1, line, c);
                video_.ula_mask[y * kPaperPixels + u] = p.opaque ? 0 : 1;
            }
        }
    }

    // 3: the tilemap, over or under the ULA by each tile's attribute, or as its stencil.
    if ((r[0x6B] & 0x80) && layer_switches.tilemap) {
        const bool stencil = (r[0x68] & 0x81) == 0x01;
        for (uint32_t line = first; line < end; ++line) {
            if (!fill_tilemap_line(bus.tilemap, l2, bus.next_regs, phys, line, video_.tile)) {
                if (!stencil || !paper(line)) continue;
            }
            for (uint32_t t = 0; t < kPictureWidth; ++t) {
                const TilePixel& p = video_.tile[t];
                const bool in_paper = paper(line) && t >= kPaperColumn && t < kPaperColumn + 2 * kPaperPixels;
                const size_t mask_at = in_paper ? (line - kPaperLine) * kPaperPixels + (t - kPaperColumn) / 2 : 0;
                const bool ula_opaque = !in_paper || video_.ula_mask[mask_at] == 0;
                if (stencil) {
                    if (!in_paper) continue;
                    if (p.opaque && ula_opaque) {
                        const Rgb f = pixel_at(t, line);
                        const uint16_t ula9 = static_cast<uint16_t>((f[0] / 36) << 6 | (f[1] / 36) << 3 | (f[2] / 36));
                        put_pixel(t, line, rgb9(ula9 & p.colour));
                        video_.ula_mask[mask_at] = 0;
                    } else {
                        put_pixel(t, line, fallback);
                        video_.ula_mask[mask_at] = 1;
                    }
                    continue;
                }
                if (!p.opaque || (p.ula_over && ula_opaque)) continue;
                put_pixel(t, line, rgb9(p.colour));
                video_.tile_drawn[line * kPictureWidth + t] = 1;
                if (in_paper) video_.ula_mask[mask_at] = 0;
            }
        }
    }

    // 4: Layer 2 by the priority mode, leaving in sprite_marks where a layer above the sprites covers a pixel.
    for (uint32_t line = first; line < end; ++line) {
        const bool on_paper = paper(line);
        uint8_t* marks = on_paper ? video_.sprite_marks.data() + (line - kPaperLine) * kPaperPixels : nullptr;
        if (!layer_switches.layer2) {
            if (marks) std::fill(marks, marks + kPaperPixels, 0);
            continue;
        }
        const bool drawn = fill_layer2_line(l2, bus.next_regs, phys, line, video_.layer2);
        const uint8_t mode = video_.line_priority[line];
        const bool wide = l2.resolution != 0;
        if (!wide && !on_paper) continue;
        for (uint32_t t = 0; t < kPictureWidth; ++t) {
            const bool in_paper = on_paper && t >= kPaperColumn && t < kPaperColumn + 2 * kPaperPixels;
            if (!wide && !in_paper) continue;
            const Layer2Pixel& px = video_.layer2[t];
            const bool opaque = drawn && px.opaque;
            if (!in_paper) {
                const bool above = mode >= 6 || px.priority || !video_.tile_drawn[line * kPictureWidth + t] ||
                                   (kPriority[mode].ula & kPriority[mode].mask) == 0;
                if (opaque && above) put_pixel(t, line, Rgb{px.r, px.g, px.b});
                continue;
            }
            const uint32_t u = (t - kPaperColumn) / 2;
            const bool ula_clear = video_.ula_mask[(line - kPaperLine) * kPaperPixels + u] == 1;
            if (mode >= 6) {
                marks[u] = 0;
                if (opaque || (drawn && px.priority)) {
                    const Rgb f = pixel_at(t, line);
                    const bool mode7 = mode == 7;
                    put_pixel(t, line,
                              Rgb{blend_channel(px.r, f[0], mode7), blend_channel(px.g, f[1], mode7),
                                  blend_channel(px.b, f[2], mode7)});
                } else {
                    put_pixel(t, line, fallback);
                }
                continue;
            }
            const PriorityRow& row = kPriority[mode];
            Rgb colour = ula_clear ? fallback : pixel_at(t, line);
            uint8_t mark = ula_clear ? 0 : row.ula;
            if (opaque && (px.priority || (mark & row.mask) == 0)) {
                colour = Rgb{px.r, px.g, px.b};
                mark = static_cast<uint8_t>(mark | (px.priority ? 8 : row.layer2));
            }
            put_pixel(t, line, colour);
            if ((t - kPaperColumn) % 2 == 0) marks[u] = mark;
        }
    }

    // 5: the sprites, above what their marks allow.
    if ((r[0x15] & 0x01) && layer_switches.sprites) {
        build_sprite_list(bus.sprites.attr, video_.sprite_list);
        const SpriteClip clip = sprite_clip_rect(bus.sprite_clip, r[0x15]);
        const unsigned palette = l2.sprite_palette_sel ? 6 : 2;
        for (uint32_t line = first; line < end; ++line) {
            if (!render_sprite_line(video_.sprite_list, bus.sprites.pattern, bus.sprites.transparent_index, line,
                                    clip, r[0x15] & 0x40, video_.sprite_pixels))
                continue;
            for (uint32_t x = 0; x < kSpritePlaneWidth; ++x) {
                if (!video_.sprite_pixels.opaque[x]) continue;
                if (paper(line) && x >= 32 && x < 32 + kPaperPixels &&
                    (video_.sprite_marks[(line - kPaperLine) * kPaperPixels + (x - 32)] & 8))
                    continue;
                const Rgb c = rgb9(palette_entry(l2, palette, video_.sprite_pixels.index[x]));
                put_pixel(2 * x, line, c);
                put_pixel(2 * x + 1, line, c);
            }
        }
    }
}
