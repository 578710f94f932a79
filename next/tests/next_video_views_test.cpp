// The debugger's views of the Next's picture hardware: layer switches, the overlay, sprite and copper reports,
// the raw sprite dumps and pattern sheet, and the screenshots that compose the frame again.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "next/next_machine.h"

namespace {

constexpr unsigned kWidth = 640, kHeight = 256;

std::array<uint8_t, 3> pixel(const RgbImage& image, unsigned x, unsigned y) {
    const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

std::array<uint8_t, 3> frame_pixel(const Machine& m, unsigned x, unsigned y) {
    const uint8_t* p = m.framebuffer().data() + (size_t{y} * kWidth + x) * 3;
    return {p[0], p[1], p[2]};
}

std::vector<uint8_t> frame_of(const Machine& m) { return {m.framebuffer().begin(), m.framebuffer().end()}; }

// Five attribute bytes straight into slot n.
void put_sprite(NextHardware& hw, unsigned n, std::array<uint8_t, 5> b) {
    for (unsigned k = 0; k < 5; ++k) hw.bus.sprites.attr[n * 8 + k] = b[k];
}

void put_copper_word(NextHardware& hw, unsigned a, uint8_t b0, uint8_t b1) {
    hw.bus.copper.ram[2 * a] = b0;
    hw.bus.copper.ram[2 * a + 1] = b1;
}

// Entry `index` of the palette `write_sel` selects (NextReg 0x43 bits 6-4) set to an 8-bit RRRGGGBB colour.
void set_palette(NextHardware& hw, uint8_t write_sel, uint8_t index, uint8_t rrrgggbb) {
    hw.nextreg_write(0x43, static_cast<uint8_t>(write_sel << 4));
    hw.nextreg_write(0x40, index);
    hw.nextreg_write(0x41, rrrgggbb);
}

constexpr const char* kAllOn = "ula=on  lores=on  tilemap=on  layer2=on  sprites=on ";

struct VisibilityCase {
    std::optional<std::string> name;
    uint8_t mode;
    const char* report;
};

class LayerVisibility : public testing::TestWithParam<VisibilityCase> {};

TEST_P(LayerVisibility, SetsTheNamedSwitchAndReportsAllFive) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const VisibilityCase& c = GetParam();
    EXPECT_EQ(m->set_layer_visibility(c.name, c.mode), c.report);
    // Asked again without a name: the switches as the call left them (an unknown name changes none).
    const std::string report = c.report;
    EXPECT_EQ(m->set_layer_visibility(std::nullopt, 0), report.starts_with("ula=") ? report : kAllOn);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LayerVisibility,
    testing::Values(VisibilityCase{std::nullopt, 0, kAllOn},
                    VisibilityCase{"ula", 0, "ula=off lores=on  tilemap=on  layer2=on  sprites=on "},
                    VisibilityCase{"lores", 0, "ula=on  lores=off tilemap=on  layer2=on  sprites=on "},
                    VisibilityCase{"tilemap", 0, "ula=on  lores=on  tilemap=off layer2=on  sprites=on "},
                    VisibilityCase{"tm", 2, "ula=on  lores=on  tilemap=off layer2=on  sprites=on "},
                    VisibilityCase{"layer2", 4, "ula=on  lores=on  tilemap=on  layer2=off sprites=on "},
                    VisibilityCase{"l2", 0, "ula=on  lores=on  tilemap=on  layer2=off sprites=on "},
                    VisibilityCase{"sprites", 0, "ula=on  lores=on  tilemap=on  layer2=on  sprites=off"},
                    VisibilityCase{"spr", 0xFE, "ula=on  lores=on  tilemap=on  layer2=on  sprites=off"},
                    VisibilityCase{"ula", 3, kAllOn},
                    VisibilityCase{"L2", 0, "unknown layer 'L2' (ula|lores|tilemap|layer2|sprites)"},
                    VisibilityCase{"", 0, "unknown layer '' (ula|lores|tilemap|layer2|sprites)"}));

TEST(LayerVisibility, ToggleTwiceRestoresAndUnknownNamesChangeNothing) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    EXPECT_EQ(m->set_layer_visibility("l2", 2), "ula=on  lores=on  tilemap=on  layer2=off sprites=on ");
    EXPECT_FALSE(hw.video.layer_switches.layer2);
    EXPECT_EQ(m->set_layer_visibility("l2", 2), kAllOn);
    EXPECT_TRUE(hw.video.layer_switches.layer2);
    m->set_layer_visibility("spr", 0);
    m->set_layer_visibility("L2", 0);
    m->set_layer_visibility("SPR", 1);
    EXPECT_TRUE(hw.video.layer_switches.layer2);
    EXPECT_FALSE(hw.video.layer_switches.sprites);
}

