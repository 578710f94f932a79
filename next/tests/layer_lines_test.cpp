// The line producers of Layer 2, LoRes and the tilemap: addressing, scroll and wrap, clip windows, palette
// offsets, transparency and priority, the Radastan nibbles, tile attributes, text and 512-tile modes, and
// bounded reads from short records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "next/layer_lines.h"
#include "next/next_video_types.h"

namespace {

// Calls the Layer 2, LoRes and tilemap line functions directly on a memory array and hand-set
// layer state, one line at a time, and checks chosen pixels. LayerLines holds what they share: a
// test writes bytes into phys, sets fields of l2, lores, tm or nr, draws a line and reads l2_out,
// lores_out or tile_out. The output line is reused, so checks have to come before the next draw.
// Settings last for the whole test, and later steps build on earlier ones.
constexpr uint32_t kLayer2Bank = 9;
constexpr uint32_t kLayer2Phys = kNextRamBase + kLayer2Bank * 0x4000;

// Every palette maps index i to the 9-bit colour i << 1, so an output colour names the index it came from.
struct LayerLines : testing::Test {
    std::vector<uint8_t> phys = std::vector<uint8_t>(kNextMemorySize, 0);
    Layer2 l2;
    LoRes lores;
    Tilemap tm;
    NextRegs nr;
    Layer2Line l2_out{};
    LoResLine lores_out{};
    TileLine tile_out{};

