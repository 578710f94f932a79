// The debugger's views of the Next's picture hardware: the layer switches, the overlay, sprite and copper reports,
// raw sprite dumps, the pattern sheet, and screenshots composed again with chosen layers or another screen page.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "next/layer_lines.h"
#include "next/next_video.h"
#include "next/next_video_types.h"
#include "next/sprite_engine.h"

namespace {

bool* switch_named(NextVideo::LayerSwitches& s, const std::string& name) {
    if (name == "ula") return &s.ula;
    if (name == "lores") return &s.lores;
    if (name == "tilemap" || name == "tm") return &s.tilemap;
    if (name == "layer2" || name == "l2") return &s.layer2;
    if (name == "sprites" || name == "spr") return &s.sprites;
    return nullptr;
}

const char* on_off(bool on) { return on ? "on " : "off"; }
const char* yes_no(bool b) { return b ? "true" : "false"; }

// A frame buffer the chassis never attached reads as black.
RgbImage frame_image(std::span<const uint8_t> frame) {
    RgbImage image{kPictureWidth, kPictureLines, std::vector<uint8_t>(size_t{kPictureWidth} * kPictureLines * 3, 0)};
    if (frame.size() == image.pixels.size()) std::copy(frame.begin(), frame.end(), image.pixels.begin());
    return image;
}

unsigned sprite_palette_number(const Layer2& l2) { return l2.sprite_palette_sel ? 6 : 2; }

constexpr const char* kCopperModes[4] = {"stop", "run-from-0", "run-continue", "restart-each-frame"};
constexpr size_t kCopperWords = 1024;
constexpr size_t kCopperListed = 160;  // a full listing would swamp the debugger's console

}  // namespace

std::string NextVideo::set_layer_visibility(const std::optional<std::string>& name, uint8_t mode) {
    if (name) {
        bool* s = switch_named(layer_switches, *name);
        if (!s) return fmt::format("unknown layer '{}' (ula|lores|tilemap|layer2|sprites)", *name);
        *s = mode == 2 ? !*s : (mode & 1) != 0;
    }
    const LayerSwitches& s = layer_switches;
    return fmt::format("ula={} lores={} tilemap={} layer2={} sprites={}", on_off(s.ula), on_off(s.lores),
                       on_off(s.tilemap), on_off(s.layer2), on_off(s.sprites));
}

std::string overlays_report(const SpectrumNextBus& bus, uint32_t register_changes) {
    const uint8_t nr_8c = bus.next_regs.regs[0x8C];
    const DivMMC& d = bus.divmmc;
    const Layer2& l2 = bus.layer2;
    const auto& mmu = bus.memory.mmu;
    return fmt::format(
        "overlays: bootrom={} config_mode={}(nr04={}) rom_bank={} altrom={}(8c={:02X}) divmmc={}(con={} amap={}) "
        "l2_rd={} l2_wr={} l2_seg={} regtl={} | MMU8k slots[{}]",
        yes_no(bus.bootrom_active), yes_no(bus.nr_03_config_mode), bus.nr_04_romram_bank, bus.memory.rom_bank,
        yes_no(bus.altrom_en), nr_8c, yes_no(d.conmem || d.automap), yes_no(d.conmem), yes_no(d.automap),
        yes_no(l2.map_rd_en), yes_no(l2.map_wr_en), l2.segment, register_changes, fmt::join(mmu, ","));
}

std::string NextVideo::sprites_report() const {
    const std::vector<uint8_t>& attr = bus_.sprites.attr;
    std::string out;
    bool anchor_printed = false;
    for (unsigned slot = 0; slot < 128 && slot * 8 + 5 <= attr.size(); ++slot) {
        const uint8_t* b = attr.data() + slot * 8;
        const bool relative = (b[3] & 0x40) && (b[4] & 0xC0) == 0x40;
        const bool visible = b[3] & 0x80;
        // Every anchor starts a chain; its relatives show only when it does.
        if (!relative) anchor_printed = visible;
        if (!visible || (relative && !anchor_printed)) continue;
        fmt::format_to(std::back_inserter(out), "[{:3}] {} raw {:02X} {:02X} {:02X} {:02X} {:02X}\n", slot,
                       relative ? "rel" : "anc", b[0], b[1], b[2], b[3], b[4]);
    }
    SpriteList list;
    build_sprite_list(attr, list);
    fmt::format_to(std::back_inserter(out), "resolved {} (plane coords; fb_x = x*2):\n", list.count);
    unsigned n = 0;
    for (const ResolvedSprite& e : list) {
        fmt::format_to(std::back_inserter(out),
                       " #{:02} x={:3} y={:3} xs={} ys={} pat={:3} h4={} pal={:2} rot={} xm={} ym={} reltype={}\n", n++,
                       e.x, e.y, e.x_scale, e.y_scale, e.pattern, int{e.four_bit}, e.palette_offset, int{e.rotate},
                       int{e.x_mirror}, int{e.y_mirror}, e.reltype);
    }
    return out;
}

