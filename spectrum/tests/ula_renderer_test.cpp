/*
 * Draws small hand-made ULA pictures with render_ula_frame and compares chosen pixels with the
 * expected colours. ClassicFrame and NextFrame each hold a complete set of inputs together with
 * the output buffer; a test alters a few fields, calls render(), and only then reads pixels back
 * by screen position. The classic picture depends on time, through border events and packed
 * attribute writes, while the Next picture takes its modes from a context and also fills a
 * transparency mask. Other tests expect the program to exit on bad input, and the last one demands
 * that a line cache gives the same bytes as a whole draw.
 */
#include "spectrum/ula_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "next/next_video_types.h"

namespace {

// 170 is neither a mask value (0 or 1) nor a component of the colours expected here, so a byte
// that still holds it was not drawn.
constexpr uint8_t kUntouched = 0xAA;
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kBlue{0, 0, 215};
constexpr Rgb kRed{215, 0, 0};
constexpr Rgb kWhite{215, 215, 215};
constexpr Rgb kBrightWhite{255, 255, 255};

Rgb pixel(const std::vector<uint8_t>& out, const UlaFrameGeometry& g, uint64_t x, uint64_t y) {
    // Rows are packed without padding, three bytes a pixel. Classic pixel (48, 56) starts at byte
    // (56 * 352 + 48) * 3 = 59280. Nothing checks the range, so x and y must lie inside the
    // geometry.
    const size_t i = (y * g.width + x) * 3;
    return {out[i], out[i + 1], out[i + 2]};
}

// Screen offset of ULA pixel row r, as the ULA lays the bitmap out.
uint32_t row_offset(uint32_t r) { return (r & 7) * 256 + ((r >> 3) & 7) * 32 + (r >> 6) * 2048; }

// Inputs for one classic picture of 352 x 296 pixels. The 256 x 192 paper starts at (48, 56),
// which leaves 48 border pixels on the left, right and bottom and 56 lines on top. The pointers
// are borrowed, so what they point to must outlive render().
struct ClassicFrame {
    std::vector<uint8_t> out = std::vector<uint8_t>(352 * 296 * 3, kUntouched);
    std::vector<uint8_t> screen = std::vector<uint8_t>(0x4000, 0);
    // The list must not be empty: the renderer exits when no event gives the border a colour. This
    // default is black from T-state 0.
    std::vector<BorderEvent> border{{0, 0}};
    std::vector<uint64_t> writes;
    uint32_t t_per_line = 224;
    uint32_t fetch_offset = 60;
    uint32_t frame_counter = 0;
    // When null, the attributes in screen hold for the frame's start as well.
    const uint8_t* start_attributes = nullptr;
    const UlaPlusBlock* ulaplus = nullptr;