    LayerLines() {
        // The ramp repeats in each block of 256 entries, so entries 7 and 5 * 256 + 7 both start
        // as colour 14. A test that has to tell two palettes apart must change an entry itself.
        for (size_t i = 0; i < l2.palettes.size(); ++i) l2.palettes[i] = static_cast<uint16_t>((i & 0xFF) << 1);
        // Transparency compares the upper eight of the nine colour bits, so 0xE3 matches colour
        // 0x1C6 and makes index 0xE3 of the ramp transparent. Test bytes meant to be visible must
        // avoid it.
        nr.regs[0x14] = 0xE3;
        nr.regs[0x12] = kLayer2Bank;
        l2.enabled = true;
    }
    // The palette index whose colour a Layer 2 pixel carries, or -1.
    static int index_of(const Layer2Pixel& p) {
        // The search covers even 9-bit colours, the ones the ramp holds. A pixel given an odd
        // colour such as 0x1FF has to be compared with kNextRgb directly.
        for (int i = 0; i < 256; ++i)
            if (kNextRgb[i << 1] == Rgb{p.r, p.g, p.b}) return i;
        return -1;
    }
    bool layer2(uint32_t line) { return fill_layer2_line(l2, nr, phys, line, l2_out); }
    bool tiles(uint32_t line) { return fill_tilemap_line(tm, l2, nr, phys, line, tile_out); }
};

// ---- Layer 2 --------------------------------------------------------------------------------------------------

uint8_t l2_byte(uint32_t row, uint32_t col) { return static_cast<uint8_t>(row * 3 + col * 5 + 1); }

struct Scroll256Case {
    uint16_t scroll_x;
    uint8_t scroll_y;
    uint32_t y, x;      // paper line and ULA pixel
    uint32_t row, col;  // the source byte expected
    const char* what;
};

class Layer2Scroll256 : public LayerLines, public testing::WithParamInterface<Scroll256Case> {};

TEST_P(Layer2Scroll256, ReadsTheScrolledByteIntoBothOutputPixels) {
    const auto& c = GetParam();
    // Steps of 3 a row and 5 a column give neighbouring bytes different values, so reading one row
    // or column off shows. Row 191, column 3 gives 573 + 15 + 1 = 589, stored as 77.
    for (uint32_t r = 0; r < 192; ++r)
        for (uint32_t col = 0; col < 256; ++col) phys[kLayer2Phys + r * 256 + col] = l2_byte(r, col);
    l2.scroll_x = c.scroll_x;
    l2.scroll_y = c.scroll_y;
    ASSERT_TRUE(layer2(kPaperLine + c.y)) << c.what;
    const int want = l2_byte(c.row, c.col);
    EXPECT_EQ(index_of(l2_out[kPaperColumn + 2 * c.x]), want) << c.what;
    EXPECT_EQ(index_of(l2_out[kPaperColumn + 2 * c.x + 1]), want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Layer2Scroll256,
                         testing::Values(Scroll256Case{0, 0, 0, 0, 0, 0, "no scroll"},
                                         Scroll256Case{0, 0, 100, 77, 100, 77, "mid picture"},
                                         Scroll256Case{0, 191, 0, 3, 191, 3, "scroll_y 191, first line"},
                                         Scroll256Case{0, 191, 191, 3, 190, 3, "scroll_y 191, last line"},
                                         Scroll256Case{10, 0, 5, 250, 5, 4, "scroll_x wraps at 256"},
                                         Scroll256Case{0x105, 0, 5, 0, 5, 5, "scroll_x bit 8 does not count"}));

TEST_F(LayerLines, Layer2At256x192DrawsOnlyPaperLinesInsideItsClipWindow) {
    // The 256 x 192 picture takes three 16 KiB banks. With one visible index throughout, a pixel
    // missing on a paper line can be blamed on the clip window.
    std::fill(phys.begin() + kLayer2Phys, phys.begin() + kLayer2Phys + 3 * 0x4000, 0x11);
    l2.clip_x1 = 10, l2.clip_x2 = 20, l2.clip_y1 = 4, l2.clip_y2 = 8;
    // The clip's y bounds count from the first paper line and include both ends, so kPaperLine + 3
    // and + 9 are the nearest lines refused for 4 to 8.
    for (uint32_t line : {0u, 31u, kPaperLine + 3, kPaperLine + 9, 224u, 255u}) {
        EXPECT_FALSE(layer2(line)) << line;
        EXPECT_TRUE(std::all_of(l2_out.begin(), l2_out.end(), [](const Layer2Pixel& p) { return p.opaque == 0; }));
    }
    ASSERT_TRUE(layer2(kPaperLine + 4));
    for (uint32_t t = 0; t < kPictureWidth; ++t) {
        // A clip column is two output pixels wide: 10 starts at 20, and the inclusive 20 ends at 2
        // * 20 + 1 = 41.
        const bool inside = t >= kPaperColumn + 20 && t <= kPaperColumn + 41;
        EXPECT_EQ(l2_out[t].opaque, inside) << t;
    }
    l2.enabled = false;
    // The planted pixel proves the clearing: a call that returned early without touching the line
    // would leave it opaque.
    l2_out[100].opaque = 1;
    EXPECT_FALSE(layer2(kPaperLine + 4));
    EXPECT_EQ(l2_out[100].opaque, 0) << "a disabled Layer 2 still clears the line";
}

struct WideCase {
    uint8_t resolution;
    uint16_t scroll_x;
    uint8_t scroll_y;
    uint32_t line, t;
    int want;  // palette index
    const char* what;
};

class Layer2Wide : public LayerLines, public testing::WithParamInterface<WideCase> {};

// Column-major: byte c * 256 + row. Each byte is (c & 0x0F) << 4 | row & 0x0F, so both nibbles are known.
TEST_P(Layer2Wide, ReadsColumnMajorWithWrap) {
    const auto& c = GetParam();
    // 320 columns of 256 bytes fill five banks. The cast keeps the low four bits of the column, so
    // column 319 at row 7 gives 0xF7.
    for (uint32_t col = 0; col < 320; ++col)
        for (uint32_t r = 0; r < 256; ++r)
            phys[kLayer2Phys + col * 256 + r] = static_cast<uint8_t>(col << 4 | (r & 15));
    l2.resolution = c.resolution;
    l2.scroll_x = c.scroll_x;
    l2.scroll_y = c.scroll_y;
    l2.palette_offset = c.resolution == 2 ? 3 : 0;
    ASSERT_TRUE(layer2(c.line)) << c.what;
    EXPECT_EQ(index_of(l2_out[c.t]), c.want) << c.what;
}

// Output pixel t is column t / 2 at 320 and t itself at 640, where a byte holds two pixels.
// Columns wrap at that width: 636 / 2 + 1 = 319 stays, 639 / 2 + 1 = 320 becomes 0. At 640, t 6
// and 7 share byte column 3, row 2, which is 0x32; palette offset 3 turns its nibbles into 0x33
// and 0x32.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layer2Wide,
    testing::Values(WideCase{1, 1, 0, 7, 636, (319 & 15) << 4 | 7, "320: scroll 1, m 318 shows column 319"},
                    WideCase{1, 1, 0, 7, 639, 0 << 4 | 7, "320: scroll 1, m 319 shows column 0"},
                    WideCase{1, 0x13F, 0, 0, 2, (0 & 15) << 4 | 0, "320: scroll 319, m 1 is column 0"},
                    WideCase{1, 0, 250, 10, 0, 260 % 256 & 15, "320: the row wraps at 256"},
                    WideCase{2, 0, 0, 2, 6, 0x30 | 3, "640: even column, high nibble, palette offset ORed"},
                    WideCase{2, 0, 0, 2, 7, 0x30 | 2, "640: odd column, low nibble"},
                    WideCase{2, 511, 0, 2, 128, 0x30 | 2, "640: scroll 511 + 128 is column 639, low nibble"},
                    WideCase{2, 511, 0, 2, 129, 0x30 | 0, "640: then column 0, high nibble"}));

TEST_F(LayerLines, Layer2WideClipColumnsAreFourOutputPixelsAClipUnit) {
    std::fill(phys.begin() + kLayer2Phys, phys.begin() + kLayer2Phys + 5 * 0x4000, 0x11);
    for (uint8_t res : {1, 2}) {
        l2.resolution = res;
        // Both ends of the window are drawn whole: 2 * 4 = 8 is the first visible pixel and 100 *
        // 4 + 3 = 403 the last.
        l2.clip_x1 = 2, l2.clip_x2 = 100, l2.clip_y1 = 0, l2.clip_y2 = 255;
        ASSERT_TRUE(layer2(200));
        EXPECT_EQ(l2_out[7].opaque, 0) << int{res};
        EXPECT_EQ(l2_out[8].opaque, 1) << int{res};
        EXPECT_EQ(l2_out[403].opaque, 1) << int{res};
        EXPECT_EQ(l2_out[404].opaque, 0) << int{res};
        l2.clip_x2 = 255;  // 1023 is cut at the last output pixel
        ASSERT_TRUE(layer2(255));
        EXPECT_EQ(l2_out[639].opaque, 1) << int{res};
        // In the wide modes the y bounds count from the picture's top line, not from the first
        // paper line as at 256 x 192.
        l2.clip_y1 = 10, l2.clip_y2 = 20;
        EXPECT_FALSE(layer2(9)) << int{res};
        EXPECT_FALSE(layer2(21)) << int{res};
        EXPECT_TRUE(layer2(10)) << int{res};
    }
}

TEST_F(LayerLines, Layer2TransparencyComparesColourBitsAndPriorityComesFromBit10) {
    phys[kLayer2Phys + 0] = 0x40;  // x 0, with palette offset 2: index 0x60
    phys[kLayer2Phys + 1] = 0x41;  // x 1: index 0x61
    phys[kLayer2Phys + 2] = 0x42;  // x 2: index 0x62
    l2.palette_offset = 2;
    // This is colour 0xC1; without its lowest bit it leaves 0x60, equal to NextReg 0x14.
    l2.palettes[1 * 256 + 0x60] = 0x60 << 1 | 1;        // low blue bit set: still the transparent colour
    // Bit 10 lies above the nine colour bits and must not reach the colour lookup: 0x4C4 still has
    // to come out as index 0x62.
    l2.palettes[1 * 256 + 0x62] = 0x62 << 1 | 1 << 10;  // priority bit
    nr.regs[0x14] = 0x60;
    ASSERT_TRUE(layer2(kPaperLine));
    const auto at = [&](int x) { return l2_out[kPaperColumn + 2 * x]; };
    EXPECT_EQ(at(0).opaque, 0);
    EXPECT_EQ(at(1).opaque, 1);
    EXPECT_EQ(at(1).priority, 0);
    EXPECT_EQ(at(2).opaque, 1);
    EXPECT_EQ(at(2).priority, 1);
    EXPECT_EQ(index_of(at(2)), 0x62);
    // The two pixels change places: entry 0x61 has colour 0xC2, whose upper bits are 0x61, while
    // 0x60 no longer matches.
    nr.regs[0x14] = 0x61;
    ASSERT_TRUE(layer2(kPaperLine));
    EXPECT_EQ(at(0).opaque, 1);
    EXPECT_EQ(at(1).opaque, 0);
}

// Shades kept from line to line follow every palette entry, the transparency colour and the palette selection,
// so a line drawn with them matches one drawn from scratch.
TEST_F(LayerLines, Layer2ShadesKeptBetweenLinesFollowThePalette) {
    // A row starts at a multiple of 256, which times 7 vanishes in a byte, so each row holds
    // column * 7. As 7 is odd, that runs through all 256 indices, and a stale shade for any of
    // them shows on a 256-wide line.
    for (uint32_t i = 0; i < 192 * 256; ++i) phys[kLayer2Phys + i] = static_cast<uint8_t>(i * 7);
    Layer2Shades shades;
    Layer2Line kept{};
    // Draws the line once with the lasting shades and once without, then compares the return
    // values and pixels. The order of the steps below matters: each change comes after an earlier
    // line has filled the shades.
    const auto same_as_fresh = [&](uint32_t line, const char* what) {
        const bool drawn = fill_layer2_line(l2, nr, phys, line, kept, &shades);
        EXPECT_EQ(drawn, layer2(line)) << what;
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), l2_out.begin(),
                               [](const Layer2Pixel& a, const Layer2Pixel& b) {
                                   return a.opaque == b.opaque && a.priority == b.priority && a.r == b.r &&
                                          a.g == b.g && a.b == b.b;
                               }))
            << what;
    };
    same_as_fresh(40, "first line");
    // 0x1C6 >> 1 is 0xE3, the value in NextReg 0x14, so index 7 also turns transparent.
    l2.palettes[256 + 7] = 0x1C6 | 0x400;  // index 7 of Layer 2's first palette: another colour, priority set
    same_as_fresh(41, "one entry changed");
    nr.regs[0x14] = 7 << 1 & 0xFF;  // index 7's old colour is now the transparent one
    l2.palettes[256 + 7] = 7 << 1;
    same_as_fresh(42, "transparency changed");
    // Both palettes are equal at this point, so entry 3 of the second gets its own colour;
    // otherwise shades kept from the first palette could pass unnoticed.
    l2.palette_sel = true;
    l2.palettes[5 * 256 + 3] = 0x0FF;
    same_as_fresh(43, "second palette");
    l2.resolution = 1;
    same_as_fresh(44, "320 wide");
}

