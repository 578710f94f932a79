// The Next's sprites without the machine: uploads through the ports and attribute registers, the anchor and
// relative list, the status byte and its cache, and drawn pixels under mirror, rotate, scale and 4-bit patterns.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "next/sprite_engine.h"

namespace {

constexpr uint32_t kLine224 = 224;
constexpr uint32_t kLine228 = 228;

// Five attribute bytes straight into slot n (byte 3 bit 6 decides whether the fifth counts).
void put(Sprites& s, unsigned n, std::array<uint8_t, 5> b) {
    for (unsigned k = 0; k < 5; ++k) s.attr[n * 8 + k] = b[k];
}

SpriteList list_of(const Sprites& s) {
    SpriteList l;
    build_sprite_list(s.attr, l);
    return l;
}

TEST(SpriteUpload, FourByteSlotsFillAllSpritesAndWrapToZero) {
    Sprites s;
    SpriteEngine e;
    for (unsigned n = 0; n < 128; ++n) {
        e.write_attr_port(s, static_cast<uint8_t>(n));
        e.write_attr_port(s, static_cast<uint8_t>(n + 1));
        e.write_attr_port(s, static_cast<uint8_t>(n + 2));
        e.write_attr_port(s, 0x80 | (n & 0x3F));  // visible, no fifth byte
    }
    EXPECT_EQ(s.attr_index, 0);
    for (unsigned n : {0u, 1u, 64u, 127u}) {
        EXPECT_EQ(s.attr[n * 8 + 0], n) << n;
        EXPECT_EQ(s.attr[n * 8 + 2], n + 2) << n;
        EXPECT_EQ(s.attr[n * 8 + 3], 0x80 | (n & 0x3F)) << n;
        EXPECT_EQ(s.attr[n * 8 + 4], 0) << n;
    }
}

TEST(SpriteUpload, FifthByteWhenAnnouncedAndFourByteSlotKeepsOldFifth) {
    Sprites s;
    SpriteEngine e;
    s.attr[8 + 4] = 0x5A;
    for (uint8_t v : {1, 2, 3, 0xC0, 0x08}) e.write_attr_port(s, v);  // slot 0: five bytes, X scale 1
    EXPECT_EQ(s.attr_index, 8);
    for (uint8_t v : {4, 5, 6, 0x80}) e.write_attr_port(s, v);  // slot 1: four bytes
    EXPECT_EQ(s.attr_index, 16);
    EXPECT_EQ(s.attr[4], 0x08);
    EXPECT_EQ(s.attr[8 + 4], 0x5A);
    // The list ignores the stale byte, which would make slot 1 a scaled relative: it is a plain anchor.
    const SpriteList l = list_of(s);
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.entries[0].x_scale, 1);
    EXPECT_EQ(l.entries[1].x, 4);
    EXPECT_EQ(l.entries[1].x_scale, 0);
    EXPECT_FALSE(l.entries[1].four_bit);
}

TEST(SpriteUpload, PatternPortWrapsAtSixteenK) {
    Sprites s;
    SpriteEngine e;
    e.select_slot(s, 0xBF);  // pattern 63, second half
    EXPECT_EQ(s.pattern_index, 0x3F80);
    for (unsigned k = 0; k < 0x81; ++k) e.write_pattern_port(s, static_cast<uint8_t>(k));
    EXPECT_EQ(s.pattern[0x3FFF], 0x7F);
    EXPECT_EQ(s.pattern[0], 0x80);
    EXPECT_EQ(s.pattern_index, 1);
}

struct SelectCase {
    const char* what;
    std::function<void(SpriteEngine&, Sprites&)> act;
    uint16_t attr_index;
    uint16_t pattern_index;
    uint8_t mirror_sprite;
};