    void render() {
        render_ula_frame(out, kClassicGeometry, screen, border, writes, t_per_line, fetch_offset, frame_counter,
                         start_attributes, ulaplus, nullptr, nullptr, 0, 296);
    }
    Rgb at(uint64_t x, uint64_t y) const { return pixel(out, kClassicGeometry, x, y); }
    Rgb paper(uint64_t x, uint64_t r) const { return at(48 + x, 56 + r); }
    // One byte for each of the 32 x 24 cells, so 768 bytes from offset 0x1800 up to but not
    // including 0x1B00.
    void fill_attrs(uint8_t attr) { std::fill(screen.begin() + 0x1800, screen.begin() + 0x1B00, attr); }
};

TEST(UlaColourTables, ClassicColoursUse215AndBright255) {
    struct Case {
        int index;
        Rgb rgb;
    };
    // Index bit 0 is blue, bit 1 red, bit 2 green and bit 3 bright. Index 11 is 8 + 2 + 1, so red
    // and blue at 255. Bright black, index 8, stays 0.
    const std::vector<Case> cases = {{0, {0, 0, 0}},      {1, {0, 0, 215}},     {2, {215, 0, 0}},     {4, {0, 215, 0}},
                                     {6, {215, 215, 0}},  {7, {215, 215, 215}}, {8, {0, 0, 0}},       {9, {0, 0, 255}},
                                     {11, {255, 0, 255}}, {13, {0, 255, 255}},  {15, {255, 255, 255}}};
    for (const Case& c : cases) EXPECT_EQ(kClassicColours[c.index], c.rgb) << "index " << c.index;
}

TEST(UlaColourTables, UlaPlusByteIsGreenRedBlueWithTwoBitBlue) {
    struct Case {
        uint8_t byte;
        Rgb rgb;
    };
    // The byte reads GGGRRRBB. A three-bit level n becomes n * 255 / 7, rounded. Blue gets a
    // third, lowest bit that is set when either of its two bits is, so 1, 2 and 3 become levels 3,
    // 5 and 7: 109, 182 and 255. 0x92 is green 4, red 4, blue 2, hence 146, 146, 182 whichever way
    // round red and green go; 0xE0 and 0x1C tell those two apart.
    const std::vector<Case> cases = {
        {0x00, {0, 0, 0}},   {0x01, {0, 0, 109}}, {0x02, {0, 0, 182}},     {0x03, {0, 0, 255}}, {0xE0, {0, 255, 0}},
        {0x1C, {255, 0, 0}}, {0x24, {36, 36, 0}}, {0x92, {146, 146, 182}}, {0x48, {73, 73, 0}}, {0xFF, {255, 255, 255}},
    };
    // int{} prints the byte as a number; a uint8_t would be streamed as a character.
    for (const Case& c : cases) EXPECT_EQ(kUlaPlusRgb[c.byte], c.rgb) << "byte " << int{c.byte};
}

TEST(UlaColourTables, NextNineBitColourIsRedGreenBlue) {
    struct Case {
        int colour;
        Rgb rgb;
    };
    // Three bits each, red on top. 0x159 is 101 011 001 in binary, levels 5, 3 and 1, which give
    // 182, 109 and 36.
    const std::vector<Case> cases = {{0x000, {0, 0, 0}},     {0x1FF, {255, 255, 255}}, {0x1C0, {255, 0, 0}},
                                     {0x038, {0, 255, 0}},   {0x007, {0, 0, 255}},     {0x159, {182, 109, 36}},
                                     {0x0A4, {73, 146, 146}}};
    for (const Case& c : cases) EXPECT_EQ(kNextRgb[c.colour], c.rgb) << "colour " << c.colour;
}

TEST(UlaAttrWritePacking, PacksTsAddrValueIntoOneWord) {
    // The time fills bits 0 to 31, the address bits 32 to 47 and the value bits 48 to 55. Each
    // field has different digits, so a swapped or shifted field changes the word.
    const AttrWrite w{0x12345678, 0x5A01, 0xC3};
    EXPECT_EQ(w.pack(), 0x00C35A0112345678u);
    const AttrWrite back = AttrWrite::unpack(0x00C35A0112345678u);
    EXPECT_EQ(back.ts, 0x12345678u);
    EXPECT_EQ(back.addr, 0x5A01);
    EXPECT_EQ(back.value, 0xC3);
}

// A change from blue to red at ts; with 224 T-states a line, line y takes the colour in force at (y + 4) * 224.
struct BorderCase {
    uint32_t ts;
    uint32_t first_red_line;
};
class UlaBorderTiming : public testing::TestWithParam<BorderCase> {};

TEST_P(UlaBorderTiming, ColourTakesEffectFromTheLineWhoseThresholdItMeets) {
    ClassicFrame f;
    // Both colours are given up front and the renderer picks one for each line by time, so the
    // order of the events has to be the order of their times.
    f.border = {{0, 1}, {GetParam().ts, 2}};
    f.render();
    const uint32_t y = GetParam().first_red_line;
    // These are the outer and inner edges of the left and right border strips. They are border on
    // paper lines too, so the same columns serve for changes above, beside and below the paper.
    for (uint64_t x : {0, 47, 304, 351}) {
        // y - 1 is unsigned, so a case needs first_red_line to be at least 1.
        EXPECT_EQ(f.at(x, y - 1), kBlue) << "x " << x << " line " << y - 1;
        EXPECT_EQ(f.at(x, y), kRed) << "x " << x << " line " << y;
        EXPECT_EQ(f.at(x, 295), kRed) << "x " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, UlaBorderTiming,
                         testing::Values(BorderCase{14 * 224, 10}, BorderCase{14 * 224 + 1, 11},
                                         BorderCase{104 * 224, 100}, BorderCase{104 * 224 + 1, 101},
                                         BorderCase{295 * 224, 291}));

// 128K timing: cell (r, c) is fetched at 64 + 228 * (r + 64) + 4 * c. The machine has already put the new
// paper (blue) into screen memory; the frame-start copy still has white.
struct AttrCase {
    const char* what;
    uint32_t ts;
    uint16_t addr;
    uint32_t char_row;
    uint32_t column;
    uint32_t first_blue_row;  // beyond the cell's last row when the write shows in no row of this frame
};
class UlaAttrReplay : public testing::TestWithParam<AttrCase> {};

// The bitmap is blank, so each pixel shows its cell's paper colour. A row must show the start
// copy's white until the write's time is no later than that row's own fetch, and blue from then
// on, which can split a cell between two of its rows.
TEST_P(UlaAttrReplay, WriteShowsFromTheFirstFetchAtOrAfterIt) {
    const AttrCase& c = GetParam();
    ClassicFrame f;
    f.t_per_line = 228;
    f.fetch_offset = 64;
    std::vector<uint8_t> start(768, 0x38);
    f.start_attributes = start.data();
    f.fill_attrs(0x38);
    // The end-of-frame value goes into screen as well as into the write list. If the renderer took
    // attributes from screen although a start copy is given, rows fetched before the write would
    // turn blue too early.
    f.screen[c.addr - 0x4000] = 0x08;
    f.writes = {AttrWrite{c.ts, c.addr, 0x08}.pack()};
    f.render();
    for (uint32_t r = c.char_row * 8; r < c.char_row * 8 + 8; ++r) {
        const Rgb want = r >= c.first_blue_row ? kBlue : kWhite;
        EXPECT_EQ(f.paper(c.column * 8, r), want) << c.what << ", row " << r;
        EXPECT_EQ(f.paper(c.column * 8 + 7, r), want) << c.what << ", row " << r;
        // column ^ 1 is the other cell of an even and odd pair, so it stays within 0 to 31: 5
        // gives 4 and 31 gives 30. It must keep its white whatever happens next door.
        EXPECT_EQ(f.paper((c.column ^ 1) * 8, r), kWhite) << c.what << ", neighbouring cell, row " << r;
    }
}

// 0x5845 is cell 69 = 2 * 32 + 5. Its row 18 is fetched at 64 + 228 * 82 + 4 * 5 = 18780, so a
// write at 18780 shows from row 18 and one at 18781 from row 19. The cell ends at row 23, so a
// first blue row of 24 means white throughout. The last case hits the final fetch of the paper,
// and only row 191 changes.
INSTANTIATE_TEST_SUITE_P(Cells, UlaAttrReplay,
                         testing::Values(AttrCase{"before the frame's paper", 0, 0x5845, 2, 5, 16},
                                         AttrCase{"at the fetch of row 18", 64 + 228 * 82 + 20, 0x5845, 2, 5, 18},
                                         AttrCase{"a T-state after that fetch", 64 + 228 * 82 + 21, 0x5845, 2, 5, 19},
                                         AttrCase{"after the cell's last fetch", 64 + 228 * 87 + 21, 0x5845, 2, 5, 24},
                                         AttrCase{"mid-frame, to a cell already drawn", 228 * 164, 0x5800, 0, 0, 8},
                                         AttrCase{"last cell at its last fetch", 64 + 228 * 255 + 124, 0x5AFF, 23, 31,
                                                  191}));

TEST(UlaAttrStart, WithoutStartCopyTheScreenAttributesApply) {
    ClassicFrame f;
    f.fill_attrs(0x38);
    f.screen[0x1800] = 0x08;
    f.render();
    EXPECT_EQ(f.paper(0, 0), kBlue);
    EXPECT_EQ(f.paper(8, 0), kWhite);
}

TEST(UlaPicture, PaperPixelsLandAtPaperOrigin) {
    ClassicFrame f;
    f.border = {{0, 2}};
    // With ink and paper this different and a red border, a pixel that lands one place off shows
    // up as a wrong colour, at the paper's edges too.
    f.fill_attrs(0x47);       // bright white ink on black
    f.screen[0] = 0x80;       // pixel (0, 0)
    f.screen[0x20] = 0x80;    // pixel (0, 8): row bits 3-5 step by 32
    f.screen[0x90C] = 0x08;   // pixel (100, 65): third 1, character row 0, line 1
    f.screen[0x17FF] = 0x01;  // pixel (255, 191)
    f.render();
    struct Point {
        uint64_t x, y;
        Rgb rgb;
    };
    // Set pixels are checked along with neighbours, so both a shifted and a smeared pixel fail.
    // The paper ends at x 303 and y 247, where the next pixel right or down is already border.
    const std::vector<Point> points = {
        {48, 56, kBrightWhite},   {49, 56, kBlack},       {47, 56, kRed},
        {48, 55, kRed},           {48, 64, kBrightWhite}, {48, 57, kBlack},
        {148, 121, kBrightWhite}, {147, 121, kBlack},     {149, 121, kBlack},
        {303, 247, kBrightWhite}, {302, 247, kBlack},     {304, 247, kRed},
        {303, 248, kRed},         {0, 0, kRed},           {351, 295, kRed},
    };
    for (const Point& p : points) EXPECT_EQ(f.at(p.x, p.y), p.rgb) << "(" << p.x << ", " << p.y << ")";
}

struct FlashCase {
    uint32_t frame;
    bool inverted;
};
class UlaFlash : public testing::TestWithParam<FlashCase> {};

TEST_P(UlaFlash, Bit4OfFrameCounterSwapsInkAndPaper) {
    ClassicFrame f;
    // The left four pixels show ink and the right four paper, so a swap must be seen in both
    // halves and a colour lost on one side cannot pass.
    f.screen[0] = 0xF0;
    f.screen[0x1800] = 0x80 | 1 << 3 | 2;  // flashing red ink on blue paper
    f.frame_counter = GetParam().frame;
    f.render();
    EXPECT_EQ(f.paper(0, 0), GetParam().inverted ? kBlue : kRed);
    EXPECT_EQ(f.paper(4, 0), GetParam().inverted ? kRed : kBlue);
}

// Bit 4 gives 16 frames normal and then 16 inverted. 15 and 16 lie on either side of the first
// swap and 31 and 32 of the second; 48 is 32 + 16, so it is inverted again.
INSTANTIATE_TEST_SUITE_P(Frames, UlaFlash,
                         testing::Values(FlashCase{0, false}, FlashCase{15, false}, FlashCase{16, true},
                                         FlashCase{31, true}, FlashCase{32, false}, FlashCase{48, true}));

TEST(UlaPlusColours, ZeroPaletteDrawsEverythingBlack) {
    ClassicFrame f;
    std::fill(f.screen.begin(), f.screen.begin() + 0x1800, 0x5A);
    f.fill_attrs(0xFF);
    // The second event falls in mid-frame, so both border colours have to go through the palette.
    f.border = {{0, 7}, {30000, 5}};
    const std::vector<uint8_t> palette(64, 0);
    const UlaPlusBlock block{true, palette.data()};
    f.ulaplus = &block;
    f.render();
    // The buffer began as 0xAA, so this also proves that each byte of the picture was written.
    EXPECT_TRUE(std::all_of(f.out.begin(), f.out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(UlaPlusColours, GroupSelectsSixteenEntriesAndNeverFlashes) {
    ClassicFrame f;
    f.screen[0] = 0xF0;
    // 0xAB is 10 101 011 in binary. With ULAplus the top two bits choose the group, so bit 7 no
    // longer means flash. Frame counter 16 would swap the colours of a flashing classic cell,
    // which makes it the value to test with.
    f.screen[0x1800] = 0xAB;  // group 2, paper 5, ink 3
    f.border = {{0, 4}};
    f.frame_counter = 16;
    std::vector<uint8_t> palette(64, 0);
    // A group holds eight inks followed by eight papers. The cell's ink is entry 35 and its paper
    // entry 45; the border uses entry 12.
    palette[2 * 16 + 3] = 0xE0;      // green
    palette[2 * 16 + 8 + 5] = 0x1F;  // red and blue
    palette[8 + 4] = 0x02;           // border: group 0 paper 4
    const UlaPlusBlock block{true, palette.data()};
    f.ulaplus = &block;
    f.render();
    EXPECT_EQ(f.paper(0, 0), (Rgb{0, 255, 0}));
    EXPECT_EQ(f.paper(4, 0), (Rgb{255, 0, 255}));
    EXPECT_EQ(f.at(0, 0), (Rgb{0, 0, 182}));
}

TEST(UlaPlusColours, DisabledBlockLeavesClassicColours) {
    ClassicFrame f;
    f.fill_attrs(0x38);
    f.border = {{0, 2}};
    const std::vector<uint8_t> palette(64, 0);
    // The palette is still supplied, and it is all black, so white paper and a red border show
    // that the flag alone decides.
    const UlaPlusBlock block{false, palette.data()};
    f.ulaplus = &block;
    f.render();
    EXPECT_EQ(f.paper(0, 0), kWhite);
    EXPECT_EQ(f.at(0, 0), kRed);
}

// None of 10, 20 and 30 is a level that a three-bit component can give, so this colour cannot be
// mistaken for a palette entry.
constexpr Rgb kFallback{10, 20, 30};

// Palette entry i holds 9-bit colour i, so an index shows as kNextRgb[index].
NextUlaContext next_context() {
    NextUlaContext n{};
    for (int i = 0; i < 256; ++i) n.palette[i] = static_cast<uint16_t>(i);
    // The order is first x, last x, first row, last row, with both ends included, so this shows
    // the whole paper.
    n.clip = {0, 255, 0, 191};
    // This is compared with a palette colour shifted right by one. The entries above reach at most
    // 255 >> 1 = 127, so nothing is transparent until a test changes an entry.
    n.transparent = 0xE3;
    n.fallback = kFallback;
    n.ink_mask = 7;
    n.visible = true;
    return n;
}

// Inputs for one Next picture of 640 x 256 pixels. Each ULA pixel is two output pixels wide, so
// the paper takes 512 columns from x 64 and 192 lines from y 32. The mask has one byte for each
// ULA pixel, not for each output pixel, and leaves the border out.
struct NextFrame {
    std::vector<uint8_t> out = std::vector<uint8_t>(640 * 256 * 3, kUntouched);
    std::vector<uint8_t> mask = std::vector<uint8_t>(256 * 192, kUntouched);
    std::vector<uint8_t> screen = std::vector<uint8_t>(0x4000, 0);
    NextUlaContext ctx = next_context();
    uint8_t border = 0;
    uint32_t frame_counter = 0;

    // Blank bitmap with paper 7 is palette entry 16 + 7 = 23, the value tests expect where they
    // change nothing.
    NextFrame() { std::fill(screen.begin() + 0x1800, screen.begin() + 0x1B00, 0x38); }
    // first and end are output lines, with end excluded. out and mask are passed from their
    // beginnings even for a band, because the line numbers are positions in the whole picture.
    void render(uint32_t first = 0, uint32_t end = 256) {
        const std::vector<BorderEvent> events{{0, border}};
        render_ula_frame(out, kNextGeometry, screen, events, {}, 228, 64, frame_counter, nullptr, nullptr, &ctx,
                         mask.data(), first, end);
    }
    // Both output pixels of ULA pixel (x, r); a mismatch between them is a failure of its own.
    Rgb ula(uint32_t x, uint32_t r) const {
        const Rgb left = pixel(out, kNextGeometry, 64 + 2 * x, 32 + r);
        EXPECT_EQ(left, pixel(out, kNextGeometry, 65 + 2 * x, 32 + r)) << "pixel pair of " << x << ", " << r;
        return left;
    }
    uint8_t mask_at(uint32_t x, uint32_t r) const { return mask[r * 256 + x]; }
};

TEST(NextUla, TransparentEntryGivesFallbackAndMask) {
    NextFrame f;
    // The shift binds before the or, so the entry is 0x1C7. Shifted right by one it is 0xE3 and
    // matches although its lowest bit is set.
    f.ctx.palette[23] = 0xE3 << 1 | 1;  // paper 7; bit 0 is not compared
    f.screen[1] = 0xFF;                 // cell 1 shows ink 0
    f.render();
    EXPECT_EQ(f.ula(0, 0), kFallback);
    EXPECT_EQ(f.mask_at(0, 0), 1);
    EXPECT_EQ(f.ula(8, 0), kNextRgb[0]);
    EXPECT_EQ(f.mask_at(8, 0), 0);
}

TEST(NextUla, HiddenUlaIsAllFallbackAndMasked) {
    NextFrame f;
    std::fill(f.screen.begin(), f.screen.begin() + 0x1800, 0x5A);
    f.ctx.visible = false;
    f.render();
    for (uint32_t r = 0; r < 192; ++r) {
        for (uint32_t x = 0; x < 256; ++x) {
            // ASSERT leaves at the first bad pixel, where EXPECT could report all 49152.
            ASSERT_EQ(f.ula(x, r), kFallback) << x << ", " << r;
            ASSERT_EQ(f.mask_at(x, r), 1) << x << ", " << r;
        }
    }
    EXPECT_EQ(pixel(f.out, kNextGeometry, 0, 0), kFallback);
}

struct NextBorderCase {
    const char* what;
    bool ulanext, ulaplus, visible, transparent;
    Rgb rgb;
};
class NextUlaBorder : public testing::TestWithParam<NextBorderCase> {};

// Border colour 3 uses a different part of the palette in each mode: 16 + 3 = 19 in standard, 128
// + 3 = 131 in ULAnext and 0xC0 + 8 + 3 = 0xCB in ULAplus. Transparency and hiding come after that
// choice and give the fallback colour.
TEST_P(NextUlaBorder, BorderTakesItsModesPaletteEntry) {
    const NextBorderCase& c = GetParam();
    NextFrame f;
    f.border = 3;
    f.ctx.ulanext = c.ulanext;
    f.ctx.ulaplus = c.ulaplus;
    f.ctx.visible = c.visible;
    if (c.transparent) f.ctx.palette[19] = 0xE3 << 1;
    f.render();
    EXPECT_EQ(pixel(f.out, kNextGeometry, 0, 0), c.rgb) << c.what;
    EXPECT_EQ(pixel(f.out, kNextGeometry, 639, 100), c.rgb) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Modes, NextUlaBorder,
                         testing::Values(NextBorderCase{"standard", false, false, true, false, kNextRgb[19]},
                                         NextBorderCase{"ulanext", true, false, true, false, kNextRgb[131]},
                                         NextBorderCase{"ula+", false, true, true, false, kNextRgb[0xCB]},
                                         NextBorderCase{"transparent", false, false, true, true, kFallback},
                                         NextBorderCase{"hidden", false, false, false, false, kFallback}));

// Bitmap 0xF0 in cell 0 of row 0: pixel 0 shows the ink entry, pixel 4 the paper entry (-1: transparent).
struct NextColourCase {
    const char* what;
    bool ulanext, ulaplus;
    uint8_t ink_mask, attr;
    uint32_t frame;
    int ink, paper;
};
class NextUlaColours : public testing::TestWithParam<NextColourCase> {};

TEST_P(NextUlaColours, AttributeSelectsPaletteEntries) {
    const NextColourCase& c = GetParam();
    NextFrame f;
    f.ctx.ulanext = c.ulanext;
    f.ctx.ulaplus = c.ulaplus;
    f.ctx.ink_mask = c.ink_mask;
    f.frame_counter = c.frame;
    f.screen[0] = 0xF0;
    f.screen[0x1800] = c.attr;
    f.render();
    // A negative index takes the first branch of each conditional, so kNextRgb is not read with
    // -1.
    for (auto [x, index] : {std::pair{0u, c.ink}, std::pair{4u, c.paper}}) {
        EXPECT_EQ(f.ula(x, 0), index < 0 ? kFallback : kNextRgb[index]) << c.what << ", pixel " << x;
        EXPECT_EQ(f.mask_at(x, 0), index < 0 ? 1 : 0) << c.what << ", pixel " << x;
    }
}

// Standard 0x4A is bright, paper 1, ink 2: ink entry 8 + 2 = 10 and paper entry 16 + 8 + 1 = 25.
// ULAplus 0xAB adds 0xC0 to the group's entries 35 and 45. In ULAnext the ink is attr & mask and
// the paper is 128 plus the bits above the mask: 0xB8 with mask 15 gives 8 and 128 + 11 = 139.
// Masks 0, 6 and 255 leave the paper transparent; 6 shows that the ones must start at bit 0.
INSTANTIATE_TEST_SUITE_P(Modes, NextUlaColours,
                         testing::Values(NextColourCase{"standard bright", false, false, 7, 0x4A, 0, 10, 25},
                                         NextColourCase{"standard flash", false, false, 7, 0xCA, 16, 25, 10},
                                         NextColourCase{"ula+ group 2, no flash", false, true, 7, 0xAB, 16, 0xE3, 0xED},
                                         NextColourCase{"ulanext mask 7", true, false, 7, 0x38, 0, 0, 135},
                                         NextColourCase{"ulanext mask 15, no flash", true, false, 15, 0xB8, 16, 8, 139},
                                         NextColourCase{"ulanext mask 1", true, false, 1, 0xFF, 0, 1, 255},
                                         NextColourCase{"ulanext mask 127", true, false, 127, 0xC1, 0, 0x41, 129},
                                         NextColourCase{"ulanext mask 255", true, false, 255, 0x38, 0, 0x38, -1},
                                         NextColourCase{"ulanext mask 6", true, false, 6, 0x3E, 0, 6, -1},
                                         NextColourCase{"ulanext mask 0", true, false, 0, 0x38, 0, 0, -1}));

TEST(NextUla, UlaNextMask255LeavesNoPaperPixel) {
    NextFrame f;
    f.ctx.ulanext = true;
    f.ctx.ink_mask = 255;
    f.screen[0] = 0x80;
    f.render();
    for (uint32_t r = 0; r < 192; ++r) {
        for (uint32_t x = 0; x < 256; ++x) ASSERT_EQ(f.mask_at(x, r), x == 0 && r == 0 ? 0 : 1) << x << ", " << r;
    }
}

// Column 0 bitmap 0xFF with ink 0; column 1 bitmap 0x0F, ink 1 and paper 2 (entry 18); the rest paper 7 (23).
// Pixel row 7 is 0xFF in column 0 and pixel row 8 is 0xFF in column 0 of character row 1 (ink 1).
struct ScrollCase {
    uint8_t scroll_x, scroll_y;
    uint32_t x, r;
    int index;
};
class NextUlaScroll : public testing::TestWithParam<ScrollCase> {};

TEST_P(NextUlaScroll, ScrollMovesThePictureWithWrap) {
    const ScrollCase& c = GetParam();
    NextFrame f;
    f.screen[0] = 0xFF;
    f.screen[1] = 0x0F;
    f.screen[0x1801] = 0x11;
    // Rows 7 and 8 are neighbours on screen but lie at offsets 0x700 and 0x20, so a vertical
    // scroll has to be applied to the row before the address is formed.
    f.screen[row_offset(7)] = 0xFF;
    f.screen[row_offset(8)] = 0xFF;
    f.screen[0x1800 + 32] = 0x11;
    f.ctx.scroll_x = c.scroll_x;
    f.ctx.scroll_y = c.scroll_y;
    f.render();
    EXPECT_EQ(f.ula(c.x, c.r), kNextRgb[c.index])
        << "scroll " << int{c.scroll_x} << ", " << int{c.scroll_y} << " at " << c.x << ", " << c.r;
}

// With scroll_x 8, x 4 reads source pixel 12, an ink pixel of column 1, and x 248 wraps to source
// pixel 0. A scroll of 4 or 255 is no multiple of 8, so cells straddle the byte grid. With
// scroll_y 8, row 191 reads 199 - 192 = 7; wrapping at 256 instead would leave the bitmap.
INSTANTIATE_TEST_SUITE_P(Offsets, NextUlaScroll,
                         testing::Values(ScrollCase{0, 0, 0, 0, 0}, ScrollCase{0, 0, 8, 0, 18},
                                         ScrollCase{8, 0, 0, 0, 18}, ScrollCase{8, 0, 4, 0, 1},
                                         ScrollCase{8, 0, 248, 0, 0}, ScrollCase{8, 0, 240, 0, 23},
                                         ScrollCase{4, 0, 0, 0, 0}, ScrollCase{4, 0, 4, 0, 18},
                                         ScrollCase{4, 0, 8, 0, 1}, ScrollCase{4, 0, 252, 0, 0},
                                         ScrollCase{255, 0, 0, 0, 23}, ScrollCase{255, 0, 1, 0, 0},
                                         ScrollCase{0, 8, 0, 0, 1}, ScrollCase{0, 8, 0, 1, 18},
                                         ScrollCase{0, 8, 0, 191, 0}, ScrollCase{0, 8, 0, 190, 23}));

TEST(NextUla, ClipWindowShowsOnlyItsPixels) {
    NextFrame f;
    f.ctx.clip = {8, 15, 2, 3};
    f.render();
    struct Point {
        uint32_t x, r;
        bool inside;
    };
    // Both corners of the window are inside, and a step beyond an edge must give the fallback
    // colour and mask 1.
    for (const Point& p : std::vector<Point>{
             {8, 2, true}, {15, 3, true}, {7, 2, false}, {16, 2, false}, {8, 1, false}, {8, 4, false}, {0, 0, false}}) {
        EXPECT_EQ(f.ula(p.x, p.r), p.inside ? kNextRgb[23] : kFallback) << p.x << ", " << p.r;
        EXPECT_EQ(f.mask_at(p.x, p.r), p.inside ? 0 : 1) << p.x << ", " << p.r;
    }
}

TEST(NextUla, BandDrawsOnlyItsLines) {
    NextFrame f;
    f.border = 2;
    f.render(30, 34);  // two border lines, then paper rows 0 and 1
    const size_t line = 640 * 3;
    const auto untouched = [](auto first, auto last) {
        return std::all_of(first, last, [](uint8_t b) { return b == kUntouched; });
    };
    EXPECT_TRUE(untouched(f.out.begin(), f.out.begin() + 30 * line));
    EXPECT_TRUE(untouched(f.out.begin() + 34 * line, f.out.end()));
    EXPECT_EQ(pixel(f.out, kNextGeometry, 0, 30), kNextRgb[18]);
    EXPECT_EQ(f.ula(0, 1), kNextRgb[23]);
    EXPECT_EQ(f.mask_at(255, 1), 0);
    EXPECT_TRUE(untouched(f.mask.begin() + 2 * 256, f.mask.end()));
}

struct TimexCase {
    const char* what;
    uint8_t mode;
    uint32_t x, r;
    int index;
};
// Mode 1 takes bitmap and attributes from 0x2000 and 0x3800. Mode 2 keeps the first bitmap but
// reads an attribute for each pixel row from 0x2000, laid out like a bitmap, so rows 0 and 1 of
// one cell differ in ink. In the second screen's paper case the attribute at 0x3800 is 0, hence
// entry 16.
class NextUlaTimex : public testing::TestWithParam<TimexCase> {};

// First screen: rows 0 and 1 bitmap 0x80 in column 0, attributes 0x38. At 0x2000 and 0x2100 the hi-colour
// attributes 0x11 and 0x12 (also the second screen's bitmap); second screen column 1: bitmap 0x40, attribute 0x13.
TEST_P(NextUlaTimex, ModeChoosesScreenAndAttributes) {
    const TimexCase& c = GetParam();
    NextFrame f;
    f.screen[0] = 0x80;
    f.screen[0x100] = 0x80;
    f.screen[0x2000] = 0x11;
    f.screen[0x2100] = 0x12;
    f.screen[0x2001] = 0x40;
    f.screen[0x3801] = 0x13;
    f.ctx.timex_mode = c.mode;
    f.render();
    EXPECT_EQ(f.ula(c.x, c.r), kNextRgb[c.index]) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NextUlaTimex,
    testing::Values(TimexCase{"standard", 0, 0, 0, 0}, TimexCase{"second screen bitmap", 1, 9, 0, 3},
                    TimexCase{"second screen paper", 1, 0, 0, 16}, TimexCase{"hi-colour row 0", 2, 0, 0, 1},
                    TimexCase{"hi-colour row 1", 2, 0, 1, 2}, TimexCase{"hi-colour paper", 2, 1, 1, 18}));

// Hi-res colour 2: ink entry 10, paper entry 29. Each 16 output pixels take 8 from each screen's byte.
TEST(NextUla, TimexHiResInterleavesTheTwoScreens) {
    NextFrame f;
    f.screen[0] = 0x80;
    f.screen[0x2000] = 0x01;
    f.screen[1] = 0x40;
    f.ctx.timex_mode = 6;
    f.ctx.hires_colour = 2;
    f.ctx.scroll_x = 8;  // hi-res ignores it
    f.render();
    struct Point {
        uint64_t p;
        int index;
    };
    // Output pixels are read singly because ula() demands equal pairs, which hi-res does not have.
    // Pixel 15 is the last bit of the byte at 0x2000, and pixel 17 is the second bit of the first
    // screen's column 1.
    for (const Point& pt : std::vector<Point>{{0, 10}, {1, 29}, {8, 29}, {15, 10}, {16, 29}, {17, 10}, {511, 29}})
        EXPECT_EQ(pixel(f.out, kNextGeometry, 64 + pt.p, 32), kNextRgb[pt.index]) << "pixel " << pt.p;
    EXPECT_EQ(f.mask_at(0, 0), 0);
}

struct BreachCase {
    const char* what;
    size_t out_bytes, screen_bytes;
    bool border_event;
    uint16_t write_addr;  // 0: no write
    bool next_without_mask;
    const char* message;
};
class UlaRenderBounds : public testing::TestWithParam<BreachCase> {};

// EXPECT_EXIT makes the call in a child process, so the exit does not end the test run. The child
// must leave with code 1 and its error output must match the message.
TEST_P(UlaRenderBounds, StopsTheProgram) {
    const BreachCase& c = GetParam();
    std::vector<uint8_t> out(c.out_bytes), screen(c.screen_bytes);
    std::vector<BorderEvent> events;
    if (c.border_event) events.push_back({0, 0});
    std::vector<uint64_t> writes;
    if (c.write_addr) writes.push_back(AttrWrite{100, c.write_addr, 0}.pack());
    const NextUlaContext ctx = next_context();
    const UlaFrameGeometry& g = c.next_without_mask ? kNextGeometry : kClassicGeometry;
    EXPECT_EXIT(render_ula_frame(out, g, screen, events, writes, 224, 60, 0, nullptr, nullptr,
                                 c.next_without_mask ? &ctx : nullptr, nullptr, 0, static_cast<uint32_t>(g.height)),
                testing::ExitedWithCode(1), c.message)
        << c.what;
}

constexpr size_t kClassicOut = 352 * 296 * 3;
// Each case breaks one condition and keeps the others valid, so the message shows which check
// fired. 0x57FF and 0x5B00 lie just outside the attribute area, 0x5800 to 0x5AFF.
INSTANTIATE_TEST_SUITE_P(
    Bounds, UlaRenderBounds,
    testing::Values(BreachCase{"short picture", kClassicOut - 1, 0x4000, true, 0, false, "picture"},
                    BreachCase{"short screen", kClassicOut, 0x3FFF, true, 0, false, "16 KiB"},
                    BreachCase{"no border event", kClassicOut, 0x4000, false, 0, false, "border"},
                    BreachCase{"write below attributes", kClassicOut, 0x4000, true, 0x57FF, false, "0x57ff"},
                    BreachCase{"write above attributes", kClassicOut, 0x4000, true, 0x5B00, false, "0x5b00"},
                    BreachCase{"next without mask", 640 * 256 * 3, 0x4000, true, 0, true, "mask"}));

// Frame after frame of a changing screen: pixels and attributes poked, the border changed mid-frame, attributes
// written while the beam runs, the flash phase turning, ULAplus switched on; each picture drawn line by line
// from the cache must equal one drawn whole.
TEST(RenderClassicFrame, RedrawsExactlyWhatAWholeDrawWould) {
    std::vector<uint8_t> screen(0x4000, 0);
    std::array<uint8_t, 64> palette{};
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<uint8_t>(i * 37);
    UlaLineCache cache;
    // cached and cache live through all the frames, because a line that is not redrawn has to keep
    // its earlier pixels. whole is drawn over completely each time.
    std::vector<uint8_t> cached(352 * 296 * 3, 0), whole(352 * 296 * 3, 0);
    uint32_t seed = 12345;
    // The fixed seed makes each run the same. The comma yields seed >> 8, which drops the low
    // bits, the least random ones in a generator of this kind.
    auto rng = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (uint32_t frame = 0; frame < 120; ++frame) {
        if (frame % 3 == 0) screen[rng() % 6144] = static_cast<uint8_t>(rng());
        // Setting bit 7 makes the cell flash, so its lines have to change later with no write to
        // the screen.
        if (frame % 7 == 0) screen[0x1800 + rng() % 768] = static_cast<uint8_t>(rng() | 0x80);
        std::vector<BorderEvent> border{{0, static_cast<uint8_t>(frame / 10 % 8)}};
        if (frame % 5 == 0) border.push_back({rng() % 69000, static_cast<uint8_t>(rng() % 8)});
        std::vector<uint64_t> writes;  // in time order, before, in and after the paper
        if (frame % 4 == 0) {
            // Steps of at least 3000 keep the times rising. The paper is fetched from 60 + 224 *
            // 64 = 14396 on, so a first write, at 2000 to 10999, comes before it.
            for (uint32_t ts = 2000 + rng() % 9000; ts < 69000; ts += 3000 + rng() % 9000)
                writes.push_back(
                    AttrWrite{ts, static_cast<uint16_t>(0x5800 + rng() % 768), static_cast<uint8_t>(rng())}.pack());
        }
        std::vector<uint8_t> start(screen.begin() + 0x1800, screen.begin() + 0x1B00);
        const UlaPlusBlock plus{frame >= 90, palette.data()};
        // ULAplus is already on at this frame, so a changed palette byte alone must make the
        // affected lines redraw.
        if (frame == 100) palette[3] ^= 0xFF;
        // Doubling the frame number turns flash bit 4 every 8 frames, so 120 frames see many
        // swaps.
        render_classic_frame(cache, cached, kClassicGeometry, screen, border, writes, 224, 60, frame * 2, start.data(),
                             &plus);
        render_ula_frame(whole, kClassicGeometry, screen, border, writes, 224, 60, frame * 2, start.data(), &plus,
                         nullptr, nullptr, 0, 296);
        ASSERT_EQ(cached, whole) << "frame " << frame;
        // The writes reach the screen only after both draws, so the next frame's start copy
        // contains them.
        for (uint64_t w : writes) {
            const AttrWrite a = AttrWrite::unpack(w);
            screen[a.addr - 0x4000] = a.value;
        }
    }
}

}  // namespace