// The shadow bit of port 0x123B moves only the CPU's mapping: the picture stays on NextReg 0x12's bank.
TEST_F(LayerLines, Layer2ShowsNextReg12sBankAndTheSecondPaletteWhenSelected) {
    // Banks 9 and 20 start with different bytes, so the index at the first paper pixel tells which
    // bank was read.
    nr.regs[0x13] = 20;
    phys[kLayer2Phys] = 0x05;
    phys[kNextRamBase + 20 * 0x4000] = 0x06;
    // Changed from the start, this entry must stay unseen until palette_sel is set.
    l2.palettes[5 * 256 + 0x05] = 0x1FF;
    ASSERT_TRUE(layer2(kPaperLine));
    EXPECT_EQ(index_of(l2_out[kPaperColumn]), 0x05);
    l2.map_shadow = true;
    ASSERT_TRUE(layer2(kPaperLine));
    EXPECT_EQ(index_of(l2_out[kPaperColumn]), 0x05) << "the shadow mapping";
    nr.regs[0x12] = 20;
    ASSERT_TRUE(layer2(kPaperLine));
    EXPECT_EQ(index_of(l2_out[kPaperColumn]), 0x06) << "NextReg 0x12 moved to the other bank";
    nr.regs[0x12] = kLayer2Bank;
    l2.map_shadow = false;
    l2.palette_sel = 1;
    ASSERT_TRUE(layer2(kPaperLine));
    EXPECT_EQ((Rgb{l2_out[kPaperColumn].r, l2_out[kPaperColumn].g, l2_out[kPaperColumn].b}), kNextRgb[0x1FF]);
}

