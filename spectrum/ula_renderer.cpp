#include "spectrum/ula_renderer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/result.h"
#include "next/next_video_types.h"

namespace {

constexpr size_t kScreenBytes = 0x4000;
constexpr uint32_t kAttrOffset = 0x1800;
constexpr uint32_t kSecondScreen = 0x2000;
constexpr uint16_t kAttrBase = 0x5800;
constexpr size_t kAttrBytes = 768;
constexpr uint32_t kUlaWidth = 256;
constexpr uint32_t kPaperRows = 192;
// The ULA fetches the first paper row on beam line 64.
constexpr uint32_t kFirstPaperLine = 64;

// The border colour of a picture line is the one set at this frame T-state.
uint32_t border_line_ts(uint32_t y, uint32_t t_per_line) { return (y + 4) * t_per_line; }

uint32_t bitmap_offset(uint32_t row) { return (row & 7) << 8 | (row & 0x38) << 2 | (row & 0xC0) << 5; }

void put(uint8_t* dst, const Rgb& c) { std::memcpy(dst, c.data(), 3); }

void put_scaled(uint8_t* dst, const Rgb& c, uint64_t scale) {
    for (uint64_t s = 0; s < scale; ++s) put(dst + 3 * s, c);
}

// Eight pixels of one colour as three words, so a cell is drawn by blending two of these with a bit mask.
struct Cell24 {
    uint64_t w[3];
};

constexpr Cell24 repeat8(const Rgb& c) {
    Cell24 out{};
    for (int i = 0; i < 24; ++i) out.w[i / 8] |= uint64_t{c[i % 3]} << (8 * (i % 8));
    return out;
}

template <size_t N>
constexpr std::array<Cell24, N> repeat8_all(const std::array<Rgb, N>& colours) {
    std::array<Cell24, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = repeat8(colours[i]);
    return out;
}

constexpr auto kClassicCells = repeat8_all(kClassicColours);
constexpr auto kUlaPlusCells = repeat8_all(kUlaPlusRgb);

// For each bitmap byte, 0xFF in the three bytes of every set pixel (bit 7 is the leftmost pixel).
constexpr std::array<Cell24, 256> kPixelMasks = [] {
    std::array<Cell24, 256> out{};
    for (int bits = 0; bits < 256; ++bits)
        for (int i = 0; i < 24; ++i)
            if (bits >> (7 - i / 3) & 1) out[bits].w[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
    return out;
}();

// The same for a cell drawn two output pixels a ULA pixel: 16 pixels, six words.
constexpr std::array<std::array<uint64_t, 6>, 256> kDoubledPixelMasks = [] {
    std::array<std::array<uint64_t, 6>, 256> out{};
    for (int bits = 0; bits < 256; ++bits)
        for (int j = 0; j < 48; ++j)
            if (bits >> (7 - j / 6) & 1) out[bits][j / 8] |= uint64_t{0xFF} << (8 * (j % 8));
    return out;
}();

// For each bitmap byte, 1 in the byte of every set pixel: the ULA mask of eight pixels at once.
constexpr std::array<uint64_t, 256> kPixelBytes = [] {
    std::array<uint64_t, 256> out{};
    for (int bits = 0; bits < 256; ++bits)
        for (int i = 0; i < 8; ++i)
            if (bits >> (7 - i) & 1) out[bits] |= uint64_t{1} << (8 * i);
    return out;
}();

constexpr auto kNextCells = repeat8_all(kNextRgb);

void put_doubled_cell(uint8_t* dst, uint8_t bits, const Cell24& ink, const Cell24& paper) {
    const auto& m = kDoubledPixelMasks[bits];
    for (int k = 0; k < 6; ++k) {
        const uint64_t w = (ink.w[k % 3] & m[k]) | (paper.w[k % 3] & ~m[k]);
        std::memcpy(dst + 8 * k, &w, 8);
    }
}

void put_cell(uint8_t* dst, uint8_t bits, const Cell24& ink, const Cell24& paper) {
    const Cell24& m = kPixelMasks[bits];
    for (int k = 0; k < 3; ++k) {
        const uint64_t w = (ink.w[k] & m.w[k]) | (paper.w[k] & ~m.w[k]);
        std::memcpy(dst + 8 * k, &w, 8);
    }
}

// A span of one colour, copied 16 pixels at a time from a block built once per line.
void fill_border(uint8_t* dst, uint64_t pixels, const std::array<uint8_t, 48>& block) {
    for (; pixels >= 16; pixels -= 16, dst += 48) std::memcpy(dst, block.data(), 48);
    std::memcpy(dst, block.data(), pixels * 3);
}

// The attribute bytes as the beam sees them: the frame-start copy with writes applied up to a T-state.
// Without writes to replay the source is read in place.
struct AttrReplay {
    std::array<uint8_t, kAttrBytes> copy;
    const uint8_t* attrs;
    std::span<const uint64_t> writes;
    size_t next = 0;

    AttrReplay(const uint8_t* source, std::span<const uint64_t> writes_in_order) : writes(writes_in_order) {
        attrs = source;
        if (writes.empty()) return;
        std::memcpy(copy.data(), source, kAttrBytes);
        attrs = copy.data();
    }

    // The list is in write order, which is time order, so one cursor serves the whole frame.
    void apply_until(uint32_t ts) {
        for (; next < writes.size(); ++next) {
            const AttrWrite w = AttrWrite::unpack(writes[next]);
            if (w.ts > ts) return;
            copy[w.addr - kAttrBase] = w.value;
        }
    }
};

bool next_transparent(const NextUlaContext& n, uint16_t entry) { return (entry >> 1 & 0xFF) == n.transparent; }

Rgb border_rgb(uint8_t colour, const UlaPlusBlock* ulaplus, const NextUlaContext* next) {
    if (next) {
        if (!next->visible) return next->fallback;
        const uint16_t entry = next->palette[next->ulanext   ? 128 + colour
                                             : next->ulaplus ? 0xC8 + colour
                                                             : 16 + colour];
        return next_transparent(*next, entry) ? next->fallback : kNextRgb[entry & 0x1FF];
    }
    // Border colours are the paper colours of ULAplus group 0.
    if (ulaplus) return kUlaPlusRgb[ulaplus->palette[8 + colour]];
    return kClassicColours[colour];
}

// A classic cell's ink and paper: colour numbers, or ULAplus palette entries.
constexpr void cell_colours(uint8_t attr, bool flash_phase, const UlaPlusBlock* ulaplus, unsigned& ink,
                            unsigned& paper) {
    if (ulaplus) {
        const uint8_t* group = ulaplus->palette + (attr >> 6) * 16;
        ink = group[attr & 7];
        paper = group[8 + (attr >> 3 & 7)];
        return;
    }
    const unsigned bright = attr >> 3 & 8;
    ink = bright | (attr & 7);
    paper = bright | (attr >> 3 & 7);
    if ((attr & 0x80) && flash_phase) std::swap(ink, paper);
}

void classic_row(uint8_t* dst, const UlaFrameGeometry& g, std::span<const uint8_t> screen, AttrReplay& replay,
                 uint32_t fetch_base, uint32_t r, bool flash_phase, const UlaPlusBlock* ulaplus) {
    const uint8_t* bitmap = screen.data() + bitmap_offset(r);
    const uint8_t* attrs = replay.attrs + (r >> 3) * 32;
    for (uint32_t c = 0; c < 32; ++c) {
        replay.apply_until(fetch_base + 4 * c);
        const uint8_t bits = bitmap[c];
        unsigned ink, paper;
        cell_colours(attrs[c], flash_phase, ulaplus, ink, paper);
        if (g.scale == 1) {
            const auto& cells = ulaplus ? kUlaPlusCells.data() : kClassicCells.data();
            put_cell(dst, bits, cells[ink], cells[paper]);
            dst += 24;
            continue;
        }
        const Rgb& ink_rgb = ulaplus ? kUlaPlusRgb[ink] : kClassicColours[ink];
        const Rgb& paper_rgb = ulaplus ? kUlaPlusRgb[paper] : kClassicColours[paper];
        for (int b = 7; b >= 0; --b, dst += 3 * g.scale) put_scaled(dst, bits >> b & 1 ? ink_rgb : paper_rgb, g.scale);
    }
}

// A classic attribute's paper cell and its difference from the ink cell, in each flash phase, so drawing a cell
// needs no branch on its bits: paper ^ (difference & pixel mask).
struct CellPair {
    Cell24 paper;
    Cell24 ink_xor_paper;
};

constexpr std::array<std::array<CellPair, 256>, 2> kAttrCells = [] {
    std::array<std::array<CellPair, 256>, 2> out{};
    for (int phase = 0; phase < 2; ++phase)
        for (int attr = 0; attr < 256; ++attr) {
            unsigned ink, paper;
            cell_colours(static_cast<uint8_t>(attr), phase, nullptr, ink, paper);
            CellPair& pair = out[phase][attr];
            pair.paper = kClassicCells[paper];
            for (int k = 0; k < 3; ++k) pair.ink_xor_paper.w[k] = kClassicCells[ink].w[k] ^ kClassicCells[paper].w[k];
        }
    return out;
}();

void put_pair(uint8_t* dst, uint8_t bits, const CellPair& pair) {
    const Cell24& m = kPixelMasks[bits];
    for (int k = 0; k < 3; ++k) {
        const uint64_t w = pair.paper.w[k] ^ (pair.ink_xor_paper.w[k] & m.w[k]);
        std::memcpy(dst + 8 * k, &w, 8);
    }
}

// The cells of one paper row named by `cells` (bit c for cell c), from its 32 bitmap and 32 attribute bytes; one
// output pixel per ULA pixel.
void classic_cells(uint8_t* dst, const uint8_t* bits, const uint8_t* attrs, uint32_t cells, bool flash_phase,
                   const UlaPlusBlock* ulaplus) {
    if (!ulaplus) {
        const std::array<CellPair, 256>& pairs = kAttrCells[flash_phase];
        if (cells == ~uint32_t{0}) {
            for (int c = 0; c < 32; ++c) put_pair(dst + 24 * c, bits[c], pairs[attrs[c]]);
            return;
        }
        for (; cells != 0; cells &= cells - 1) {
            const int c = std::countr_zero(cells);
            put_pair(dst + 24 * c, bits[c], pairs[attrs[c]]);
        }
        return;
    }
    for (; cells != 0; cells &= cells - 1) {
        const int c = std::countr_zero(cells);
        unsigned ink, paper;
        cell_colours(attrs[c], flash_phase, ulaplus, ink, paper);
        put_cell(dst + 24 * c, bits[c], kUlaPlusCells[ink], kUlaPlusCells[paper]);
    }
}

// Bit c set where cell c's bitmap or attribute byte differs from a row kept as 32 bitmap and 32 attribute bytes.
uint32_t changed_cells(const uint8_t* bits_now, const uint8_t* attrs_now, const uint8_t* was) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F, kTop = 0x8080808080808080;
    uint32_t cells = 0;
    for (int k = 0; k < 4; ++k) {
        uint64_t bits, bits_was, attrs, attrs_was;
        std::memcpy(&bits, bits_now + 8 * k, 8);
        std::memcpy(&bits_was, was + 8 * k, 8);
        std::memcpy(&attrs, attrs_now + 8 * k, 8);
        std::memcpy(&attrs_was, was + 32 + 8 * k, 8);
        const uint64_t x = (bits ^ bits_was) | (attrs ^ attrs_was);
        const uint64_t nonzero = (((x & kLow7) + kLow7) | x) & kTop;  // the top bit of each byte that is not 0
        // Gathers the eight top bits into one byte, byte i to bit i.
        cells |= static_cast<uint32_t>(((nonzero >> 7) * 0x0102040810204080) >> 56) << (8 * k);
    }
    return cells;
}

// One ULA cell as the Next sees it: two palette indexes, or no paper at all under an odd ULANext mask.
struct NextCell {
    uint8_t bits;
    uint16_t ink;
    uint16_t paper;
    bool paper_opaque;
};

// ULANext splits an attribute at the ink mask: the ink below it, the paper from entry 128 above it.
void ulanext_colours(const NextUlaContext& n, uint8_t attr, NextCell& cell) {
    cell.ink = attr & n.ink_mask;
    // Only a contiguous low mask of 1-7 bits leaves a paper field above the ink.
    const unsigned m = n.ink_mask;
    if (m != 0 && m != 0xFF && std::has_single_bit(m + 1)) {
        cell.paper = 128 + (attr >> std::popcount(m));
    } else {
        cell.paper_opaque = false;
    }
}

NextCell next_cell(const NextUlaContext& n, std::span<const uint8_t> screen, const AttrReplay& replay, uint32_t row,
                   uint32_t col, bool flash_phase) {
    const uint32_t bitmap = bitmap_offset(row) + col;
    const uint32_t attr_index = (row >> 3) * 32 + col;
    uint8_t bits = screen[bitmap];
    uint8_t attr;
    switch (n.timex_mode) {
        case 1:
            bits = screen[kSecondScreen + bitmap];
            attr = screen[kSecondScreen + kAttrOffset + attr_index];
            break;
        case 2: attr = screen[kSecondScreen + bitmap]; break;
        default: attr = replay.attrs[attr_index]; break;
    }
    NextCell cell{bits, 0, 0, true};
    if (n.ulanext) {
        ulanext_colours(n, attr, cell);
    } else if (n.ulaplus) {
        const uint16_t group = (attr >> 6) * 16;
        cell.ink = 0xC0 + group + (attr & 7);
        cell.paper = 0xC8 + group + (attr >> 3 & 7);
    } else {
        const uint16_t bright = attr >> 3 & 8;
        cell.ink = bright + (attr & 7);
        cell.paper = 16 + bright + (attr >> 3 & 7);
        if ((attr & 0x80) && flash_phase) std::swap(cell.ink, cell.paper);
    }
    return cell;
}

void next_row(uint8_t* dst, uint8_t* mask_row, const UlaFrameGeometry& g, std::span<const uint8_t> screen,
              AttrReplay& replay, uint32_t fetch_base, uint32_t r, bool flash_phase, const NextUlaContext& n) {
    const uint32_t row = (r + n.scroll_y) % kPaperRows;
    const bool row_hidden = !n.visible || r < n.clip[2] || r > n.clip[3];
    if (replay.writes.empty() && (n.scroll_x & 7) == 0 && n.clip[0] == 0 && n.clip[1] == 0xFF && g.scale == 2) {
        // Whole cells, none clipped: each drawn from two colours and a pixel mask.
        const Cell24 fallback = repeat8(n.fallback);
        for (uint32_t c = 0; c < 32; ++c, dst += 48) {
            const NextCell cell = next_cell(n, screen, replay, row, (c + n.scroll_x / 8u) & 31, flash_phase);
            const uint16_t ink = n.palette[cell.ink], paper = n.palette[cell.paper];
            const bool ink_clear = row_hidden || next_transparent(n, ink);
            const bool paper_clear = row_hidden || !cell.paper_opaque || next_transparent(n, paper);
            put_doubled_cell(dst, cell.bits, ink_clear ? fallback : kNextCells[ink & 0x1FF],
                             paper_clear ? fallback : kNextCells[paper & 0x1FF]);
            const uint64_t set = kPixelBytes[cell.bits];
            const uint64_t mask = (ink_clear ? set : 0) | (paper_clear ? ~set & 0x0101010101010101 : 0);
            std::memcpy(mask_row + 8 * c, &mask, 8);
        }
        return;
    }
    NextCell cell{};
    // The cell's paper (0) and ink (1) as drawn, and whether each leaves the ULA layer clear.
    std::array<Rgb, 2> colour{};
    std::array<bool, 2> clear{};
    uint32_t cell_col = kUlaWidth;  // none fetched yet
    for (uint32_t x = 0; x < kUlaWidth; ++x, dst += 3 * g.scale) {
        if ((x & 7) == 0) replay.apply_until(fetch_base + 4 * (x >> 3));
        const uint32_t col_x = (x + n.scroll_x) & 0xFF;
        // A scrolled row crosses cells mid-way, and a write replayed at a cell start may change the cell.
        if (col_x >> 3 != cell_col || (x & 7) == 0) {
            cell_col = col_x >> 3;
            cell = next_cell(n, screen, replay, row, cell_col, flash_phase);
            for (unsigned k = 0; k < 2; ++k) {
                const uint16_t entry = n.palette[k ? cell.ink : cell.paper];
                clear[k] = row_hidden || (k == 0 && !cell.paper_opaque) || next_transparent(n, entry);
                colour[k] = clear[k] ? n.fallback : kNextRgb[entry & 0x1FF];
            }
        }
        const unsigned set = cell.bits >> (7 - (col_x & 7)) & 1;
        const bool hidden = clear[set] || x < n.clip[0] || x > n.clip[1];
        put_scaled(dst, hidden ? n.fallback : colour[set], g.scale);
        mask_row[x] = hidden;
    }
}

// Timex hi-res: 512 pixels a row, alternating bytes of the two screens; no scroll_x and no clip window.
void next_hires_row(uint8_t* dst, uint8_t* mask_row, std::span<const uint8_t> screen, uint32_t r,
                    const NextUlaContext& n) {
    const uint32_t bitmap = bitmap_offset((r + n.scroll_y) % kPaperRows);
    // Hi-res colour c is the attribute bright, paper 7 - c, ink c, which ULANext splits as any other.
    const unsigned c = n.hires_colour & 7;
    NextCell cell{0, static_cast<uint16_t>(8 + c), static_cast<uint16_t>(31 - c), true};
    if (n.ulanext) ulanext_colours(n, static_cast<uint8_t>(0x40 | (7 - c) << 3 | c), cell);
    const uint16_t ink = n.palette[cell.ink];
    const uint16_t paper = n.palette[cell.paper];
    for (uint32_t p = 0; p < 2 * kUlaWidth; ++p, dst += 3) {
        const uint8_t byte = screen[(p & 8 ? kSecondScreen : 0) + bitmap + (p >> 4)];
        const bool set = byte >> (7 - (p & 7)) & 1;
        const uint16_t entry = set ? ink : paper;
        const bool hidden = !n.visible || (!set && !cell.paper_opaque) || next_transparent(n, entry);
        put(dst, hidden ? n.fallback : kNextRgb[entry & 0x1FF]);
        mask_row[p / 2] = hidden;
    }
}

void check_bounds(std::span<uint8_t> out, const UlaFrameGeometry& g, std::span<const uint8_t> screen,
                  std::span<const BorderEvent> border_events, std::span<const uint64_t> attr_writes,
                  const UlaPlusBlock* ulaplus, const NextUlaContext* next, const uint8_t* ula_mask, uint32_t first_line,
                  uint32_t end_line) {
    if (g.paper_width != kUlaWidth * g.scale || g.paper_x + g.paper_width > g.width || g.paper_height > kPaperRows)
        fatal("render_ula_frame: geometry {}x{} with paper {}x{} at {},{} scale {} does not fit", g.width, g.height,
              g.paper_width, g.paper_height, g.paper_x, g.paper_y, g.scale);
    if (end_line > first_line && out.size() < g.width * 3 * end_line)
        fatal("render_ula_frame: {} bytes of picture cannot hold {} lines of {} pixels", out.size(), end_line, g.width);
    if (screen.size() < kScreenBytes) fatal("render_ula_frame: screen of {} bytes, 16 KiB needed", screen.size());
    if (border_events.empty()) fatal("render_ula_frame: empty border list");
    for (uint64_t word : attr_writes) {
        const AttrWrite w = AttrWrite::unpack(word);
        if (w.addr < kAttrBase || w.addr >= kAttrBase + kAttrBytes)
            fatal("render_ula_frame: attribute write to {:#06x} outside the attribute area", w.addr);
    }
    if (ulaplus && ulaplus->enabled && !ulaplus->palette) fatal("render_ula_frame: ULAplus enabled without a palette");
    const bool draws_paper = first_line < g.paper_y + g.paper_height && end_line > g.paper_y;
    if (next && draws_paper && !ula_mask) fatal("render_ula_frame: Next paper lines need a ULA mask");
    if (next && draws_paper && next->timex_mode == 6 && g.scale != 2)
        fatal("render_ula_frame: Timex hi-res needs two output pixels per ULA pixel, not {}", g.scale);
}

}  // namespace

