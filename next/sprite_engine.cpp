#include "next/sprite_engine.h"

#include <algorithm>

namespace {

constexpr size_t kAttrBytes = 1024;
constexpr size_t kPatternBytes = 16384;

void set_indexes_from(Sprites& s, uint8_t v) {
    s.attr_index = static_cast<uint16_t>((v & 0x7F) * 8);
    // Bit 7 picks the second half of a pattern, for 4-bit uploads.
    s.pattern_index = static_cast<uint16_t>((v & 0x3F) * 256 + (v & 0x80));
}

// Calls f(column, palette index) for each opaque pixel of e on plane line `line` that falls in columns 0-319.
template <class F>
void for_each_opaque_pixel(const ResolvedSprite& e, std::span<const uint8_t> pattern, uint8_t transparent_index,
                           unsigned line, F&& f) {
    const unsigned b = ((line - e.y) & 511u) >> e.y_scale;  // lines wrap at 512, as the beam's plane does
    if (b >= 16) return;
    const unsigned r0 = e.y_mirror ? 15 - b : b;
    const unsigned width = 1u << e.x_scale;
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned c0 = e.x_mirror ? 15 - i : i;
        const unsigned row = e.rotate ? 15 - c0 : r0;
        const unsigned col = e.rotate ? r0 : c0;
        uint8_t index;
        if (e.four_bit) {
            const uint8_t byte = pattern[e.pattern * 128u + row * 8 + col / 2];
            const uint8_t nibble = (col & 1) ? byte & 0x0F : byte >> 4;
            if (nibble == (transparent_index & 0x0F)) continue;
            index = static_cast<uint8_t>(e.palette_offset * 16 + nibble);
        } else {
            const uint8_t byte = pattern[(e.pattern / 2u) * 256 + row * 16 + col];
            if (byte == transparent_index) continue;
            index = static_cast<uint8_t>(byte + e.palette_offset * 16);
        }
        for (unsigned k = 0; k < width; ++k) {
            const unsigned x = (e.x + i * width + k) & 511u;
            if (x < kSpritePlaneWidth) f(x, index);
        }
    }
}

}  // namespace

void build_sprite_list(std::span<const uint8_t> attr, SpriteList& out) {
    out.count = 0;
    if (attr.size() < kAttrBytes) return;
    bool have_anchor = false;  // a visible anchor heads the current chain
    ResolvedSprite a{};
    for (unsigned slot = 0; slot < 128; ++slot) {
        const uint8_t* p = &attr[slot * 8];
        const uint8_t b4 = (p[3] & 0x40) ? p[4] : 0;  // a four-byte sprite's stale fifth byte is ignored
        const bool relative = (b4 & 0xC0) == 0x40;
        const bool visible = p[3] & 0x80;
        if (!relative) {
            have_anchor = visible;
            if (!visible) continue;
            a.x = static_cast<uint16_t>((p[2] & 1) << 8 | p[0]);
            a.y = static_cast<uint16_t>((b4 & 1) << 8 | p[1]);
            a.palette_offset = p[2] >> 4;
            a.x_mirror = p[2] & 0x08;
            a.y_mirror = p[2] & 0x04;
            a.rotate = p[2] & 0x02;
            a.four_bit = b4 & 0x80;
            a.x_scale = (b4 >> 3) & 3;
            a.y_scale = (b4 >> 1) & 3;
            a.pattern = static_cast<uint8_t>((p[3] & 0x3F) * 2 + (a.four_bit ? (b4 >> 6) & 1 : 0));
            a.reltype = (b4 >> 5) & 1;
            out.entries[out.count++] = a;
            continue;
        }
        // Invisible relatives draw nothing but keep the chain going.
        if (!have_anchor || !visible) continue;
        ResolvedSprite r{};
        const int dx = static_cast<int8_t>(p[0]);
        const int dy = static_cast<int8_t>(p[1]);
        const bool rel_xm = p[2] & 0x08, rel_ym = p[2] & 0x04, rel_rot = p[2] & 0x02;
        if (a.reltype == 1) {
            // Unified: the chain turns, mirrors and scales as one sprite around the anchor.
            int ux, uy;
            if (a.rotate) {
                ux = a.x_mirror ? dy : -dy;
                uy = dx;
            } else {
                ux = a.x_mirror ? -dx : dx;
                uy = dy;
            }
            if (a.y_mirror) uy = -uy;
            r.x = static_cast<uint16_t>((a.x + ux * (1 << a.x_scale)) & 511);
            r.y = static_cast<uint16_t>((a.y + uy * (1 << a.y_scale)) & 511);
            r.x_mirror = a.x_mirror != (a.rotate ? rel_rot != rel_ym : rel_xm);
            r.y_mirror = a.y_mirror != (a.rotate ? rel_rot != rel_xm : rel_ym);
            r.rotate = rel_rot != a.rotate;
            r.x_scale = a.x_scale;
            r.y_scale = a.y_scale;
        } else {
            r.x = static_cast<uint16_t>((a.x + dx) & 511);
            r.y = static_cast<uint16_t>((a.y + dy) & 511);
            r.x_mirror = rel_xm;
            r.y_mirror = rel_ym;
            r.rotate = rel_rot;
            r.x_scale = (b4 >> 3) & 3;
            r.y_scale = (b4 >> 1) & 3;
        }
        r.palette_offset = (p[2] & 1) ? (a.palette_offset + (p[2] >> 4)) & 15 : p[2] >> 4;
        r.four_bit = a.four_bit;
        const unsigned t = (p[3] & 0x3F) * 2 + (r.four_bit ? (b4 >> 5) & 1 : 0);
        r.pattern = static_cast<uint8_t>((b4 & 1) ? (a.pattern + t) & 127 : t);
        r.reltype = (b4 >> 5) & 1;
        out.entries[out.count++] = r;
    }
}