// ---- LoRes ----------------------------------------------------------------------------------------------------

struct LoResCase {
    uint8_t scroll_x, scroll_y;
    uint32_t y, x;
    uint32_t row, byte;  // the source expected
    const char* what;
};

class LoResScroll : public LayerLines, public testing::WithParamInterface<LoResCase> {};

TEST_P(LoResScroll, ReadsTheScrolledBlockPixel) {
    const auto& c = GetParam();
    // The 96 rows lie in two halves of 48, the second 0x2000 after the first, though a half uses
    // just 48 * 128 = 6,144 bytes. Row 50 is thus at 0x2000 + 2 * 128.
    for (uint32_t r = 0; r < 96; ++r)
        for (uint32_t k = 0; k < 128; ++k) {
            const uint32_t start = r < 48 ? kBank5Phys + r * 128 : kBank5Phys + 0x2000 + (r - 48) * 128;
            phys[start + k] = static_cast<uint8_t>(r * 7 + k);
        }
    lores.enabled = 1;
    lores.scroll_x = c.scroll_x;
    lores.scroll_y = c.scroll_y;
    ASSERT_TRUE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, 0, {0, 255, 0, 191}, c.y, lores_out)) << c.what;
    EXPECT_EQ(lores_out[c.x].colour, static_cast<uint8_t>(c.row * 7 + c.byte) << 1) << c.what;
    EXPECT_EQ(lores_out[c.x].inside, 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, LoResScroll,
                         testing::Values(LoResCase{0, 0, 0, 0, 0, 0, "no scroll"},
                                         LoResCase{0, 0, 1, 3, 0, 1, "two lines and two pixels a block"},
                                         LoResCase{0, 0, 100, 9, 50, 4, "lower half from the second 8 KiB"},
                                         LoResCase{0, 200, 0, 0, 4, 0, "scroll_y 200 skips to line 8"},
                                         LoResCase{0, 100, 92, 0, 0, 0, "line 191 + 1 wraps to 0"},
                                         LoResCase{0, 255, 191, 0, 31, 0, "line 446 wraps once, to 62"},
                                         LoResCase{0, 193, 191, 4, 0, 2, "line 384 wraps twice, to 0"},
                                         LoResCase{10, 0, 0, 250, 0, 2, "scroll_x wraps at 128 blocks"}));