TEST(OverlaysReport, FreshMachineAndAfterPaging) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    EXPECT_EQ(m->overlays_report(),
              "overlays: bootrom=false config_mode=true(nr04=0) rom_bank=0 altrom=false(8c=00) divmmc=false(con=false "
              "amap=false) l2_rd=false l2_wr=false l2_seg=0 regtl=0 | MMU8k slots[255,255,10,11,4,5,0,1]");
    // Built, the machine keeps no log; a reset starts it.
    hw.nextreg_write(0x4A, 0x12);
    EXPECT_NE(m->overlays_report().find(" regtl=0 |"), std::string::npos);
    m->reset();
    hw.nextreg_write(0x04, 9);
    hw.nextreg_write(0x8C, 0xA0);
    m->write_port(0x123B, 0x85);  // segment 2, reads and writes mapped
    m->write_port(0x00E3, 0x80);  // divMMC conmem
    m->write_port(0x00FF, 0x00);
    m->write_port(0x7FFD, 0x00);
    hw.nextreg_write(0x4A, 0x12);  // a video register
    hw.nextreg_write(0x07, 0x00);  // not one
    m->set_mmu_slot(7, 200);
    hw.bus.memory.rom_bank = 3;
    EXPECT_EQ(m->overlays_report(),
              "overlays: bootrom=false config_mode=true(nr04=9) rom_bank=3 altrom=true(8c=A0) divmmc=true(con=true "
              "amap=false) l2_rd=true l2_wr=true l2_seg=2 regtl=4 | MMU8k slots[255,255,10,11,4,5,0,200]");
}

TEST(OverlaysReport, CountsPort7ffdWritesThePagingLockIgnores) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    m->reset();
    m->write_port(0x7FFD, 0x20);  // bank 0, locked
    m->write_port(0x7FFD, 0x07);
    m->write_port(0x7FFD, 0x03);
    EXPECT_EQ(hw.bus.port_7ffd_bank_lo, 0);
    EXPECT_NE(m->overlays_report().find(" regtl=3 |"), std::string::npos) << m->overlays_report();
}

TEST(SpritesReport, PrintsVisibleChainsAndTheResolvedList) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    EXPECT_EQ(m->sprites_report(), "resolved 0 (plane coords; fb_x = x*2):\n");
    put_sprite(hw, 0, {0x10, 0x20, 0x00, 0x85, 0x7F});  // four-byte anchor: its stale fifth byte does not count
    put_sprite(hw, 1, {0x08, 0xFC, 0x30, 0xC2, 0x40});  // composite relative, dx 8, dy -4
    put_sprite(hw, 2, {0x50, 0x50, 0x00, 0x47, 0x00});  // invisible anchor: a new chain, shown by nobody
    put_sprite(hw, 3, {0x01, 0x01, 0x00, 0xC1, 0x40});  // visible, but its anchor is not
    put_sprite(hw, 4, {0x64, 0x40, 0x01, 0xC3, 0x28});  // unified anchor at x 356, X scale 1
    put_sprite(hw, 5, {0x00, 0x00, 0x00, 0x40, 0x40});  // invisible relative: the chain goes on
    put_sprite(hw, 6, {0x10, 0x00, 0x00, 0xC0, 0x41});  // relative pattern, dx 16 scaled by 2
    EXPECT_EQ(m->sprites_report(),
              "[  0] anc raw 10 20 00 85 7F\n"
              "[  1] rel raw 08 FC 30 C2 40\n"
              "[  4] anc raw 64 40 01 C3 28\n"
              "[  6] rel raw 10 00 00 C0 41\n"
              "resolved 4 (plane coords; fb_x = x*2):\n"
              " #00 x= 16 y= 32 xs=0 ys=0 pat= 10 h4=0 pal= 0 rot=0 xm=0 ym=0 reltype=0\n"
              " #01 x= 24 y= 28 xs=0 ys=0 pat=  4 h4=0 pal= 3 rot=0 xm=0 ym=0 reltype=0\n"
              " #02 x=356 y= 64 xs=1 ys=0 pat=  6 h4=0 pal= 0 rot=0 xm=0 ym=0 reltype=1\n"
              " #03 x=388 y= 64 xs=1 ys=0 pat=  6 h4=0 pal= 0 rot=0 xm=0 ym=0 reltype=0\n");
}