void render_ula_frame(std::span<uint8_t> out, const UlaFrameGeometry& geometry, std::span<const uint8_t> screen,
                      std::span<const BorderEvent> border_events, std::span<const uint64_t> attr_writes,
                      uint32_t t_per_line, uint32_t fetch_offset, uint32_t frame_counter,
                      const uint8_t* start_attributes, const UlaPlusBlock* ulaplus, const NextUlaContext* next,
                      uint8_t* ula_mask, uint32_t first_line, uint32_t end_line) {
    check_bounds(out, geometry, screen, border_events, attr_writes, ulaplus, next, ula_mask, first_line, end_line);
    const UlaPlusBlock* plus = ulaplus && ulaplus->enabled ? ulaplus : nullptr;
    const bool flash_phase = frame_counter & 0x10;
    const uint64_t right_border = geometry.width - geometry.paper_x - geometry.paper_width;

    AttrReplay replay(start_attributes ? start_attributes : screen.data() + kAttrOffset, attr_writes);

    size_t event = 0;
    int last_colour = -1;
    std::array<uint8_t, 48> block{};
    for (uint32_t y = first_line; y < end_line; ++y) {
        const uint32_t line_ts = border_line_ts(y, t_per_line);
        while (event + 1 < border_events.size() && border_events[event + 1].ts <= line_ts) ++event;
        const uint8_t colour = border_events[event].colour & 7;
        if (colour != last_colour) {
            const Rgb rgb = border_rgb(colour, plus, next);
            for (size_t i = 0; i < 16; ++i) put(block.data() + 3 * i, rgb);
            last_colour = colour;
        }

        uint8_t* line = out.data() + y * geometry.width * 3;
        if (y < geometry.paper_y || y >= geometry.paper_y + geometry.paper_height) {
            fill_border(line, geometry.width, block);
            continue;
        }
        fill_border(line, geometry.paper_x, block);
        fill_border(line + (geometry.paper_x + geometry.paper_width) * 3, right_border, block);

        const uint32_t r = y - static_cast<uint32_t>(geometry.paper_y);
        const uint32_t fetch_base = fetch_offset + t_per_line * (r + kFirstPaperLine);
        uint8_t* paper = line + geometry.paper_x * 3;
        if (!next) {
            classic_row(paper, geometry, screen, replay, fetch_base, r, flash_phase, plus);
            continue;
        }
        uint8_t* mask_row = ula_mask + r * kUlaWidth;
        next_row(paper, mask_row, geometry, screen, replay, fetch_base, r, flash_phase, *next);
        if (next->timex_mode == 6) next_hires_row(paper, mask_row, screen, r, *next);
    }
}