TEST(SpriteUpload, SlotAndSpriteSelectSetTheIndexes) {
    const std::vector<SelectCase> cases = {
        {"port 0x303B 0x85", [](SpriteEngine& e, Sprites& s) { e.select_slot(s, 0x85); }, 40, 0x0580, 0},
        {"NextReg 0x34 untied", [](SpriteEngine& e, Sprites& s) { e.select_sprite(s, 0x85); }, 0, 0, 0x85},
        {"NextReg 0x34 tied",
         [](SpriteEngine& e, Sprites& s) {
             SpriteEngine::set_tie(s, true);
             e.select_sprite(s, 0x85);
         },
         40, 0x0580, 0x85},
        {"0x75 advance takes the pattern index's bit 7",
         [](SpriteEngine& e, Sprites& s) {
             e.select_slot(s, 0x80);
             e.select_sprite(s, 5);
             e.write_attr_reg(s, 0x75, 1);
         },
         0, 0x0080, 0x86},
        {"0x79 advance wraps 127 to 0",
         [](SpriteEngine& e, Sprites& s) {
             e.select_sprite(s, 127);
             e.write_attr_reg(s, 0x79, 1);
         },
         0, 0, 0},
        {"0x76 advance, tied indexes follow",
         [](SpriteEngine& e, Sprites& s) {
             SpriteEngine::set_tie(s, true);
             e.select_sprite(s, 9);
             e.write_attr_reg(s, 0x76, 1);
         },
         80, 0x0A00, 10},
        {"a tied four-byte upload moves the sprite number to the next slot",
         [](SpriteEngine& e, Sprites& s) {
             SpriteEngine::set_tie(s, true);
             e.select_slot(s, 3);
             for (uint8_t b : {1, 2, 0, 0x80}) e.write_attr_port(s, b);
         },
         32, 0x0300, 4},
        {"an untied upload leaves the sprite number",
         [](SpriteEngine& e, Sprites& s) {
             e.select_sprite(s, 9);
             e.select_slot(s, 3);
             for (uint8_t b : {1, 2, 0, 0x80}) e.write_attr_port(s, b);
         },
         32, 0x0300, 9},
        {"0x36 does not advance",
         [](SpriteEngine& e, Sprites& s) {
             e.select_sprite(s, 9);
             e.write_attr_reg(s, 0x36, 1);
         },
         0, 0, 9},
    };
    for (const SelectCase& c : cases) {
        Sprites s;
        SpriteEngine e;
        c.act(e, s);
        EXPECT_EQ(s.attr_index, c.attr_index) << c.what;
        EXPECT_EQ(s.pattern_index, c.pattern_index) << c.what;
        EXPECT_EQ(s.mirror_sprite, c.mirror_sprite) << c.what;
    }
}

TEST(SpriteUpload, AttributeRegistersWriteTheirByte) {
    Sprites s;
    SpriteEngine e;
    e.select_sprite(s, 0x83);  // bit 7 is not part of the slot
    const std::array<uint8_t, 5> regs = {0x35, 0x36, 0x37, 0x38, 0x39};
    for (unsigned n = 0; n < 5; ++n) e.write_attr_reg(s, regs[n], static_cast<uint8_t>(0x10 + n));
    for (unsigned n = 0; n < 5; ++n) EXPECT_EQ(s.attr[3 * 8 + n], 0x10 + n) << n;
    EXPECT_EQ(s.mirror_index, 4);
    EXPECT_FALSE(s.mirror_inc);
    e.write_attr_reg(s, 0x77, 0xAA);
    EXPECT_EQ(s.attr[3 * 8 + 2], 0xAA);
    EXPECT_EQ(s.mirror_index, 2);
    EXPECT_TRUE(s.mirror_inc);
    EXPECT_EQ(s.mirror_sprite, 4);
    e.select_sprite(s, 4);
    EXPECT_EQ(s.mirror_index, 7);
    EXPECT_FALSE(s.mirror_inc);
}

TEST(SpriteList, RelativesNeedAVisibleAnchor) {
    Sprites s;
    put(s, 0, {10, 10, 0, 0xC0, 0x40});  // relative before any anchor
    put(s, 1, {20, 20, 0, 0x40, 0x00});  // invisible anchor
    put(s, 2, {1, 1, 0, 0xC0, 0x40});    // visible relative of it
    put(s, 3, {30, 40, 0, 0x80, 0x00});  // visible four-byte anchor
    put(s, 4, {2, 3, 0, 0x40, 0x40});    // invisible relative: nothing, chain goes on
    put(s, 5, {4, 5, 0, 0xC0, 0x40});
    const SpriteList l = list_of(s);
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.entries[0].x, 30);
    EXPECT_EQ(l.entries[1].x, 34);
    EXPECT_EQ(l.entries[1].y, 45);
}

struct RelativeCase {
    const char* what;
    std::array<uint8_t, 5> anchor;
    std::array<uint8_t, 5> rel;
    uint16_t x, y;
    uint8_t pattern;
    bool x_mirror, y_mirror, rotate;
    uint8_t x_scale;
};