TEST(SpritesReport, RelativesBeforeAnyAnchorAreNotPrinted) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    put_sprite(hw, 0, {0x00, 0x00, 0x00, 0xC0, 0x40});
    put_sprite(hw, 1, {0x05, 0x06, 0xAE, 0xC1, 0x96});  // mirrored, rotated 4-bit anchor with Y scale 3
    EXPECT_EQ(m->sprites_report(),
              "[  1] anc raw 05 06 AE C1 96\n"
              "resolved 1 (plane coords; fb_x = x*2):\n"
              " #00 x=  5 y=  6 xs=2 ys=3 pat=  2 h4=1 pal=10 rot=1 xm=1 ym=1 reltype=0\n");
}

struct CopperHeaderCase {
    uint8_t mode;
    uint16_t exec_addr, write_addr;
    bool dout_pending;
    const char* header;
};

class CopperReportHeader : public testing::TestWithParam<CopperHeaderCase> {};

TEST_P(CopperReportHeader, NamesTheModeAndAddresses) {
    auto m = std::make_unique<SpectrumNextMachine>();
    Copper& c = m->hardware().bus.copper;
    const CopperHeaderCase& p = GetParam();
    c.mode = p.mode;
    c.exec_addr = p.exec_addr;
    c.write_addr = p.write_addr;
    c.dout_pending = p.dout_pending;
    EXPECT_EQ(m->copper_report(), std::string(p.header) + "\nlist: WAITs=0 MOVEs=0 NOPs=1024 (of 1024 words)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CopperReportHeader,
    testing::Values(
        CopperHeaderCase{0, 0, 0, false, "copper: mode=0 (stop) exec_addr=0 write_addr=0 dout_pending=false"},
        CopperHeaderCase{1, 7, 300, true, "copper: mode=1 (run-from-0) exec_addr=7 write_addr=300 dout_pending=true"},
        CopperHeaderCase{2, 1023, 2047, false,
                         "copper: mode=2 (run-continue) exec_addr=1023 write_addr=2047 dout_pending=false"},
        CopperHeaderCase{3, 12, 5, false,
                         "copper: mode=3 (restart-each-frame) exec_addr=12 write_addr=5 dout_pending=false"}));

TEST(CopperReport, OneMoveThenNopsListsTheMoveAlone) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x61, 0x00);
    hw.nextreg_write(0x62, 0x00);
    hw.nextreg_write(0x60, 0x4A);
    hw.nextreg_write(0x60, 0x1C);
    EXPECT_EQ(m->copper_report(),
              "copper: mode=0 (stop) exec_addr=0 write_addr=2 dout_pending=false\n"
              "list: WAITs=0 MOVEs=1 NOPs=1023 (of 1024 words)\n"
              "  0000: MOVE $4A,$1C\n");
}