TEST_F(LayerLines, RadastanReadsHighThenLowNibbleAndPicksItsHalf) {
    // A Radastan row is 64 bytes of two four-bit pixels. The halves get different bytes at the
    // same place, so the index shows which half was read.
    phys[kBank5Phys + 3 * 64 + 0] = 0xAB;  // row 3 = paper line 6
    phys[kBank5Phys + 0x2000 + 3 * 64 + 0] = 0xCD;
    lores.enabled = 1;
    lores.radastan = 1;
    lores.palette_offset = 5;
    const std::array<uint8_t, 4> full{0, 255, 0, 191};
    struct Case {
        uint8_t xor_bit, port_ff;
        std::array<uint16_t, 4> want;
    };
    // The two bits combine by exclusive or: with just one set the line comes from the half at
    // 0x2000, with both or neither from the first. Offset 5 becomes the upper nibble and a nibble
    // covers two ULA pixels, so 0xAB gives 0x5A, 0x5A, 0x5B, 0x5B.
    for (const Case& c : {Case{0, 0, {0x5A, 0x5A, 0x5B, 0x5B}}, Case{1, 0, {0x5C, 0x5C, 0x5D, 0x5D}},
                          Case{0, 1, {0x5C, 0x5C, 0x5D, 0x5D}}, Case{1, 1, {0x5A, 0x5A, 0x5B, 0x5B}}}) {
        lores.radastan_xor = c.xor_bit;
        ASSERT_TRUE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, c.port_ff, full, 6, lores_out));
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(lores_out[x].colour >> 1, c.want[x])
                << "xor " << int{c.xor_bit} << " port " << int{c.port_ff} << " x " << x;
    }
    lores.scroll_x = 2;  // x 0 now reads the low nibble
    // The table's last case left this at 1, which with port value 0 would read the 0xCD half.
    lores.radastan_xor = 0;
    ASSERT_TRUE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, 0, full, 6, lores_out));
    EXPECT_EQ(lores_out[0].colour >> 1, 0x5B);
}

TEST_F(LayerLines, LoResMarksTransparentPixelsAndStaysInsideTheUlaClip) {
    phys[kBank5Phys + 5 * 128 + 10] = 0xE3;  // row 5 (paper line 10), ULA pixels 20, 21
    lores.enabled = 1;
    // The bounds are left, right, top and bottom, ends included. They govern the inside flag while
    // opaque follows the colour, so pixel 20 is inside yet transparent.
    const std::array<uint8_t, 4> clip{20, 30, 10, 12};
    ASSERT_TRUE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, 0, clip, 10, lores_out));
    EXPECT_EQ(lores_out[19].inside, 0);
    EXPECT_EQ(lores_out[20].inside, 1);
    EXPECT_EQ(lores_out[20].opaque, 0) << "entry 0xE3 is the transparent colour";
    EXPECT_EQ(lores_out[22].opaque, 1);
    EXPECT_EQ(lores_out[30].inside, 1);
    EXPECT_EQ(lores_out[31].inside, 0);
    EXPECT_FALSE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, 0, clip, 13, lores_out));
    EXPECT_EQ(lores_out[20].inside, 0);
    lores.enabled = 0;
    EXPECT_FALSE(fill_lores_line(lores, l2, nr, phys, kBank5Phys, 0, clip, 10, lores_out));
}

// ---- tilemap --------------------------------------------------------------------------------------------------

