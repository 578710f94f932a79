#include "next/layer_lines.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "next/next_video_types.h"

namespace {

constexpr uint32_t kBankSize = 0x4000;

// Beyond the physical memory reads as an unpopulated bus.
uint8_t read(std::span<const uint8_t> phys, uint64_t a) { return a < phys.size() ? phys[a] : 0xFF; }

// A palette entry is transparent when its colour bits 8-1 are the global transparency colour.
bool transparent(uint16_t entry, const NextRegs& nr) { return (entry >> 1 & 0xFF) == nr.regs[0x14]; }

Layer2Pixel layer2_pixel(uint16_t entry, uint8_t transparency) {
    const Rgb& rgb = kNextRgb[entry & 0x1FF];
    return {static_cast<uint8_t>((entry >> 1 & 0xFF) != transparency), static_cast<uint8_t>(entry >> 10 & 1), rgb[0],
            rgb[1], rgb[2]};
}

TilePixel tile_pixel(uint8_t ula_over, uint16_t entry) {
    const Rgb& rgb = kNextRgb[entry & 0x1FF];
    return {1, ula_over, static_cast<uint16_t>(entry & 0x1FF), rgb[0], rgb[1], rgb[2]};
}

// The 256 entries of palette `palette` (0-7); a short palette memory reads 0.
const uint16_t* palette_of(const Layer2& l2, unsigned palette) {
    static constexpr std::array<uint16_t, 256> kZeros{};
    const size_t at = size_t{palette & 7} * 256;
    return at + 256 <= l2.palettes.size() ? l2.palettes.data() + at : kZeros.data();
}

// Memory beyond the physical memory, as an unpopulated bus reads it.
const uint8_t* unpopulated() {
    static const std::array<uint8_t, kBankSize> kBus = [] {
        std::array<uint8_t, kBankSize> a{};
        a.fill(0xFF);
        return a;
    }();
    return kBus.data();
}

// 256 bytes from physical address `a` on.
const uint8_t* memory_row(std::span<const uint8_t> phys, uint64_t a) {
    return a + 256 <= phys.size() ? phys.data() + a : unpopulated();
}

// Clip columns x1..x2 of a 320-wide window as output pixels, x2 * 4 + 3 at most 639.
std::pair<uint32_t, uint32_t> wide_clip(uint8_t x1, uint8_t x2) {
    return {uint32_t{x1} * 4, std::min<uint32_t>(uint32_t{x2} * 4 + 3, kPictureWidth - 1)};
}

// The tilemap's map and tile definitions live in bank 7 (13-bit offsets) when the base's bit 7 is set, else in
// bank 5 (14-bit offsets).
struct TileMemory {
    const uint8_t* bytes;
    uint32_t mask;
    uint8_t operator[](uint32_t offset) const { return bytes[offset & mask]; }
};
TileMemory tile_memory(std::span<const uint8_t> phys, uint8_t base) {
    const uint32_t at = base & 0x80 ? kBank7Phys : kBank5Phys;
    const uint32_t mask = base & 0x80 ? 0x1FFF : 0x3FFF;
    return {at + mask + 1 <= phys.size() ? phys.data() + at : unpopulated(), mask};
}

void update_shades(Layer2Shades& s, const uint16_t* palette, uint8_t transparency) {
    if (s.made && s.transparency == transparency && std::equal(s.entries.begin(), s.entries.end(), palette)) return;
    const bool all = !s.made || s.transparency != transparency;
    for (unsigned i = 0; i < 256; ++i) {
        if (!all && s.entries[i] == palette[i]) continue;
        s.entries[i] = palette[i];
        s.pixels[i] = layer2_pixel(palette[i], transparency);
    }
    s.transparency = transparency;
    s.made = true;
}

}  // namespace