TEST(CopperReport, NopRunsBeforeAWaitAndAMoveAreCounted) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    put_copper_word(hw, 3, 0x8B, 0x2C);  // WAIT line 300, hcol 5
    put_copper_word(hw, 4, 0x15, 0x01);
    put_copper_word(hw, 6, 0x80, 0x00);  // WAIT line 0, h 0
    put_copper_word(hw, 1023, 0xFF, 0xFF);
    EXPECT_EQ(m->copper_report(),
              "copper: mode=0 (stop) exec_addr=0 write_addr=0 dout_pending=false\n"
              "list: WAITs=3 MOVEs=1 NOPs=1020 (of 1024 words)\n"
              "        (NOP x3)\n"
              "  0003: WAIT line=300 hcol=5 (hc>=52)\n"
              "  0004: MOVE $15,$01\n"
              "        (NOP x1)\n"
              "  0006: WAIT line=0 hcol=0 (hc>=12)\n"
              "        (NOP x1016)\n"
              "  1023: WAIT line=511 hcol=63 (hc>=516)\n");
}

TEST(CopperReport, LongListingStopsAfter160Entries) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    for (unsigned a = 0; a < 400; a += 2) put_copper_word(hw, a, 0x40, static_cast<uint8_t>(a));
    const std::string report = m->copper_report();
    // 200 MOVEs with 199 single NOPs between them: 399 entries, the last 239 left out.
    EXPECT_NE(report.find("list: WAITs=0 MOVEs=200 NOPs=824 (of 1024 words)\n"), std::string::npos);
    EXPECT_NE(report.find("  0158: MOVE $40,$9E\n        (NOP x1)\n  \u2026 +239 more instructions\n"),
              std::string::npos);
    EXPECT_TRUE(report.ends_with("  \u2026 +239 more instructions\n"));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2 + 160 + 1);
}

TEST(SpriteDumps, AttributesAndPatternsStopAtTheLastSlot) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    for (unsigned k = 0; k < 8; ++k) {
        hw.bus.sprites.attr[126 * 8 + k] = static_cast<uint8_t>(0x10 + k);
        hw.bus.sprites.attr[127 * 8 + k] = static_cast<uint8_t>(0x20 + k);
        hw.bus.sprites.attr[k] = 0x77;  // sprite 0 must not appear as the sprite after 127
    }
    const std::vector<uint8_t> attrs = m->sprite_attributes(126, 4);
    std::vector<uint8_t> want = {0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21, 0x22, 0x23, 0x24};
    want.resize(20, 0);
    EXPECT_EQ(attrs, want);

    for (unsigned i = 0; i < 256; ++i) {
        hw.bus.sprites.pattern[63 * 256 + i] = static_cast<uint8_t>(i ^ 0x5A);
        hw.bus.sprites.pattern[i] = 0x33;
    }
    const std::vector<uint8_t> patterns = m->sprite_patterns(63, 2);
    ASSERT_EQ(patterns.size(), 512u);
    for (unsigned i = 0; i < 256; ++i) {
        ASSERT_EQ(patterns[i], i ^ 0x5A) << i;
        ASSERT_EQ(patterns[256 + i], 0) << i;
    }
    EXPECT_EQ(m->sprite_patterns(200, 1), std::vector<uint8_t>(256, 0));
    EXPECT_TRUE(m->sprite_attributes(0, 0).empty());
}

TEST(SpriteDumps, PaletteIsTheActiveSpritePaletteLittleEndian) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x43, 0x20);  // write the first sprite palette
    hw.nextreg_write(0x40, 1);
    hw.nextreg_write(0x44, 0xE0);
    hw.nextreg_write(0x44, 0x81);  // priority bit 10 and the low blue bit
    set_palette(hw, 6, 1, 0x1C);   // the second sprite palette
    std::vector<uint8_t> palette = m->sprite_palette();
    ASSERT_EQ(palette.size(), 512u);
    EXPECT_EQ(palette[2] | palette[3] << 8, 0x1C1 | 1 << 10);
    hw.nextreg_write(0x43, 0x08);  // the second one active
    palette = m->sprite_palette();
    EXPECT_EQ(palette[2] | palette[3] << 8, 0x1C << 1);
}