// Tiles in bank 5 from offset 0, the map in bank 7 from offset 0.
struct TileLines : LayerLines {
    TileLines() {
        // Bit 0x80 switches the tilemap on; with the other bits clear it has 40 columns, two-byte
        // cells and four-bit tiles. Tests OR in further mode bits to keep it on.
        tm.control = 0x80;
        tm.map_base = 0x80;
        tm.tile_base = 0x00;
    }
    // This two-byte layout holds while control bit 0x20 is clear; without attributes a cell is one
    // byte.
    void set_cell(uint32_t cell, uint8_t tile, uint8_t attr) {
        phys[kBank7Phys + cell * 2] = tile;
        phys[kBank7Phys + cell * 2 + 1] = attr;
    }
    // A row takes four bytes, the left pixel of a pair in the high nibble: tile 4, column 1, row 0
    // is the low nibble of byte 128. The neighbour is kept. A nibble above 15 would alter it when
    // col is odd.
    void set_tile_pixel(uint32_t tile, uint32_t col, uint32_t row, uint8_t nibble) {
        uint8_t& b = phys[kBank5Phys + tile * 32 + row * 4 + col / 2];
        b = col & 1 ? static_cast<uint8_t>((b & 0xF0) | nibble) : static_cast<uint8_t>((b & 0x0F) | nibble << 4);
    }
    void fill_tile(uint32_t tile, uint8_t nibble) {
        for (uint32_t i = 0; i < 32; ++i) phys[kBank5Phys + tile * 32 + i] = static_cast<uint8_t>(nibble * 0x11);
    }
};

struct TransformCase {
    uint8_t attr;
    std::pair<uint32_t, uint32_t> a, b;  // where the two marked source pixels show, (x, line)
    const char* what;
};

class TileTransform : public TileLines, public testing::WithParamInterface<TransformCase> {};

TEST_P(TileTransform, MirrorsAndRotates) {
    const auto& c = GetParam();
    // Nibble 0 is made transparent, so just the two marks in tile 4 are opaque, and their values 1
    // and 2 tell them apart.
    tm.transp_index = 0;
    set_tile_pixel(4, 1, 0, 1);  // column 1 of row 0
    set_tile_pixel(4, 0, 2, 2);  // column 0 of row 2
    set_cell(0, 4, c.attr);
    // Opaque positions are gathered by nibble over the whole cell, so a mark that is lost, moved
    // or shown twice fails, as does a stray value.
    std::array<std::vector<std::pair<uint32_t, uint32_t>>, 16> seen;
    for (uint32_t line = 0; line < 8; ++line) {
        ASSERT_TRUE(tiles(line));
        for (uint32_t x = 0; x < 8; ++x) {
            ASSERT_EQ(tile_out[2 * x].opaque, tile_out[2 * x + 1].opaque) << "40 columns: two output pixels";
            if (tile_out[2 * x].opaque) seen[tile_out[2 * x].colour >> 1 & 0x0F].push_back({x, line});
        }
    }
    for (size_t n = 0; n < seen.size(); ++n)
        if (n != 1 && n != 2) {
            EXPECT_TRUE(seen[n].empty()) << c.what << ": nibble " << n;
        }
    EXPECT_EQ(seen[1], (std::vector<std::pair<uint32_t, uint32_t>>{c.a})) << c.what;
    EXPECT_EQ(seen[2], (std::vector<std::pair<uint32_t, uint32_t>>{c.b})) << c.what;
}

// The results fit a rotation first and mirrors after it. Rotation sends column c, row r to x 7 -
// r, line c, so (1, 0) goes to (7, 1), and the X mirror then turns that into (0, 1).
INSTANTIATE_TEST_SUITE_P(Cases, TileTransform,
                         testing::Values(TransformCase{0x00, {1, 0}, {0, 2}, "plain"},
                                         TransformCase{0x08, {6, 0}, {7, 2}, "X mirror"},
                                         TransformCase{0x04, {1, 7}, {0, 5}, "Y mirror"},
                                         TransformCase{0x0C, {6, 7}, {7, 5}, "both mirrors"},
                                         TransformCase{0x02, {7, 1}, {5, 0}, "rotate"},
                                         TransformCase{0x0A, {0, 1}, {2, 0}, "rotate, X mirror"},
                                         TransformCase{0x06, {7, 6}, {5, 7}, "rotate, Y mirror"}));