TEST(SpriteList, RelativesResolveAgainstTheirAnchor) {
    // Anchors at (100, 50); byte 4 0x30 = unified, X scale 2; 0x10 = composite, X scale 2.
    const std::vector<RelativeCase> cases = {
        {"unified", {100, 50, 0, 0xC0, 0x30}, {16, 0, 0, 0xC0, 0x40}, 164, 50, 0, false, false, false, 2},
        {"unified, anchor X-mirrored",
         {100, 50, 0x08, 0xC0, 0x30},
         {16, 0, 0, 0xC0, 0x40},
         36,
         50,
         0,
         true,
         false,
         false,
         2},
        {"unified, anchor rotated",
         {100, 50, 0x02, 0xC0, 0x30},
         {16, 4, 0x04, 0xC0, 0x40},
         84,
         66,
         0,
         true,
         false,
         true,
         2},
        {"unified, anchor Y-mirrored",
         {100, 50, 0x04, 0xC0, 0x30},
         {0, 8, 0, 0xC0, 0x40},
         100,
         42,
         0,
         false,
         true,
         false,
         2},
        {"composite", {100, 50, 0, 0xC0, 0x10}, {16, 0xF0, 0x08, 0xC0, 0x48}, 116, 34, 0, true, false, false, 1},
        {"composite wraps at 512", {0xF8, 0, 1, 0xC0, 0x10}, {16, 0, 0, 0xC0, 0x40}, 8, 0, 0, false, false, false, 0},
        {"relative pattern wraps at 128",
         {0, 0, 0, 0xC0 | 60, 0x00},
         {0, 0, 0, 0xC0 | 5, 0x41},
         0,
         0,
         2,
         false,
         false,
         false,
         0},
    };
    for (const RelativeCase& c : cases) {
        Sprites s;
        put(s, 0, c.anchor);
        put(s, 1, c.rel);
        const SpriteList l = list_of(s);
        ASSERT_EQ(l.count, 2u) << c.what;
        const ResolvedSprite& r = l.entries[1];
        EXPECT_EQ(r.x, c.x) << c.what;
        EXPECT_EQ(r.y, c.y) << c.what;
        EXPECT_EQ(r.pattern, c.pattern) << c.what;
        EXPECT_EQ(r.x_mirror, c.x_mirror) << c.what;
        EXPECT_EQ(r.y_mirror, c.y_mirror) << c.what;
        EXPECT_EQ(r.rotate, c.rotate) << c.what;
        EXPECT_EQ(r.x_scale, c.x_scale) << c.what;
    }
}

TEST(SpriteList, RelativePaletteOffsetAddsWhenAsked) {
    Sprites s;
    put(s, 0, {0, 0, 0xC0, 0xC0, 0x80});  // 4-bit anchor, offset 12
    put(s, 1, {0, 0, 0x51, 0xC3, 0x60});  // relative, offset +5, N6
    put(s, 2, {0, 0, 0x50, 0xC3, 0x40});  // relative, offset 5 as is
    const SpriteList l = list_of(s);
    ASSERT_EQ(l.count, 3u);
    EXPECT_EQ(l.entries[1].palette_offset, 1);  // 17 mod 16
    EXPECT_EQ(l.entries[1].pattern, 7);         // 3 x 2 + N6
    EXPECT_TRUE(l.entries[1].four_bit);
    EXPECT_EQ(l.entries[2].palette_offset, 5);
    EXPECT_EQ(l.entries[2].pattern, 6);
}

// Sprite 0 uses pattern 0, whose left half is opaque; sprite 1 uses pattern 1, whose right half is.
struct CollisionCase {
    const char* what;
    uint8_t x0, x1;
    bool collision;
};

TEST(SpriteStatus, CollisionOnlyWhereOpaquePixelsMeet) {
    const std::vector<CollisionCase> cases = {
        {"same spot, opaque halves apart", 50, 50, false},
        {"one column of overlap", 50, 49, true},
        {"apart", 50, 100, false},
    };
    for (const CollisionCase& c : cases) {
        Sprites s;
        std::fill(s.pattern.begin(), s.pattern.begin() + 512, s.transparent_index);
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned k = 0; k < 8; ++k) {
                s.pattern[r * 16 + k] = 1;
                s.pattern[256 + r * 16 + 8 + k] = 1;
            }
        put(s, 0, {c.x0, 60, 0, 0x80, 0});
        put(s, 1, {c.x1, 60, 0, 0x81, 0});
        EXPECT_EQ(sprite_status(s, kLine224) & 1, c.collision ? 1 : 0) << c.what;
    }
}