TEST(SpriteDumps, PatternsJsonListsTheSlotsInRange) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    EXPECT_EQ(m->sprite_patterns_json(5, 3), "[]");
    EXPECT_EQ(m->sprite_patterns_json(64, 1000), "[]");
    for (unsigned i = 0; i < 256; ++i) {
        hw.bus.sprites.pattern[i] = static_cast<uint8_t>(i);
        hw.bus.sprites.pattern[62 * 256 + i] = 0x62;
        hw.bus.sprites.pattern[63 * 256 + i] = static_cast<uint8_t>(255 - i);
    }
    const std::string zero = m->sprite_patterns_json(0, 0);
    EXPECT_TRUE(zero.starts_with("[{\"bytes\":[0,1,2,3,")) << zero.substr(0, 40);
    EXPECT_TRUE(zero.ends_with(",254,255],\"slot\":0}]"));
    const nlohmann::json slots = nlohmann::json::parse(m->sprite_patterns_json(62, 1000));
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]["slot"], 62);
    EXPECT_EQ(slots[1]["slot"], 63);
    EXPECT_EQ(slots[0]["bytes"].get<std::vector<uint8_t>>(), std::vector<uint8_t>(256, 0x62));
    EXPECT_EQ(slots[1]["bytes"][0], 255);
    EXPECT_EQ(slots[1]["bytes"][255], 0);
}

TEST(SpritePatternImage, GridOfCellsWithCheckerboardAndBlackStrips) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    set_palette(hw, 2, 7, 0xE0);  // sprite palette entry 7: red
    set_palette(hw, 2, 0, 0x03);  // entry 0: blue, so blank patterns are not black
    std::fill_n(hw.bus.sprites.pattern.begin(), 256, hw.bus.sprites.transparent_index);
    hw.bus.sprites.pattern[9 * 256 + 3 * 16 + 5] = 7;  // pattern 9 (column 1, row 1), pixel row 3, column 5
    const std::optional<RgbImage> image = m->sprite_pattern_image();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 272u);
    ASSERT_EQ(image->height, 272u);
    ASSERT_EQ(image->pixels.size(), 272u * 272 * 3);
    struct Expect {
        unsigned x, y;
        std::array<uint8_t, 3> rgb;
    };
    const std::array<uint8_t, 3> dark{30, 30, 30}, light{55, 55, 55}, black{0, 0, 0}, red{255, 0, 0}, blue{0, 0, 255};
    for (const Expect& e :
         {Expect{0, 0, dark}, Expect{1, 1, dark}, Expect{2, 0, light}, Expect{0, 2, light}, Expect{31, 31, dark},
          Expect{32, 0, black}, Expect{33, 10, black}, Expect{10, 32, black}, Expect{10, 33, black},
          Expect{34, 0, blue}, Expect{34 + 10, 34 + 6, red}, Expect{34 + 11, 34 + 7, red},
          Expect{34 + 12, 34 + 6, blue}, Expect{7 * 34 + 31, 7 * 34 + 31, blue}, Expect{271, 271, black}}) {
        EXPECT_EQ(pixel(*image, e.x, e.y), e.rgb) << e.x << "," << e.y;
    }
}

// A paper cell in the ULA screen of the given 8 KiB page: row 0, columns 0-7 all ink.
void put_ink_cell(NextHardware& hw, unsigned page, uint8_t attr) {
    const uint32_t base = kNextRamBase + page * uint32_t{kNextPageSize};
    hw.bus.memory.ram[base] = 0xFF;
    hw.bus.memory.ram[base + 0x1800] = attr;
}

// Border blue and one red ink cell at the paper's top left, composed by a frame of a JR loop.
std::unique_ptr<SpectrumNextMachine> machine_with_picture() {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    set_palette(hw, 0, 2, 0xE0);   // ULA ink 2: red
    set_palette(hw, 0, 17, 0x03);  // border 1: blue
    put_ink_cell(hw, 10, 0x02);
    m->write_port(0x00FE, 0x01);
    m->write_memory(0x8000, std::vector<uint8_t>{0x18, 0xFE});
    m->set_register(0, 0x8000);
    m->run_frame();
    return m;
}

class ScreenshotWithoutLayers : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ScreenshotWithoutLayers, ShowsOnlyTheFallbackColour) {
    auto m = machine_with_picture();
    m->hardware().nextreg_write(0x4A, 0x1C);  // green
    const RgbImage shot = m->screenshot(GetParam());
    ASSERT_EQ(shot.width, kWidth);
    ASSERT_EQ(shot.height, kHeight);
    ASSERT_EQ(shot.pixels.size(), size_t{kWidth} * kHeight * 3);
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x) {
            ASSERT_EQ(pixel(shot, x, y), (std::array<uint8_t, 3>{0, 255, 0})) << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ScreenshotWithoutLayers,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{"L2", "Sprites", "x"}));