SpriteClip sprite_clip_rect(const std::array<uint8_t, 4>& window, uint8_t nr15) {
    const int x1 = window[0], x2 = window[1], y1 = window[2], y2 = window[3];
    if (!(nr15 & 0x02)) return {x1 + 32, x2 + 32, y1 + 32, std::min(y2 + 32, 223)};
    if (nr15 & 0x20) return {x1 * 2, x2 * 2 + 1, y1, y2};
    return {};
}

bool render_sprite_line(const SpriteList& list, std::span<const uint8_t> pattern, uint8_t transparent_index,
                        unsigned line, const SpriteClip& clip, bool reverse_order, SpriteLinePixels& out) {
    out.opaque.fill(0);
    if (pattern.size() < kPatternBytes || line >= kSpritePlaneLines) return false;
    if (static_cast<int>(line) < clip.y1 || static_cast<int>(line) > clip.y2) return false;
    bool any = false;
    auto draw = [&](const ResolvedSprite& e) {
        for_each_opaque_pixel(e, pattern, transparent_index, line, [&](unsigned x, uint8_t index) {
            if (static_cast<int>(x) < clip.x1 || static_cast<int>(x) > clip.x2) return;
            out.index[x] = index;
            out.opaque[x] = 1;
            any = true;
        });
    };
    if (reverse_order) {
        for (unsigned n = list.count; n-- > 0;) draw(list.entries[n]);
    } else {
        for (const ResolvedSprite& e : list) draw(e);
    }
    return any;
}

SpriteMeasure measure_sprites(const Sprites& s, const SpriteList& list) {
    SpriteMeasure m;
    // Costs stay far below 32 bits (129 + 128 sprites x 128 at most), so the sums need no saturation.
    std::array<uint32_t, kSpritePlaneLines> cost;
    cost.fill(129);
    for (const ResolvedSprite& e : list) {
        const unsigned height = 16u << e.y_scale;
        for (unsigned k = 0; k < height; ++k) {
            const unsigned y = (e.y + k) & 511u;  // wraps like the pixel lookup
            if (y < kSpritePlaneLines) cost[y] += 16u << e.x_scale;
        }
    }
    m.max_line_cost = *std::max_element(cost.begin(), cost.end());

    if (s.pattern.size() < kPatternBytes) return m;
    // Lines are independent in the collision grid, so one line of marks at a time is enough.
    std::array<uint8_t, kSpritePlaneWidth> marks;
    for (unsigned y = 0; y < kSpritePlaneLines && !m.collision; ++y) {
        marks.fill(0);
        for (const ResolvedSprite& e : list) {
            for_each_opaque_pixel(e, s.pattern, s.transparent_index, y, [&](unsigned x, uint8_t) {
                if (marks[x]) m.collision = true;
                marks[x] = 1;
            });
            if (m.collision) break;
        }
    }
    return m;
}