TEST_F(TileLines, ColourTakesTheAttributePaletteOffsetAndTheSecondPalette) {
    fill_tile(4, 0x9);
    // The attribute's upper nibble goes above the pixel's value: 0x50 with 0x9 gives index 0x59.
    set_cell(0, 4, 0x50);
    ASSERT_TRUE(tiles(0));
    EXPECT_EQ(tile_out[0].colour, 0x59 << 1);
    l2.palettes[7 * 256 + 0x59] = 0x123;
    tm.control |= 0x10;
    ASSERT_TRUE(tiles(0));
    EXPECT_EQ(tile_out[0].colour, 0x123);
}

struct Attr0Case {
    uint8_t control_bits;
    uint8_t attr;
    uint16_t index;
    uint8_t ula_over;
    const char* what;
};

class TileAttributeBit0 : public TileLines, public testing::WithParamInterface<Attr0Case> {};

TEST_P(TileAttributeBit0, PutsTheUlaOverTheTileOrPicksTheUpperTiles) {
    const auto& c = GetParam();
    // Tiles 5 and 261 share their low eight bits but differ in colour, so the index shows whether
    // attribute bit 0 became bit 8 of the tile number.
    fill_tile(5, 0x1);
    fill_tile(256 + 5, 0x2);
    set_cell(0, 5, c.attr);
    tm.control |= c.control_bits;
    ASSERT_TRUE(tiles(3));
    EXPECT_EQ(tile_out[0].opaque, 1) << c.what;
    EXPECT_EQ(tile_out[0].colour >> 1, c.index) << c.what;
    EXPECT_EQ(tile_out[0].ula_over, c.ula_over) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, TileAttributeBit0,
                         testing::Values(Attr0Case{0x00, 0x00, 0x01, 0, "bit 0 clear"},
                                         Attr0Case{0x00, 0x01, 0x01, 1, "bit 0 set: ULA over the tile"},
                                         Attr0Case{0x01, 0x01, 0x01, 0, "tilemap always above the ULA"},
                                         Attr0Case{0x02, 0x01, 0x02, 0, "512 tiles: bit 0 is tile bit 8"},
                                         Attr0Case{0x02, 0x00, 0x01, 0, "512 tiles, lower half"}));

TEST_F(TileLines, TransparentIndexAndClipLeaveTilePixelsUndrawn) {
    fill_tile(1, 0x7);
    for (uint32_t cell = 0; cell < 40 * 32; ++cell) set_cell(cell, 1, 0);
    // An x unit is four output pixels, so 1 to 10 covers 4 to 10 * 4 + 3 = 43. The y bounds are
    // picture lines, both included.
    tm.clip = {1, 10, 5, 6};
    EXPECT_FALSE(tiles(4));
    EXPECT_FALSE(tiles(7));
    ASSERT_TRUE(tiles(5));
    EXPECT_EQ(tile_out[3].opaque, 0);
    EXPECT_EQ(tile_out[4].opaque, 1);
    EXPECT_EQ(tile_out[43].opaque, 1);
    EXPECT_EQ(tile_out[44].opaque, 0);
    tm.transp_index = 0x17;  // only the low nibble counts
    ASSERT_TRUE(tiles(5));
    EXPECT_EQ(tile_out[4].opaque, 0);
    tm.control = 0;
    EXPECT_FALSE(tiles(5)) << "tilemap off";
}

TEST_F(TileLines, TextModeUsesOneBitTilesAndTheAttributeAsPaletteIndex) {
    tm.control |= 0x08;
    // A text tile is eight bytes, one a line, so this is byte 50. The leftmost pixel is the top
    // bit, and at 40 columns it is two output pixels wide, which puts the set bits at 0 and 4.
    phys[kBank5Phys + 6 * 8 + 2] = 0b10100000;  // tile 6, line 2
    set_cell(0, 6, 0x31);
    // The pixel's bit takes the place of the attribute's lowest bit, so 0x31 gives index 0x31 for
    // set and 0x30 for clear. Transparency follows NextReg 0x14 here, and changing that register
    // alone brings the clear pixels back.
    nr.regs[0x14] = 0x30;  // the clear bits' colour
    ASSERT_TRUE(tiles(2));
    EXPECT_EQ(tile_out[0].opaque, 1);
    EXPECT_EQ(tile_out[0].colour >> 1, 0x31);
    EXPECT_EQ(tile_out[0].ula_over, 1);
    EXPECT_EQ(tile_out[2].opaque, 0);
    EXPECT_EQ(tile_out[4].opaque, 1);
    EXPECT_EQ(tile_out[6].opaque, 0);
    nr.regs[0x14] = 0xE3;
    ASSERT_TRUE(tiles(2));
    EXPECT_EQ(tile_out[2].opaque, 1);
    EXPECT_EQ(tile_out[2].colour >> 1, 0x30);
}