bool fill_layer2_line(const Layer2& l2, const NextRegs& nr, std::span<const uint8_t> phys, uint32_t line,
                      std::span<Layer2Pixel, kPictureWidth> out, Layer2Shades* shades) {
    const auto nothing = [&] {
        std::fill(out.begin(), out.end(), Layer2Pixel{});
        return false;
    };
    if (!l2.enabled || line >= kPictureLines) return nothing();
    // The shadow bank of port 0x123B is only the CPU's mapping, so a program can draw into it unseen.
    const uint8_t bank = nr.regs[0x12] & 0x7F;
    const uint32_t base = kNextRamBase + bank * kBankSize;
    const uint16_t* palette = palette_of(l2, l2.palette_sel ? kLayer2Palette + kSecondPalette : kLayer2Palette);
    const unsigned offset = (l2.palette_offset & 0x0F) << 4;
    std::optional<Layer2Shades> fresh;
    Layer2Shades& shade = shades ? *shades : fresh.emplace();
    update_shades(shade, palette, nr.regs[0x14]);
    const auto pixel = [&](unsigned index) { return shade.pixels[index & 0xFF]; };

    if ((l2.resolution & 3) == 0) {
        if (line < kPaperLine || line >= kPaperLine + kPaperLines) return nothing();
        const uint32_t y = line - kPaperLine;
        if (y < l2.clip_y1 || y > l2.clip_y2 || l2.clip_x1 > l2.clip_x2) return nothing();
        const uint8_t* row = memory_row(phys, base + (y + l2.scroll_y) % kPaperLines * 256);
        const uint32_t from = kPaperColumn + 2u * l2.clip_x1, to = kPaperColumn + 2u * l2.clip_x2 + 2;
        std::fill(out.begin(), out.begin() + from, Layer2Pixel{});
        std::fill(out.begin() + to, out.end(), Layer2Pixel{});
        Layer2Pixel* o = out.data() + from;
        for (uint32_t x = l2.clip_x1; x <= l2.clip_x2; ++x, o += 2) {
            const Layer2Pixel p = pixel(offset + row[(x + l2.scroll_x) & 0xFF]);
            o[0] = p;
            o[1] = p;
        }
        return true;
    }

    if (line < l2.clip_y1 || line > l2.clip_y2) return nothing();
    const auto [first, last] = wide_clip(l2.clip_x1, l2.clip_x2);
    if (first > last) return nothing();
    std::fill(out.begin(), out.begin() + first, Layer2Pixel{});
    std::fill(out.begin() + last + 1, out.end(), Layer2Pixel{});
    // 320 and 640 wide pictures are stored column by column, 256 bytes a column.
    const uint32_t row = (line + l2.scroll_y) & 0xFF;
    const auto byte_at = [&](uint32_t column) { return read(phys, base + column * 256 + row); };
    if ((l2.resolution & 3) == 1) {
        // Each column makes two output pixels, an even one and the odd one after it.
        uint32_t c = ((l2.scroll_x & 0x1FF) % 320 + first / 2) % 320;
        uint32_t t = first;
        if (t & 1) {
            out[t++] = pixel(offset + byte_at(c));
            if (++c == 320) c = 0;
        }
        for (; t < last; t += 2) {
            const Layer2Pixel p = pixel(offset + byte_at(c));
            out[t] = p;
            out[t + 1] = p;
            if (++c == 320) c = 0;
        }
        if (t == last) out[t] = pixel(offset + byte_at(c));
    } else {
        // Resolution 3 also has bit 1 set, which selects 4-bit pixels.
        uint32_t c = ((l2.scroll_x & 0x1FF) % kPictureWidth + first) % kPictureWidth;
        for (uint32_t t = first; t <= last; ++t) {
            const uint8_t byte = byte_at(c / 2);
            out[t] = pixel((c & 1 ? byte & 0x0F : byte >> 4) | offset);
            if (++c == kPictureWidth) c = 0;
        }
    }
    return true;
}

bool fill_lores_line(const LoRes& lores, const Layer2& palettes, const NextRegs& nr, std::span<const uint8_t> phys,
                     uint32_t screen_phys, uint8_t port_ff, const std::array<uint8_t, 4>& ula_clip, uint32_t paper_line,
                     std::span<LoResPixel, kPaperPixels> out) {
    std::fill(out.begin(), out.end(), LoResPixel{});
    const uint32_t y = paper_line;
    if (!lores.enabled || y >= kPaperLines || y < ula_clip[2] || y > ula_clip[3]) return false;
    const unsigned palette = palettes.ula_palette_sel ? kUlaPalette + kSecondPalette : kUlaPalette;
    const unsigned offset = (lores.palette_offset & 0x0F) << 4;
    // The picture has 96 rows of two lines; a scroll wraps within them and never reads the memory after them.
    const uint32_t row = (y + lores.scroll_y) % kPaperLines / 2;

    for (uint32_t x = ula_clip[0]; x <= ula_clip[1]; ++x) {
        const uint32_t sx = x + lores.scroll_x;
        unsigned index;
        if (lores.radastan) {
            const bool second_half = ((lores.radastan_xor ^ port_ff) & 1) != 0;
            const uint64_t page = uint64_t{screen_phys} + (second_half ? 0x2000 : 0);
            const uint8_t byte = read(phys, page + row * 64 + (sx / 4) % 64);
            index = (sx & 2 ? byte & 0x0F : byte >> 4) | offset;
        } else {
            // The top 48 rows are in the screen's first 8 KiB, the bottom 48 in its second.
            const uint64_t start = uint64_t{screen_phys} + (row < 48 ? row * 128 : 0x2000 + (row - 48) * 128);
            index = (offset + read(phys, start + (sx / 2) % 128)) & 0xFF;
        }
        const uint16_t entry = palette_entry(palettes, palette, index);
        out[x] = {1, static_cast<uint8_t>(!transparent(entry, nr)), static_cast<uint16_t>(entry & 0x1FF)};
    }
    return ula_clip[0] <= ula_clip[1];
}