uint8_t sprite_status_byte(const SpriteMeasure& m, uint32_t tstates_per_line) {
    return static_cast<uint8_t>((m.collision ? 1 : 0) | (m.max_line_cost > tstates_per_line * 8u ? 2 : 0));
}

uint8_t sprite_status(const Sprites& s, uint32_t tstates_per_line) {
    SpriteList list;
    build_sprite_list(s.attr, list);
    return sprite_status_byte(measure_sprites(s, list), tstates_per_line);
}

void SpriteEngine::select_slot(Sprites& s, uint8_t v) { set_indexes_from(s, v); }

void SpriteEngine::write_attr_port(Sprites& s, uint8_t v) {
    const unsigned i = s.attr_index & (kAttrBytes - 1);
    if (s.attr.size() >= kAttrBytes) s.attr[i] = v;
    valid_ = list_valid_ = false;
    // After the fifth byte, or a fourth that announces none, the next write starts the next slot.
    if ((i & 4) || ((i & 3) == 3 && !(v & 0x40)))
        s.attr_index = static_cast<uint16_t>((i + 8) & 0x3F8);
    else
        s.attr_index = static_cast<uint16_t>(i + 1);
    // In lockstep the NextRegs' sprite number is the upload's, so NextReg writes go on where an upload stopped.
    if (s.mirror_tie) s.mirror_sprite = static_cast<uint8_t>((s.mirror_sprite & 0x80) | s.attr_index >> 3);
}

void SpriteEngine::write_pattern_port(Sprites& s, uint8_t v) {
    const unsigned i = s.pattern_index & (kPatternBytes - 1);
    if (s.pattern.size() >= kPatternBytes) s.pattern[i] = v;
    valid_ = false;
    s.pattern_index = static_cast<uint16_t>((i + 1) & (kPatternBytes - 1));
}

void SpriteEngine::select_sprite(Sprites& s, uint8_t v) {
    s.mirror_sprite = v;
    s.mirror_index = 7;
    s.mirror_inc = false;
    if (s.mirror_tie) set_indexes_from(s, v);
}

void SpriteEngine::write_attr_reg(Sprites& s, uint8_t reg, uint8_t v) {
    if (!((reg >= 0x35 && reg <= 0x39) || (reg >= 0x75 && reg <= 0x79))) return;
    const unsigned n = (reg + 3u) & 7u;
    if (s.attr.size() >= kAttrBytes) s.attr[(s.mirror_sprite & 0x7F) * 8u + n] = v;
    valid_ = list_valid_ = false;
    s.mirror_index = static_cast<uint8_t>(n);
    s.mirror_inc = reg & 0x40;
    if (!s.mirror_inc) return;
    // The advance carries the pattern index's half-pattern bit into the sprite number, as the hardware does.
    s.mirror_sprite = static_cast<uint8_t>((s.pattern_index & 0x80) | ((s.mirror_sprite + 1) & 0x7F));
    if (s.mirror_tie) set_indexes_from(s, s.mirror_sprite);
}

void SpriteEngine::set_transparent_index(Sprites& s, uint8_t v) {
    s.transparent_index = v;
    valid_ = false;
}

uint8_t SpriteEngine::status(const Sprites& s, uint32_t tstates_per_line) {
    if (!valid_) {
        build_sprite_list(s.attr, scratch_);
        measure_ = measure_sprites(s, scratch_);
        valid_ = true;
    }
    return sprite_status_byte(measure_, tstates_per_line);
}

const SpriteList& SpriteEngine::list(const Sprites& s) {
    if (!list_valid_) {
        build_sprite_list(s.attr, list_);
        list_valid_ = true;
    }
    return list_;
}