TEST_F(TileLines, FortyColumnsWithoutAttributesUseA1280ByteMapAndTheDefaultAttribute) {
    tm.control |= 0x20;
    tm.default_attr = 0x70;
    // Tile n is filled with n, so an index names its tile: 0x73 is tile 3 under the default
    // attribute's offset 7.
    for (uint32_t tile = 0; tile < 16; ++tile) fill_tile(tile, static_cast<uint8_t>(tile));
    phys[kBank7Phys + 40] = 3;    // row 1, column 0
    phys[kBank7Phys + 1279] = 9;  // row 31, column 39, the last entry
    // A marker just past the map: reading on instead of wrapping would show tile 12 as 0x7C.
    phys[kBank7Phys + 1280] = 12;
    ASSERT_TRUE(tiles(8));
    EXPECT_EQ(tile_out[0].colour >> 1, 0x73);
    ASSERT_TRUE(tiles(31 * 8 + 7));
    EXPECT_EQ(tile_out[39 * 16].colour >> 1, 0x79);
    EXPECT_EQ(tile_out[639].colour >> 1, 0x79);
    tm.scroll_y = 8;  // row 32 wraps to row 0, and row 31 + 1 reads no entry past the map
    ASSERT_TRUE(tiles(31 * 8));
    EXPECT_EQ(tile_out[0].colour >> 1, 0x70);
    tm.scroll_y = 0;
    tm.scroll_x = 319;  // tilemap pixel 319 is the last column
    ASSERT_TRUE(tiles(31 * 8));
    EXPECT_EQ(tile_out[0].colour >> 1, 0x79);
}

TEST_F(TileLines, EightyColumnsTakeOneOutputPixelATilePixel) {
    tm.control |= 0x40;
    set_tile_pixel(2, 1, 0, 0x5);
    // The last of 80 cells covers output pixels 632 to 639. Pixels 632 and 634 must stay 0, which
    // shows that the marked one is not doubled.
    set_cell(79, 2, 0);
    ASSERT_TRUE(tiles(0));
    EXPECT_EQ(tile_out[79 * 8].colour >> 1, 0x0);
    EXPECT_EQ(tile_out[79 * 8 + 1].colour >> 1, 0x5);
    EXPECT_EQ(tile_out[79 * 8 + 2].colour >> 1, 0x0);
}

// ---- short records and memory ----------------------------------------------------------------------------------

TEST_F(TileLines, ShortMemoryAndPaletteReadBoundedInsteadOfFaulting) {
    // The settings below point far beyond these 1,024 bytes and ten palette entries, and some,
    // such as resolution 3, lie outside the modes tested above. The draws must still return true,
    // with absent data read as 0.
    std::vector<uint8_t> tiny(1024, 0);
    l2.palettes.resize(10);
    l2.resolution = 3;
    l2.scroll_x = 0xFFFF;
    nr.regs[0x12] = 0xFF;
    l2.clip_x2 = 255, l2.clip_y2 = 255;
    nr.regs[0x14] = 0;  // a missing entry reads 0, the transparent colour here
    ASSERT_TRUE(fill_layer2_line(l2, nr, tiny, 255, l2_out));
    EXPECT_EQ(l2_out[639].opaque, 0);
    lores.enabled = 1;
    lores.radastan = 0xFF;
    lores.scroll_x = lores.scroll_y = 0xFF;
    // 0xFFFFF000 + 0x2000 passes 2^32, so this also tries the half offset on a base near the top
    // of the 32-bit range.
    ASSERT_TRUE(fill_lores_line(lores, l2, nr, tiny, 0xFFFFF000, 0xFF, {0, 255, 0, 191}, 191, lores_out));
    EXPECT_EQ(lores_out[255].colour, 0);
    tm.control = 0xFF;
    tm.scroll_x = 0xFFFF;
    tm.map_base = tm.tile_base = 0xFF;
    ASSERT_TRUE(fill_tilemap_line(tm, l2, nr, tiny, 255, tile_out));
    EXPECT_EQ(tile_out[639].colour, 0);
    EXPECT_FALSE(fill_layer2_line(l2, nr, tiny, 256, l2_out)) << "lines past the picture draw nothing";
}

}  // namespace