TEST(Screenshot, ComposesTheListedLayersAndLeavesTheLiveFrame) {
    auto m = machine_with_picture();
    const std::array<uint8_t, 3> red{255, 0, 0}, blue{0, 0, 255};
    ASSERT_EQ(frame_pixel(*m, 64, 32), red);
    ASSERT_EQ(frame_pixel(*m, 0, 0), blue);
    const std::vector<uint8_t> live = frame_of(*m);
    m->set_layer_visibility("ula", 0);

    EXPECT_EQ(m->screenshot(std::nullopt).pixels, live);  // the frame as composed
    const RgbImage shot = m->screenshot(std::vector<std::string>{"ula"});
    EXPECT_EQ(shot.pixels, live);  // the ULA on for the shot though switched off
    EXPECT_EQ(m->set_layer_visibility(std::nullopt, 0), "ula=off lores=on  tilemap=on  layer2=on  sprites=on ");
    // Recomposed with the ULA switched off again: the border shows the fallback colour now.
    EXPECT_NE(frame_pixel(*m, 0, 0), blue);
    m->set_layer_visibility("ula", 1);
    (void)m->screenshot(std::vector<std::string>{"tm"});
    EXPECT_EQ(frame_of(*m), live);
    (void)m->bank_screenshot(20);
    EXPECT_EQ(frame_of(*m), live);
}

// The CPU turns the border from blue to red half way down the frame: the live frame shows both, a composed
// screenshot the state at the call on every line.
TEST(Screenshot, ShowsTheStateAtTheCallOnEveryLine) {
    auto m = machine_with_picture();
    set_palette(m->hardware(), 0, 18, 0xE0);  // border 2: red
    // LD C,10; 1: LD B,0; 2: DJNZ 2b; DEC C; JR NZ,1b; LD A,2; OUT (0xFE),A; JR $
    m->write_memory(0x8000, std::vector<uint8_t>{0x0E, 0x0A, 0x06, 0x00, 0x10, 0xFE, 0x0D, 0x20, 0xF9, 0x3E, 0x02, 0xD3,
                                                 0xFE, 0x18, 0xFE});
    m->set_register(0, 0x8000);
    m->run_frame();
    const std::array<uint8_t, 3> red{255, 0, 0}, blue{0, 0, 255};
    ASSERT_EQ(frame_pixel(*m, 0, 40), blue);
    ASSERT_EQ(frame_pixel(*m, 0, 250), red);
    const RgbImage shot = m->screenshot(std::vector<std::string>{"ula", "lores", "tilemap", "layer2", "sprites"});
    EXPECT_EQ(pixel(shot, 0, 40), red);
    EXPECT_EQ(pixel(shot, 0, 250), red);
    EXPECT_EQ(pixel(shot, 64, 32), red);  // the ink cell
}

TEST(BankScreenshot, ReadsTheUlaScreenFromThePage) {
    auto m = machine_with_picture();
    NextHardware& hw = m->hardware();
    set_palette(hw, 0, 4, 0x1C);  // ULA ink 4: green
    put_ink_cell(hw, 20, 0x04);
    const std::vector<uint8_t> live = frame_of(*m);
    const RgbImage shot = m->bank_screenshot(20);
    ASSERT_EQ(shot.pixels.size(), live.size());
    const std::array<uint8_t, 3> green{0, 255, 0}, blue{0, 0, 255};
    EXPECT_EQ(pixel(shot, 64, 32), green);
    EXPECT_EQ(pixel(shot, 79, 32), green);
    EXPECT_NE(pixel(shot, 80, 32), green);
    EXPECT_EQ(pixel(shot, 0, 0), blue);
    EXPECT_FALSE(hw.video.screen_page_override);
    EXPECT_EQ(frame_of(*m), live);
}

}  // namespace