TEST(SpriteStatus, PixelsPastColumn319DoNotCollide) {
    Sprites s;                          // pattern memory is all 0, opaque against 0xE3
    put(s, 0, {0x48, 60, 1, 0x80, 0});  // x = 328
    put(s, 1, {0x48, 60, 1, 0x80, 0});
    EXPECT_EQ(sprite_status(s, kLine224) & 1, 0);
    put(s, 0, {0x40, 60, 1, 0x80, 0});  // 320-335 against 312-327: the overlap is off the plane
    put(s, 1, {0x38, 60, 1, 0x80, 0});
    EXPECT_EQ(sprite_status(s, kLine224) & 1, 0);
    put(s, 0, {0x3F, 60, 1, 0x80, 0});  // from 319: one column of overlap on the plane
    EXPECT_EQ(sprite_status(s, kLine224) & 1, 1);
}

struct BudgetCase {
    unsigned sprites;
    uint8_t x_scale;
    uint16_t y;
    uint32_t line_tstates;
    uint32_t cost;
    bool busy;
};

TEST(SpriteStatus, LineBudget) {
    const std::vector<BudgetCase> cases = {
        {12, 0, 100, kLine224, 321, false},  {107, 0, 100, kLine224, 1841, true},  {103, 0, 100, kLine224, 1777, false},
        {104, 0, 100, kLine224, 1793, true}, {104, 0, 100, kLine228, 1793, false}, {52, 1, 100, kLine224, 1793, true},
        {107, 0, 500, kLine224, 1841, true},  // y 500 wraps onto lines 0-3
        {107, 0, 256, kLine224, 129, false},  // lines 256-271 are never costed
    };
    for (const BudgetCase& c : cases) {
        Sprites s;
        std::fill(s.pattern.begin(), s.pattern.end(), s.transparent_index);  // no collisions
        for (unsigned n = 0; n < c.sprites; ++n)
            put(s, n,
                {0, static_cast<uint8_t>(c.y), static_cast<uint8_t>(0), 0xC0,
                 static_cast<uint8_t>(c.x_scale << 3 | c.y >> 8)});
        const SpriteList l = list_of(s);
        EXPECT_EQ(measure_sprites(s, l).max_line_cost, c.cost) << c.sprites << " at y " << c.y;
        EXPECT_EQ(sprite_status(s, c.line_tstates), c.busy ? 2 : 0) << c.sprites << " at y " << c.y;
    }
}

struct CacheCase {
    const char* what;
    uint8_t pattern_fill;
    std::function<void(SpriteEngine&, Sprites&)> write;
};

TEST(SpriteStatus, CacheFollowsEveryKindOfWrite) {
    // Two sprites on one spot; each write flips the collision bit.
    const std::vector<CacheCase> cases = {
        {"port 0x57", 0x00,
         [](SpriteEngine& e, Sprites& s) {
             e.select_slot(s, 1);
             e.write_attr_port(s, 100);
         }},
        {"NextReg 0x35", 0x00,
         [](SpriteEngine& e, Sprites& s) {
             e.select_sprite(s, 1);
             e.write_attr_reg(s, 0x35, 100);
         }},
        {"NextReg 0x78", 0x00,
         [](SpriteEngine& e, Sprites& s) {
             e.select_sprite(s, 1);
             e.write_attr_reg(s, 0x78, 0x00);  // invisible
         }},
        {"port 0x5B", 0xE3,
         [](SpriteEngine& e, Sprites& s) {
             e.select_slot(s, 0);
             e.write_pattern_port(s, 0x01);
         }},
        {"NextReg 0x4B", 0x00, [](SpriteEngine& e, Sprites& s) { e.set_transparent_index(s, 0x00); }},
    };
    for (const CacheCase& c : cases) {
        Sprites s;
        SpriteEngine e;
        std::fill(s.pattern.begin(), s.pattern.end(), c.pattern_fill);
        put(s, 0, {50, 50, 0, 0x80, 0});
        put(s, 1, {50, 50, 0, 0x80, 0});
        const uint8_t before = e.status(s, kLine224);
        EXPECT_EQ(before, sprite_status(s, kLine224)) << c.what;
        c.write(e, s);
        const uint8_t fresh = sprite_status(s, kLine224);
        EXPECT_NE(fresh, before) << c.what;
        EXPECT_EQ(e.status(s, kLine224), fresh) << c.what;
    }
}

struct PixelCase {
    const char* what;
    std::array<uint8_t, 5> attr;
    unsigned line, x;
    bool opaque;
    uint8_t index;
};