std::string NextVideo::copper_report() const {
    const Copper& c = bus_.copper;
    std::string out =
        fmt::format("copper: mode={} ({}) exec_addr={} write_addr={} dout_pending={}\n", c.mode,
                    c.mode < 4 ? kCopperModes[c.mode] : "?", c.exec_addr, c.write_addr, yes_no(c.dout_pending));
    unsigned waits = 0, moves = 0, nops = 0, nop_run = 0;
    std::vector<std::string> entries;
    for (size_t a = 0; a < kCopperWords && 2 * a + 1 < c.ram.size(); ++a) {
        const uint8_t b0 = c.ram[2 * a], b1 = c.ram[2 * a + 1];
        if (b0 == 0) {
            ++nops;
            ++nop_run;
            continue;
        }
        if (nop_run) entries.push_back(fmt::format("        (NOP x{})", std::exchange(nop_run, 0)));
        if (b0 & 0x80) {
            ++waits;
            const unsigned hcol = b0 >> 1 & 0x3F;
            entries.push_back(
                fmt::format("  {:04}: WAIT line={} hcol={} (hc>={})", a, (b0 & 1) << 8 | b1, hcol, hcol * 8 + 12));
        } else {
            ++moves;
            entries.push_back(fmt::format("  {:04}: MOVE ${:02X},${:02X}", a, b0 & 0x7F, b1));
        }
    }
    fmt::format_to(std::back_inserter(out), "list: WAITs={} MOVEs={} NOPs={} (of {} words)\n", waits, moves, nops,
                   kCopperWords);
    for (size_t i = 0; i < std::min(entries.size(), kCopperListed); ++i) out += entries[i] + '\n';
    if (entries.size() > kCopperListed)
        fmt::format_to(std::back_inserter(out), "  \u2026 +{} more instructions\n", entries.size() - kCopperListed);
    return out;
}

namespace {

// `count` records of `size` bytes from record `first` on, records `stride` bytes apart and numbered up to `last`;
// a record beyond them or beyond the memory reads as zeros.
std::vector<uint8_t> records(const std::vector<uint8_t>& from, unsigned first, unsigned count, unsigned last,
                             size_t size, size_t stride) {
    std::vector<uint8_t> out(count * size, 0);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned n = first + i;
        if (n > last || n * stride + size > from.size()) continue;
        std::copy_n(from.begin() + static_cast<ptrdiff_t>(n * stride), size,
                    out.begin() + static_cast<ptrdiff_t>(i * size));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> NextVideo::sprite_attributes(uint8_t first, uint8_t count) const {
    return records(bus_.sprites.attr, first, count, 127, 5, 8);
}

std::vector<uint8_t> NextVideo::sprite_patterns(uint8_t first, uint8_t count) const {
    return records(bus_.sprites.pattern, first, count, 63, 256, 256);
}

std::vector<uint8_t> NextVideo::sprite_palette() const {
    const unsigned palette = sprite_palette_number(bus_.layer2);
    std::vector<uint8_t> out(512);
    for (unsigned i = 0; i < 256; ++i) {
        const uint16_t v = palette_entry(bus_.layer2, palette, i);
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return out;
}

RgbImage NextVideo::sprite_pattern_image() const {
    constexpr unsigned kCell = 34, kSide = 8 * kCell;  // 16 x 16 pixels drawn 2 x 2, then a 2-pixel black gap
    RgbImage image{kSide, kSide, std::vector<uint8_t>(size_t{kSide} * kSide * 3, 0)};
    const Sprites& s = bus_.sprites;
    const unsigned palette = sprite_palette_number(bus_.layer2);
    for (unsigned k = 0; k < 64 && (k + 1) * 256 <= s.pattern.size(); ++k) {
        for (unsigned row = 0; row < 16; ++row) {
            for (unsigned col = 0; col < 16; ++col) {
                const uint8_t byte = s.pattern[k * 256 + row * 16 + col];
                Rgb c;
                if (byte == s.transparent_index) {
                    const uint8_t grey = ((row ^ col) & 1) ? 55 : 30;
                    c = {grey, grey, grey};
                } else {
                    c = kNextRgb[palette_entry(bus_.layer2, palette, byte) & 0x1FF];
                }
                const unsigned x0 = k % 8 * kCell + col * 2, y0 = k / 8 * kCell + row * 2;
                for (unsigned dy = 0; dy < 2; ++dy) {
                    for (unsigned dx = 0; dx < 2; ++dx) {
                        uint8_t* p = image.pixels.data() + (size_t{y0 + dy} * kSide + x0 + dx) * 3;
                        p[0] = c[0], p[1] = c[1], p[2] = c[2];
                    }
                }
            }
        }
    }
    return image;
}

std::string NextVideo::sprite_patterns_json(uint64_t first, uint64_t last) const {
    const uint64_t end = std::min<uint64_t>(last, 63);
    nlohmann::json slots = nlohmann::json::array();
    const std::vector<uint8_t>& pattern = bus_.sprites.pattern;
    for (uint64_t n = first; n <= end && (n + 1) * 256 <= pattern.size(); ++n) {
        const auto from = pattern.begin() + static_cast<std::ptrdiff_t>(n * 256);
        // The library keeps keys sorted, which gives "bytes" before "slot".
        nlohmann::json entry = {{"bytes", std::vector<uint8_t>(from, from + 256)}, {"slot", n}};
        slots.push_back(std::move(entry));
    }
    try {
        return slots.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

RgbImage NextVideo::screenshot(const std::optional<std::vector<std::string>>& layers) {
    if (!layers) return frame_image(framebuffer_);
    const LayerSwitches saved = layer_switches;
    layer_switches = {false, false, false, false, false};
    for (const std::string& name : *layers) {
        if (bool* s = switch_named(layer_switches, name)) *s = true;
    }
    recompose();
    RgbImage image = frame_image(framebuffer_);
    layer_switches = saved;
    recompose();
    return image;
}

RgbImage NextVideo::bank_screenshot(uint8_t page) {
    screen_page_override = page;
    recompose();
    RgbImage image = frame_image(framebuffer_);
    screen_page_override.reset();
    recompose();
    return image;
}