std::array<uint8_t, 128> paper_row_inputs(std::span<const uint8_t> screen, uint32_t row) {
    if (screen.size() < kScreenBytes) fatal("paper_row_inputs: screen of {} bytes, 16 KiB needed", screen.size());
    std::array<uint8_t, 128> bytes;
    for (uint32_t s = 0; s < 2; ++s) {
        const uint8_t* base = screen.data() + s * kSecondScreen;
        std::memcpy(bytes.data() + 64 * s, base + bitmap_offset(row), 32);
        std::memcpy(bytes.data() + 64 * s + 32, base + kAttrOffset + (row >> 3) * 32, 32);
    }
    return bytes;
}

void render_classic_frame(UlaLineCache& cache, std::span<uint8_t> out, const UlaFrameGeometry& geometry,
                          std::span<const uint8_t> screen, std::span<const BorderEvent> border_events,
                          std::span<const uint64_t> attr_writes, uint32_t t_per_line, uint32_t fetch_offset,
                          uint32_t frame_counter, const uint8_t* start_attributes, const UlaPlusBlock* ulaplus) {
    const uint32_t lines = static_cast<uint32_t>(geometry.height);
    if (out.size() < geometry.width * 3 * lines || screen.size() < kScreenBytes)
        fatal("render_classic_frame: {} bytes of picture or {} of screen are too few", out.size(), screen.size());
    if (!cache.line_cache || geometry.scale != 1) {
        cache.valid = false;
        render_ula_frame(out, geometry, screen, border_events, attr_writes, t_per_line, fetch_offset, frame_counter,
                         start_attributes, ulaplus, nullptr, nullptr, 0, lines);
        return;
    }
    // An empty list draws border 0, as it did when only changed lines reached the checks.
    if (!border_events.empty())
        check_bounds(out, geometry, screen, border_events, attr_writes, ulaplus, nullptr, nullptr, 0, lines);
    const bool flash = frame_counter & 0x10;
    const UlaPlusBlock* plus = ulaplus && ulaplus->enabled ? ulaplus : nullptr;
    // A cell's attribute is the one standing when the beam fetches it: the frame's first, with the writes
    // made before that replayed.
    AttrReplay replay(start_attributes ? start_attributes : screen.data() + kAttrOffset, attr_writes);
    const bool all = !cache.valid || cache.flash != flash || cache.ulaplus != (plus != nullptr) ||
                     cache.border.size() != lines ||
                     (plus && !std::equal(cache.palette.begin(), cache.palette.end(), plus->palette));
    cache.valid = true;
    cache.flash = flash;
    cache.ulaplus = plus != nullptr;
    if (plus) std::copy_n(plus->palette, cache.palette.size(), cache.palette.begin());
    cache.border.resize(lines);

    const uint64_t right_x = geometry.paper_x + geometry.paper_width;
    size_t event = 0;
    int block_colour = -1;
    std::array<uint8_t, 48> block{};
    for (uint32_t y = 0; y < lines; ++y) {
        while (event + 1 < border_events.size() && border_events[event + 1].ts <= border_line_ts(y, t_per_line))
            ++event;
        const uint8_t colour = border_events.empty() ? 0 : border_events[event].colour & 7;
        const bool paper_line = y >= geometry.paper_y && y < geometry.paper_y + geometry.paper_height;
        uint8_t* line = out.data() + y * geometry.width * 3;
        if (all || cache.border[y] != colour) {
            if (colour != block_colour) {
                const Rgb rgb = border_rgb(colour, plus, nullptr);
                for (size_t i = 0; i < 16; ++i) put(block.data() + 3 * i, rgb);
                block_colour = colour;
            }
            if (paper_line) {
                fill_border(line, geometry.paper_x, block);
                fill_border(line + right_x * 3, geometry.width - right_x, block);
            } else {
                fill_border(line, geometry.width, block);
            }
            cache.border[y] = colour;
        }
        if (!paper_line) continue;

        const uint32_t r = y - static_cast<uint32_t>(geometry.paper_y);
        const uint8_t* bits = screen.data() + bitmap_offset(r);
        const uint8_t* attrs = replay.attrs + (r >> 3) * 32;
        const uint32_t fetch_base = fetch_offset + t_per_line * (r + kFirstPaperLine);
        std::array<uint8_t, 32> fetched;
        // Writes due after this row's last fetch wait for a later row.
        if (replay.next < attr_writes.size() && AttrWrite::unpack(attr_writes[replay.next]).ts <= fetch_base + 124) {
            for (uint32_t c = 0; c < 32; ++c) {
                replay.apply_until(fetch_base + 4 * c);
                fetched[c] = replay.attrs[(r >> 3) * 32 + c];
            }
            attrs = fetched.data();
        }
        std::array<uint8_t, 64>& was = cache.rows[r];
        const uint32_t cells = all ? ~uint32_t{0} : changed_cells(bits, attrs, was.data());
        if (cells == 0) continue;
        classic_cells(line + geometry.paper_x * 3, bits, attrs, cells, flash, plus);
        std::memcpy(was.data(), bits, 32);
        std::memcpy(was.data() + 32, attrs, 32);
    }
}