bool fill_tilemap_line(const Tilemap& tm, const Layer2& palettes, const NextRegs& nr, std::span<const uint8_t> phys,
                       uint32_t line, std::span<TilePixel, kPictureWidth> out) {
    const uint8_t control = tm.control;
    const auto [first, last] = wide_clip(tm.clip[0], tm.clip[1]);
    if (!(control & 0x80) || line >= kPictureLines || line < tm.clip[2] || line > tm.clip[3] || first > last) {
        std::fill(out.begin(), out.end(), TilePixel{});
        return false;
    }
    std::fill(out.begin(), out.begin() + first, TilePixel{});
    std::fill(out.begin() + last + 1, out.end(), TilePixel{});

    const bool wide = control & 0x40;
    const bool no_attrs = control & 0x20;
    const bool text = control & 0x08;
    const bool tiles512 = control & 0x02;
    const bool ula_over_allowed = !(control & 0x03);
    const uint16_t* palette = palette_of(palettes, control & 0x10 ? kTilemapPalette + kSecondPalette : kTilemapPalette);
    const uint8_t transparency = nr.regs[0x14];
    const uint8_t transparent_nibble = tm.transp_index & 0x0F;
    const TileMemory map = tile_memory(phys, tm.map_base);
    const TileMemory tiles = tile_memory(phys, tm.tile_base);
    const uint32_t columns = wide ? 80 : 40;
    const uint32_t l = line + tm.scroll_y;
    const uint32_t map_row = (l / 8 % 32) * columns;
    const uint32_t tile_line = l % 8;
    const uint32_t map_start = uint32_t{tm.map_base} * 256;
    const uint32_t tile_start = uint32_t{tm.tile_base} * 256;
    const uint32_t scroll = tm.scroll_x & 0x3FF;

    // Each map cell's eight pixels of this line are decoded once, then copied out: one a source column, which fills
    // two output pixels at 40 columns.
    const uint32_t width = columns * 8;
    const uint32_t per = wide ? 1 : 2;
    uint32_t x = (first / per + scroll) % width;
    std::array<TilePixel, 8> cell{};
    // The 16 pixels a 4-bit tile can show, by palette offset (attribute bits 7-4) and ULA-over bit, made on first use.
    std::array<std::array<TilePixel, 16>, 32> shades;
    uint32_t shades_made = 0;
    for (uint32_t t = first; t <= last;) {
        const uint32_t entry_at = map_start + (map_row + x / 8) * (no_attrs ? 1 : 2);
        const uint8_t tile = map[entry_at];
        const uint8_t attr = no_attrs ? tm.default_attr : map[entry_at + 1];
        const uint8_t ula_over = ula_over_allowed && (attr & 1);
        if (text) {
            // 1-bit tiles: the pixel takes the place of attribute bit 0 in the palette index.
            const uint8_t bits = tiles[tile_start + tile * 8u + tile_line];
            for (unsigned i = 0; i < 8; ++i) {
                const uint16_t entry = palette[(attr & 0xFEu) | (bits >> (7 - i) & 1)];
                cell[i] = (entry >> 1 & 0xFF) == transparency ? TilePixel{} : tile_pixel(ula_over, entry);
            }
        } else {
            const uint32_t number = tile + (tiles512 ? (attr & 1u) << 8 : 0u);
            const uint32_t py = tile_line ^ (attr & 0x04 ? 7 : 0);
            const uint32_t pattern = tile_start + number * 32;
            const uint32_t mirror = attr & 0x08 ? 7 : 0;
            // Unrotated, the line's eight pixels are the four bytes of one pattern row; rotated, one column.
            std::array<uint8_t, 8> nibbles;
            if (!(attr & 0x02)) {
                for (unsigned j = 0; j < 4; ++j) {
                    const uint8_t byte = tiles[pattern + py * 4 + j];
                    nibbles[(2 * j) ^ mirror] = byte >> 4;
                    nibbles[(2 * j + 1) ^ mirror] = byte & 0x0F;
                }
            } else {
                for (unsigned i = 0; i < 8; ++i) {
                    const uint32_t row = (i ^ mirror) ^ 7;
                    const uint8_t byte = tiles[pattern + row * 4 + py / 2];
                    nibbles[i] = py & 1 ? byte & 0x0F : byte >> 4;
                }
            }
            const unsigned group = attr >> 4 | ula_over << 4;
            std::array<TilePixel, 16>& shade = shades[group];
            if (!(shades_made >> group & 1)) {
                shades_made |= 1u << group;
                for (unsigned n = 0; n < 16; ++n)
                    shade[n] =
                        n == transparent_nibble ? TilePixel{} : tile_pixel(ula_over, palette[(attr & 0xF0u) | n]);
            }
            for (unsigned i = 0; i < 8; ++i) cell[i] = shade[nibbles[i]];
        }
        if (per == 2 && x % 8 == 0 && t + 15 <= last) {
            for (unsigned i = 0; i < 8; ++i, t += 2) out[t] = out[t + 1] = cell[i];
        } else {
            for (uint32_t i = x % 8; i < 8 && t <= last; ++i, t += per) {
                out[t] = cell[i];
                if (per == 2 && t + 1 <= last) out[t + 1] = cell[i];
            }
        }
        x = (x / 8 + 1) * 8;
        if (x == width) x = 0;
    }
    return true;
}