TEST(SpriteRender, PixelsUnderMirrorRotateScaleAndFourBit) {
    // 8-bit pattern 0: row r, column c holds r x 16 + c. 4-bit half-pattern 3 (pattern 1, N6): row 2 columns 4-7
    // hold 9, C, 3 (transparent against 0xE3) and 5.
    Sprites s;
    for (unsigned k = 0; k < 256; ++k) s.pattern[k] = static_cast<uint8_t>(k);
    s.pattern[3 * 128 + 2 * 8 + 2] = 0x9C;
    s.pattern[3 * 128 + 2 * 8 + 3] = 0x35;
    const std::vector<PixelCase> cases = {
        {"plain", {0, 0, 0, 0x80, 0}, 2, 5, true, 0x25},
        {"X mirror", {0, 0, 0x08, 0x80, 0}, 2, 5, true, 0x2A},
        {"Y mirror", {0, 0, 0x04, 0x80, 0}, 2, 5, true, 0xD5},
        {"rotate", {0, 0, 0x02, 0x80, 0}, 2, 5, true, 0xA2},
        {"rotate and X mirror", {0, 0, 0x0A, 0x80, 0}, 2, 5, true, 0x52},
        {"X scale 2", {0, 0, 0, 0xC0, 0x08}, 2, 5, true, 0x22},
        {"Y scale 4", {0, 0, 0, 0xC0, 0x04}, 9, 5, true, 0x25},
        {"palette offset 3", {0, 0, 0x30, 0x80, 0}, 2, 5, true, 0x55},
        {"placed at (40, 30)", {40, 30, 0, 0x80, 0}, 32, 45, true, 0x25},
        {"X 9th bit", {0x04, 0, 0x01, 0x80, 0}, 2, 261, true, 0x21},
        {"transparent byte", {0, 0, 0, 0x80, 0}, 14, 3, false, 0},
        {"4-bit even column", {0, 0, 0x20, 0xC1, 0xC0}, 2, 4, true, 0x29},
        {"4-bit odd column", {0, 0, 0x20, 0xC1, 0xC0}, 2, 5, true, 0x2C},
        {"4-bit transparent nibble", {0, 0, 0x20, 0xC1, 0xC0}, 2, 6, false, 0},
        {"4-bit after it", {0, 0, 0x20, 0xC1, 0xC0}, 2, 7, true, 0x25},
    };
    for (const PixelCase& c : cases) {
        put(s, 0, c.attr);
        const SpriteList l = list_of(s);
        SpriteLinePixels out;
        render_sprite_line(l, s.pattern, s.transparent_index, c.line, SpriteClip{}, false, out);
        EXPECT_EQ(out.opaque[c.x], c.opaque ? 1 : 0) << c.what;
        if (c.opaque) {
            EXPECT_EQ(out.index[c.x], c.index) << c.what;
        }
    }
}

TEST(SpriteRender, OrderAndClip) {
    Sprites s;
    std::fill(s.pattern.begin(), s.pattern.begin() + 256, 0x11);
    std::fill(s.pattern.begin() + 256, s.pattern.begin() + 512, 0x22);
    put(s, 0, {40, 40, 0, 0x80, 0});
    put(s, 1, {48, 40, 0, 0x81, 0});
    const SpriteList l = list_of(s);
    SpriteLinePixels out;
    ASSERT_TRUE(render_sprite_line(l, s.pattern, s.transparent_index, 45, SpriteClip{}, false, out));
    EXPECT_EQ(out.index[50], 0x22);  // later covers earlier
    EXPECT_EQ(out.index[45], 0x11);
    render_sprite_line(l, s.pattern, s.transparent_index, 45, SpriteClip{}, true, out);
    EXPECT_EQ(out.index[50], 0x11);

    // The default window, not over the border: plane columns 32-287, lines 32-223.
    const SpriteClip clip = sprite_clip_rect({0, 255, 0, 191}, 0x01);
    EXPECT_EQ(clip.x1, 32);
    EXPECT_EQ(clip.x2, 287);
    EXPECT_EQ(clip.y2, 223);
    const SpriteClip narrow = sprite_clip_rect({10, 20, 0, 191}, 0x01);  // columns 42-52
    render_sprite_line(l, s.pattern, s.transparent_index, 45, narrow, false, out);
    EXPECT_EQ(out.opaque[41], 0);
    EXPECT_EQ(out.opaque[42], 1);
    EXPECT_EQ(out.opaque[52], 1);
    EXPECT_EQ(out.opaque[53], 0);
    EXPECT_FALSE(render_sprite_line(l, s.pattern, s.transparent_index, 45, sprite_clip_rect({0, 255, 50, 60}, 0x23),
                                    false, out));
    const SpriteClip over = sprite_clip_rect({10, 20, 5, 6}, 0x23);
    EXPECT_EQ(over.x1, 20);
    EXPECT_EQ(over.x2, 41);
    EXPECT_EQ(over.y1, 5);
    EXPECT_EQ(sprite_clip_rect({10, 20, 5, 6}, 0x03).x2, 319);
}

}  // namespace
