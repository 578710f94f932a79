// The Next's composed picture on the machine: copper writes showing from the line they are made on, the copper
// modes, the layer priorities and blends, the fallback colour, Layer 2 scroll, wrap and clip, the Radastan
// nibbles, the tilemap's attribute bit 0 and stencil, where sprites land and their lockstep upload, Layer 2's
// shown bank, Timex hi-res under ULANext and the power-on palettes. State is set through the ports and NextRegs;
// pixels are read from the 640x256 frame (paper at column 64, line 32, two pixels a ULA pixel).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "next/next_machine.h"

namespace {

struct Px {
    int r, g, b;
    bool operator==(const Px&) const = default;
    friend void PrintTo(const Px& p, std::ostream* os) { *os << "(" << p.r << ", " << p.g << ", " << p.b << ")"; }
};

// 8-bit RRRGGGBB colours and what they show as.
constexpr uint8_t kRed = 0xE0, kGreen = 0x1C, kBlue = 0x03, kYellow = 0xFC, kCyan = 0x1F, kWhite = 0xFF;
constexpr uint8_t kClear = 0xE3;  // the global transparency colour after reset
constexpr Px kRedPx{255, 0, 0}, kGreenPx{0, 255, 0}, kBluePx{0, 0, 255}, kYellowPx{255, 255, 0};
constexpr Px kCyanPx{0, 255, 255}, kWhitePx{255, 255, 255}, kBlackPx{0, 0, 0};

enum PaletteId : uint8_t { kUla = 0, kLayer2 = 1, kSprites = 2, kTiles = 3 };

// A freshly reset Next, driven through its ports.
struct Next {
    std::unique_ptr<SpectrumNextMachine> m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();

    void nr(uint8_t reg, uint8_t v) {
        hw.out(0x243B, reg);
        hw.out(0x253B, v);
    }
    void colour(PaletteId palette, uint8_t index, uint8_t rrrgggbb) {
        nr(0x43, static_cast<uint8_t>(palette << 4));
        nr(0x40, index);
        nr(0x41, rrrgggbb);
    }
    // The 9-bit write's second byte carries the Layer 2 priority bit in bit 7.
    void priority_colour(uint8_t index, uint8_t rrrgggbb) {
        nr(0x43, kLayer2 << 4);
        nr(0x40, index);
        nr(0x44, rrrgggbb);
        nr(0x44, static_cast<uint8_t>(0x80 | ((rrrgggbb & 3) ? 1 : 0)));
    }
    // Into 8 KiB RAM page `page` at `offset` (may run into the following pages), through MMU slot 7.
    void poke_page(uint8_t page, uint32_t offset, uint8_t v) {
        nr(0x57, static_cast<uint8_t>(page + offset / 0x2000));
        hw.write_mem(static_cast<uint16_t>(0xE000 + offset % 0x2000), v, 0);
    }
    // Layer 2 memory from its first bank (NextReg 0x12 = 8 after reset: page 16).
    void layer2_byte(uint32_t offset, uint8_t v) { poke_page(16, offset, v); }
    void clip(uint8_t reg, std::array<uint8_t, 4> window) {
        nr(0x1C, 0x0F);
        for (uint8_t b : window) nr(reg, b);
    }
    void sprite(uint8_t slot, const std::vector<uint8_t>& attr) {
        hw.out(0x303B, slot);
        for (uint8_t b : attr) hw.out(0x0057, b);
    }
    void pattern(uint8_t n, uint8_t fill) {
        hw.out(0x303B, n);
        for (int k = 0; k < 256; ++k) hw.out(0x005B, fill);
    }
    // 48K timing at 50 Hz, the CPU looping at 0x8000 with interrupts off.
    void run_48k() {
        nr(0x03, 0x91);
        m->write_memory(0x8000, std::vector<uint8_t>{0x18, 0xFE});  // JR 0x8000
        m->set_register(0, 0x8000);
    }
    void upload_copper(const std::vector<uint8_t>& program) {
        nr(0x62, 0x00);
        nr(0x61, 0x00);
        for (uint8_t b : program) nr(0x60, b);
    }
    void compose() { hw.recompose_frame(); }
    Px at(unsigned x, unsigned y) const {
        const uint8_t* p = m->framebuffer().data() + (size_t{y} * 640 + x) * 3;
        return {p[0], p[1], p[2]};
    }
    // One character a picture line at column x: `letter` where it shows colour c, '.' elsewhere.
    std::string column(unsigned x, Px c, char letter) const {
        std::string s;
        for (unsigned y = 0; y < 256; ++y) s += at(x, y) == c ? letter : '.';
        return s;
    }
};

std::string lines_from(unsigned first, unsigned end, char letter) {
    std::string s(256, '.');
    for (unsigned y = first; y < end; ++y) s[y] = letter;
    return s;
}

// ---- Copper ---------------------------------------------------------------------------------------------------

// Program pieces: WAIT for line l at h 0, and the halt, a WAIT for a line no frame reaches.
std::vector<uint8_t> wait_line(uint16_t l) { return {static_cast<uint8_t>(0x80 | l >> 8), static_cast<uint8_t>(l)}; }
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<uint8_t> kHalt = {0xFF, 0xFF};
const std::vector<uint8_t> kNop = {0x00, 0x00};
// The border (colour 0, ULA palette entry 16) in `c` from then on.
std::vector<uint8_t> border_to(uint8_t c) { return {0x40, 16, 0x41, c}; }

struct CopperLineCase {
    uint8_t nr64;
    uint16_t copper_line;
    unsigned first_line;  // the first picture line in the new colour
    friend void PrintTo(const CopperLineCase& c, std::ostream* os) {
        *os << "copper line " << c.copper_line << ", NextReg 0x64 " << int{c.nr64};
    }
};
class CopperPalette : public testing::TestWithParam<CopperLineCase> {};

// The copper's MOVE to NextReg 0x41 brings the picture up to the beam first: lines above keep the old colour.
TEST_P(CopperPalette, ChangesThePictureFromTheLineOfTheMove) {
    const CopperLineCase& c = GetParam();
    Next n;
    n.run_48k();
    n.nr(0x64, c.nr64);
    // Back to black after the picture's last line, so each frame starts black.
    n.upload_copper(wait_line(c.copper_line) + border_to(kRed) + wait_line(240) + border_to(0x00) + kHalt);
    n.nr(0x43, 0x00);
    n.nr(0x62, 0xC0);
    for (int f = 0; f < 3; ++f) n.m->run_frame();
    EXPECT_EQ(n.column(0, kRedPx, 'r'), lines_from(c.first_line, 256, 'r'));
    EXPECT_EQ(n.column(300, kRedPx, 'r'), lines_from(c.first_line, 256, 'r')) << "the paper (paper colour 0)";
}
INSTANTIATE_TEST_SUITE_P(Cases, CopperPalette,
                         testing::Values(CopperLineCase{0, 50, 82}, CopperLineCase{0, 68, 100},
                                         CopperLineCase{10, 50, 72}));

struct CopperModeCase {
    uint8_t nr62;
    bool band_in_second_frame;
    const char* what;
    friend void PrintTo(const CopperModeCase& c, std::ostream* os) { *os << c.what; }
};
class CopperModes : public testing::TestWithParam<CopperModeCase> {};

TEST_P(CopperModes, RestartEachFrameRepeatsRunContinueDoesNot) {
    const CopperModeCase& c = GetParam();
    Next n;
    n.run_48k();
    n.upload_copper(wait_line(50) + border_to(kRed) + wait_line(100) + border_to(0x00) + kHalt);
    n.nr(0x43, 0x00);
    n.nr(0x62, c.nr62);
    n.m->run_frame();
    EXPECT_EQ(n.column(0, kRedPx, 'r'), lines_from(82, 132, 'r')) << c.what << ", first frame";
    n.m->run_frame();
    EXPECT_EQ(n.column(0, kRedPx, 'r'), c.band_in_second_frame ? lines_from(82, 132, 'r') : lines_from(0, 0, 'r'))
        << c.what << ", second frame";
}
INSTANTIATE_TEST_SUITE_P(Cases, CopperModes,
                         testing::Values(CopperModeCase{0xC0, true, "restart each frame"},
                                         CopperModeCase{0x80, false, "run continue"}));

// A program parked at its halt in run-from-0: stop, a new upload and run-from-0 start the new one from address 0
// (whose first WAIT is not met where the old one is parked); run-from-0 written again without the stop is no
// change of mode and leaves it parked on the halt at the same address.
TEST(CopperRunFromZero, RestartsAParkedProgramAfterAStop) {
    for (const bool stop : {true, false}) {
        Next n;
        n.run_48k();
        n.upload_copper(kNop + kNop + kNop + kHalt);
        n.nr(0x43, 0x00);
        n.nr(0x62, 0x40);
        n.m->run_frame();
        if (stop) n.nr(0x62, 0x00);
        n.nr(0x61, 0x00);
        for (uint8_t b : wait_line(50) + border_to(kGreen) + kHalt) n.nr(0x60, b);
        n.nr(0x62, 0x40);
        n.m->run_frame();
        EXPECT_EQ(n.column(0, kGreenPx, 'g'), stop ? lines_from(82, 256, 'g') : lines_from(0, 0, 'g'))
            << (stop ? "with" : "without") << " the stop";
    }
}

// ---- Changes along a line -------------------------------------------------------------------------------------

// With 48K timing a line is 448 pixel clocks; its visible part runs from clock 96 (the left border, output column
// 0) to 416, two output pixels a clock, and its blank from 416 to the line's end.
constexpr unsigned kVisibleStart = 96;
constexpr unsigned column_of(unsigned hc) { return 2 * (hc - kVisibleStart); }

// WAIT for line l at horizontal position h (a multiple of 8).
std::vector<uint8_t> wait_at(uint16_t l, uint16_t h) {
    return {static_cast<uint8_t>(0x80 | (h / 8) << 1 | l >> 8), static_cast<uint8_t>(l)};
}

// One character a column of picture line y: the letter of the colour it shows, '?' for any other.
std::string row(const Next& n, unsigned y, const std::vector<std::pair<Px, char>>& colours) {
    std::string s;
    for (unsigned x = 0; x < 640; ++x) {
        char c = '?';
        for (const auto& [px, letter] : colours)
            if (n.at(x, y) == px) c = letter;
        s += c;
    }
    return s;
}
std::string runs(std::initializer_list<std::pair<char, unsigned>> parts) {
    std::string s;
    for (const auto& [letter, count] : parts) s.append(count, letter);
    return s;
}
const std::vector<std::pair<Px, char>> kBrg = {{kBlackPx, 'b'}, {kRedPx, 'r'}, {kGreenPx, 'g'}};

class LineChanges : public testing::TestWithParam<uint8_t> {};  // NextReg 0x07: the CPU's speed

// A program that WAITs in the blank after picture line 82 (copper line 50, h 416: clock 428) changes line 83 on,
// and leaves line 82 whole in the old colour.
TEST_P(LineChanges, ACopperChangeInTheBlankShowsFromTheNextLine) {
    Next n;
    n.run_48k();
    n.nr(0x07, GetParam());
    n.upload_copper(wait_at(50, 416) + border_to(kRed) + wait_line(240) + border_to(0x00) + kHalt);
    n.nr(0x43, 0x00);
    n.nr(0x62, 0xC0);
    for (int f = 0; f < 2; ++f) n.m->run_frame();
    EXPECT_EQ(n.column(0, kRedPx, 'r'), lines_from(83, 256, 'r')) << "the left border";
    EXPECT_EQ(n.column(639, kRedPx, 'r'), lines_from(83, 256, 'r')) << "the right border";
    EXPECT_EQ(row(n, 82, kBrg), runs({{'b', 640}}));
}

// MOVEs after WAITs at h 200 and 296 of copper line 50 (clocks 212 and 308) split picture line 82 at those
// clocks, whatever the CPU's speed; the WAIT for line 51 at h 0 (clock 12, before the visible part) turns the
// whole of line 83 back.
TEST_P(LineChanges, ACopperChangeInTheVisiblePartSplitsTheLineAtTheBeam) {
    Next n;
    n.run_48k();
    n.nr(0x07, GetParam());
    n.upload_copper(wait_at(50, 200) + border_to(kRed) + wait_at(50, 296) + border_to(kGreen) + wait_line(51) +
                    border_to(0x00) + kHalt);
    n.nr(0x43, 0x00);
    n.nr(0x62, 0xC0);
    for (int f = 0; f < 2; ++f) n.m->run_frame();
    EXPECT_EQ(row(n, 81, kBrg), runs({{'b', 640}}));
    EXPECT_EQ(row(n, 82, kBrg),
              runs({{'b', column_of(212)}, {'r', column_of(308) - column_of(212)}, {'g', 640 - column_of(308)}}));
    EXPECT_EQ(row(n, 83, kBrg), runs({{'b', 640}}));
}

// The CPU writes palette entry 16 red and, one NEXTREG (20 T-states at 3.5 MHz) later, green, starting on picture
// line 10 (beam line 42) at a T-state inside the visible part: the line is black up to the first write, red
// between the two and green after; the lines above stay black and the lines below turn green.
TEST_P(LineChanges, CpuChangesSplitTheLineWhereTheBeamIs) {
    const uint8_t speed = GetParam();
    Next n;
    n.run_48k();
    n.nr(0x07, speed);
    n.nr(0x43, 0x80);  // the ULA's first palette, no index increment
    n.nr(0x40, 16);
    n.m->run_frame();
    // LD BC,n; loop: DEC BC; LD A,B; OR C; JR NZ,loop (26 T-states a pass, 21 the last): the first NEXTREG begins
    // at T-state 5 + 26 n of the frame. At 28 MHz a pass takes 26 CPU T-states and a wait for each of its five
    // memory cycles, eight CPU T-states a T-state.
    const uint16_t passes = speed == 0 ? 365 : 2455;
    n.m->write_memory(
        0x8000, std::vector<uint8_t>{0x01, static_cast<uint8_t>(passes), static_cast<uint8_t>(passes >> 8), 0x0B, 0x78,
                                     0xB1, 0x20, 0xFB,                                  // the loop
                                     0xED, 0x91, 0x41, kRed, 0xED, 0x91, 0x41, kGreen,  // NEXTREG 0x41
                                     0x18, 0xFE});
    n.m->set_register(0, 0x8000);
    n.m->run_frame();
    EXPECT_EQ(row(n, 9, kBrg), runs({{'b', 640}}));
    EXPECT_EQ(row(n, 11, kBrg), runs({{'g', 640}}));
    const std::string line = row(n, 10, kBrg);
    const size_t red = line.find('r'), green = line.find('g');
    ASSERT_NE(red, std::string::npos) << line;
    ASSERT_NE(green, std::string::npos) << line;
    EXPECT_EQ(line, runs({{'b', static_cast<unsigned>(red)},
                          {'r', static_cast<unsigned>(green - red)},
                          {'g', static_cast<unsigned>(640 - green)}}));
    if (speed == 0) {
        // T-state 9495 is clock 174 of beam line 42; 20 T-states are 40 clocks.
        EXPECT_EQ(red, column_of(174));
        EXPECT_EQ(green - red, 80u);
    } else {
        // 24 CPU T-states with their memory waits: three T-states, give or take the turbo remainder.
        EXPECT_GE(green - red, 8u);
        EXPECT_LE(green - red, 16u);
    }
}

// A border change keeps its T-state placement: an OUT in the visible part of picture line 10 colours the whole of
// that line's border, left and right, and the lines above keep the old colour.
TEST_P(LineChanges, ABorderChangeColoursTheWholeLineOfItsTState) {
    const uint8_t speed = GetParam();
    Next n;
    n.run_48k();
    n.nr(0x07, speed);
    n.colour(kUla, 18, kRed);  // border colour 2
    n.m->run_frame();
    const uint16_t passes = speed == 0 ? 365 : 2455;
    n.m->write_memory(
        0x8000, std::vector<uint8_t>{0x01, static_cast<uint8_t>(passes), static_cast<uint8_t>(passes >> 8), 0x0B, 0x78,
                                     0xB1, 0x20, 0xFB,        // the loop
                                     0x3E, 0x02, 0xD3, 0xFE,  // LD A,2; OUT (0xFE),A
                                     0x18, 0xFE});
    n.m->set_register(0, 0x8000);
    n.m->run_frame();
    const unsigned line = speed == 0 ? 10 : static_cast<unsigned>(n.column(0, kRedPx, 'r').find('r'));
    ASSERT_LT(line, 32u) << "the OUT lands in the top border";
    EXPECT_EQ(row(n, line - 1, kBrg), runs({{'b', 640}}));
    EXPECT_EQ(row(n, line, kBrg), runs({{'r', 640}}));
}

// A line drawn from two states is not kept as drawn from either: the frame after the split, with the new colour
// standing all frame, draws line 82 wholly red again.
TEST_P(LineChanges, TheLineCacheDoesNotReuseASplitLine) {
    Next n;
    n.run_48k();
    n.nr(0x07, GetParam());
    n.upload_copper(wait_at(50, 200) + border_to(kRed) + kHalt);
    n.nr(0x43, 0x00);
    n.nr(0x62, 0x40);  // run once
    n.m->run_frame();
    EXPECT_EQ(row(n, 82, kBrg), runs({{'b', column_of(212)}, {'r', 640 - column_of(212)}})) << "the split";
    n.m->run_frame();
    EXPECT_EQ(row(n, 82, kBrg), runs({{'r', 640}})) << "the frame after";
    EXPECT_EQ(n.column(0, kRedPx, 'r'), lines_from(0, 256, 'r'));
}
INSTANTIATE_TEST_SUITE_P(Speeds, LineChanges, testing::Values(0, 3), [](const testing::TestParamInfo<uint8_t>& info) {
    return info.param == 0 ? std::string("At3_5MHz") : std::string("At28MHz");
});

// ---- Layer priorities and blending ----------------------------------------------------------------------------

// A 16x16 sprite (pattern 0, sprite palette entry 0) at plane (132, 82): ULA pixels 100-115 of paper lines 50-65.
constexpr unsigned kProbeX = 2 * 137, kProbeY = 87;

// Paper in `ula` (attribute 0: ULA palette entry 16), Layer 2 all palette entry 0 in `layer2`, the sprite in
// blue or hidden, fallback yellow.
void layers(Next& n, uint8_t mode, uint8_t ula, uint8_t layer2, bool sprite) {
    n.colour(kUla, 16, ula);
    n.hw.out(0x123B, 0x02);
    n.colour(kLayer2, 0, layer2);
    n.colour(kSprites, 0, kBlue);
    n.sprite(0, {132, 82, 0x00, static_cast<uint8_t>(sprite ? 0x80 : 0x00)});
    n.nr(0x4A, kYellow);
    n.nr(0x15, static_cast<uint8_t>(mode << 2 | 1));
}

struct PriorityCase {
    uint8_t mode;
    const char* order;  // top first: S sprites, L Layer 2, U ULA
    friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << "mode " << int{c.mode}; }
};
class LayerPriority : public testing::TestWithParam<PriorityCase> {};

// Every mix of opaque and clear layers: the highest opaque layer shows, the fallback colour where none is.
TEST_P(LayerPriority, TheHighestOpaqueLayerShows) {
    const PriorityCase& c = GetParam();
    for (unsigned mix = 0; mix < 8; ++mix) {
        const bool ula = mix & 1, layer2 = mix & 2, sprite = mix & 4;
        Next n;
        layers(n, c.mode, ula ? kGreen : kClear, layer2 ? kRed : kClear, sprite);
        n.compose();
        Px expected = kYellowPx;
        for (const char* p = c.order; *p; ++p) {
            if (*p == 'S' && sprite) expected = kBluePx;
            if (*p == 'L' && layer2) expected = kRedPx;
            if (*p == 'U' && ula) expected = kGreenPx;
            if ((*p == 'S' && sprite) || (*p == 'L' && layer2) || (*p == 'U' && ula)) break;
        }
        EXPECT_EQ(n.at(kProbeX, kProbeY), expected) << "mode " << int{c.mode} << (ula ? ", ULA" : "")
                                                    << (layer2 ? ", Layer 2" : "") << (sprite ? ", sprite" : "");
    }
}

// A Layer 2 pixel whose palette entry has the priority bit is drawn over the ULA and the sprites in every mode.
TEST_P(LayerPriority, ALayer2PriorityPixelCoversTheUlaAndTheSprites) {
    Next n;
    layers(n, GetParam().mode, kGreen, kRed, true);
    n.priority_colour(0, kRed);
    n.compose();
    EXPECT_EQ(n.at(kProbeX, kProbeY), kRedPx) << "mode " << int{GetParam().mode};
}

// With Layer 2 switched off in the debugger nothing marks the paper, so the sprites show over the ULA in every mode.
TEST_P(LayerPriority, Layer2SwitchedOffLeavesTheSpritesOnTop) {
    Next n;
    layers(n, GetParam().mode, kGreen, kRed, true);
    n.compose();  // with the switch on first, so marks of a composed frame are there to be cleared
    n.hw.video.layer_switches.layer2 = false;
    n.compose();
    EXPECT_EQ(n.at(kProbeX, kProbeY), kBluePx) << "mode " << int{GetParam().mode};
    EXPECT_EQ(n.at(kProbeX + 64, kProbeY), kGreenPx) << "mode " << int{GetParam().mode} << ": beside the sprite";
}

// The tilemap counts as the ULA layer: a 320x256 Layer 2 meets a drawn tile in the border as it meets it in the
// paper, below it where the ULA lies above Layer 2, and above it with the priority bit.
TEST_P(LayerPriority, WideLayer2MeetsTilesInTheBorderAsInThePaper) {
    const PriorityCase& c = GetParam();
    const bool ula_above = std::string(c.order).find('U') < std::string(c.order).find('L');
    for (const bool priority : {false, true}) {
        Next n;
        n.colour(kTiles, 0, kCyan);
        n.nr(0x6E, 0x20);
        n.nr(0x6F, 0x30);
        n.nr(0x6B, 0x80);
        if (priority) {
            n.priority_colour(0, kRed);
        } else {
            n.colour(kLayer2, 0, kRed);
        }
        n.nr(0x70, 0x10);
        n.clip(0x18, {0, 255, 0, 255});
        n.hw.out(0x123B, 0x02);
        n.nr(0x15, static_cast<uint8_t>(c.mode << 2));
        n.compose();
        const Px expected = ula_above && !priority ? kCyanPx : kRedPx;
        EXPECT_EQ(n.at(20, 12), expected) << "mode " << int{c.mode} << (priority ? ", priority" : "") << ": border";
        EXPECT_EQ(n.at(300, 100), expected) << "mode " << int{c.mode} << (priority ? ", priority" : "") << ": paper";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LayerPriority,
                         testing::Values(PriorityCase{0, "SLU"}, PriorityCase{1, "LSU"}, PriorityCase{2, "SUL"},
                                         PriorityCase{3, "LUS"}, PriorityCase{4, "USL"}, PriorityCase{5, "ULS"}));

struct BlendCase {
    uint8_t mode;
    uint8_t layer2, ula;
    Px expected;
    const char* what;
    friend void PrintTo(const BlendCase& c, std::ostream* os) { *os << c.what; }
};
class LayerBlend : public testing::TestWithParam<BlendCase> {};

// Modes 6 and 7 add Layer 2 to the ULA per channel where both are opaque, and show either alone where the other
// is clear; the sprites stay above both.
TEST_P(LayerBlend, AddsLayer2ToTheUla) {
    const BlendCase& c = GetParam();
    Next n;
    layers(n, c.mode, c.ula, c.layer2, true);
    n.compose();
    EXPECT_EQ(n.at(kProbeX, kProbeY), kBluePx) << c.what << ": the sprite";
    EXPECT_EQ(n.at(kProbeX + 64, kProbeY), c.expected) << c.what;
}
constexpr uint8_t kGrey = 0x6D;  // level 3 in every channel: 109
constexpr uint8_t kDim = 0x48;   // red and green level 2 (73), no blue
INSTANTIATE_TEST_SUITE_P(Cases, LayerBlend,
                         testing::Values(BlendCase{6, kWhite, kWhite, kWhitePx, "mode 6 white"},
                                         BlendCase{7, kWhite, kWhite, kWhitePx, "mode 7 white"},
                                         BlendCase{6, kGrey, kGrey, Px{219, 219, 219}, "mode 6 grey"},
                                         BlendCase{7, kGrey, kGrey, Px{36, 36, 36}, "mode 7 grey"},
                                         BlendCase{6, kDim, kDim, Px{146, 146, 0}, "mode 6 dim"},
                                         BlendCase{7, kDim, kDim, kBlackPx, "mode 7 dim: below its threshold"},
                                         BlendCase{6, 0x00, 0x00, kBlackPx, "mode 6 black"},
                                         BlendCase{7, 0x00, 0x00, kBlackPx, "mode 7 black"},
                                         BlendCase{6, kClear, kGreen, kGreenPx, "mode 6, Layer 2 clear: the ULA"},
                                         BlendCase{7, kClear, kGreen, kGreenPx, "mode 7, Layer 2 clear: the ULA"},
                                         BlendCase{6, kRed, kClear, kRedPx, "mode 6, the ULA clear: Layer 2"},
                                         BlendCase{7, kRed, kClear, kRedPx, "mode 7, the ULA clear: Layer 2"},
                                         BlendCase{6, kClear, kClear, kYellowPx, "mode 6, both clear: fallback"},
                                         BlendCase{7, kClear, kClear, kYellowPx, "mode 7, both clear: fallback"}));

struct WideBlendCase {
    uint8_t mode;
    Px blended;  // red over white
    friend void PrintTo(const WideBlendCase& c, std::ostream* os) { *os << "mode " << int{c.mode}; }
};
class WideLayer2Blend : public testing::TestWithParam<WideBlendCase> {};

// A 320x256 Layer 2 all red over a white border (colour 7) and a clear paper with one white cell: blended only
// in that cell, alone over the clear paper and over the border.
TEST_P(WideLayer2Blend, BlendsOnlyWhereTheUlaIsOpaqueInThePaper) {
    const WideBlendCase& c = GetParam();
    Next n;
    n.colour(kUla, 16, kClear);  // paper 0
    n.colour(kUla, 22, kWhite);  // paper 6
    n.colour(kUla, 23, kWhite);  // the border
    n.hw.out(0x00FE, 0x07);
    n.hw.write_mem(0x5800, 0x30, 0);  // cell 0: paper 6
    n.colour(kLayer2, 0, kRed);
    n.nr(0x70, 0x10);
    n.clip(0x18, {0, 255, 0, 255});
    n.hw.out(0x123B, 0x02);
    n.nr(0x4A, kGreen);
    n.nr(0x15, static_cast<uint8_t>(c.mode << 2));
    n.compose();
    EXPECT_EQ(n.at(66, 33), c.blended) << "mode " << int{c.mode} << ": the white cell";
    EXPECT_EQ(n.at(90, 33), kRedPx) << "mode " << int{c.mode} << ": the clear paper";
    EXPECT_EQ(n.at(20, 12), kRedPx) << "mode " << int{c.mode} << ": the border";
    EXPECT_EQ(n.at(30, 100), kRedPx) << "mode " << int{c.mode} << ": the border beside the paper";
}
INSTANTIATE_TEST_SUITE_P(Modes, WideLayer2Blend,
                         testing::Values(WideBlendCase{6, kWhitePx}, WideBlendCase{7, Px{255, 73, 73}}));

// A program rewrites the screen and steps NextReg 0x15 through all eight modes as it goes, with Layer 2 on for
// some frames: lines of the ULA alone, which the blend modes show as they are, come the same from the line cache
// as drawn in full.
TEST(LayerBlendCache, DrawsTheSameFromTheLineCacheAsInFull) {
    const std::vector<uint8_t> program = {
        0xF3,              // DI
        0x21, 0x00, 0x40,  // LD HL,0x4000
        0x34,              // loop: INC (HL)
        0x23,              // INC HL
        0x7D,              // LD A,L
        0xE6, 0x1C,        // AND 0x1C: modes 0-7
        0xED, 0x92, 0x15,  // NEXTREG 0x15,A
        0xCB, 0x74,        // BIT 6,H
        0x20, 0xF4,        // JR NZ,loop
        0x26, 0x40,        // LD H,0x40
        0x18, 0xF0,        // JR loop
    };
    Next fast, full;
    full.m->set_fast_paths(FastPaths::none());
    for (Next* n : {&fast, &full}) {
        n->run_48k();
        n->colour(kUla, 16, kClear);
        n->colour(kLayer2, 0, kRed);
        n->nr(0x4A, kGreen);
        n->clip(0x18, {0, 255, 50, 100});
        n->m->write_memory(0x8000, program);
    }
    for (int frame = 0; frame < 12; ++frame) {
        for (Next* n : {&fast, &full}) {
            if (frame == 4 || frame == 8) n->hw.out(0x123B, frame == 4 ? 0x02 : 0x00);
            n->m->run_frame();
        }
        const auto a = fast.m->framebuffer(), b = full.m->framebuffer();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "frame " << frame;
    }
}

// ---- Fallback colour, Layer 2 scroll and clip, LoRes ----------------------------------------------------------

struct FallbackCase {
    const char* what;
    bool lores;
    uint8_t lores_colour;  // ULA palette entry 0: LoRes byte 0 with palette offset 0
    uint8_t ula;
    bool layer2;
    Px expected;
    friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.what; }
};
class Fallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(Fallback, FillsWhereNoLayerIsOpaque) {
    const FallbackCase& c = GetParam();
    Next n;
    n.colour(kUla, 16, c.ula);
    n.colour(kUla, 0, c.lores_colour);
    n.nr(0x4A, kYellow);
    if (c.layer2) {
        n.hw.out(0x123B, 0x02);
        n.colour(kLayer2, 0, kClear);
    }
    n.nr(0x15, c.lores ? 0x80 : 0x00);
    n.compose();
    EXPECT_EQ(n.at(300, 100), c.expected) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, Fallback,
    testing::Values(FallbackCase{"clear LoRes over opaque paper", true, kClear, kGreen, false, kYellowPx},
                    FallbackCase{"opaque LoRes", true, kRed, kGreen, false, kRedPx},
                    FallbackCase{"clear Layer 2 over clear paper", false, 0, kClear, true, kYellowPx},
                    FallbackCase{"clear Layer 2 over opaque paper", false, 0, kGreen, true, kGreenPx},
                    FallbackCase{"clear paper alone", false, 0, kClear, false, kYellowPx}));

struct Point {
    unsigned x, y;
    bool red;
};
struct Layer2Case {
    const char* what;
    uint8_t nr70;  // resolution
    uint16_t scroll_x;
    uint8_t scroll_y;
    std::array<uint8_t, 4> clip;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // offset in Layer 2 memory, value
    std::vector<Point> points;
    friend void PrintTo(const Layer2Case& c, std::ostream* os) { *os << c.what; }
};
class Layer2Picture : public testing::TestWithParam<Layer2Case> {};

// Layer 2 palette entry 1 red over a black picture; every other byte is clear.
TEST_P(Layer2Picture, ScrollsWrapsAndClips) {
    const Layer2Case& c = GetParam();
    Next n;
    n.colour(kLayer2, 0, kClear);
    n.colour(kLayer2, 1, kRed);
    n.nr(0x70, c.nr70);
    n.nr(0x16, static_cast<uint8_t>(c.scroll_x));
    n.nr(0x71, static_cast<uint8_t>(c.scroll_x >> 8));
    n.nr(0x17, c.scroll_y);
    n.clip(0x18, c.clip);
    for (const auto& [offset, v] : c.bytes) n.layer2_byte(offset, v);
    n.hw.out(0x123B, 0x02);
    n.compose();
    for (const Point& p : c.points)
        EXPECT_EQ(n.at(p.x, p.y) == kRedPx, p.red) << c.what << " at (" << p.x << ", " << p.y << ")";
}

std::vector<std::pair<uint32_t, uint8_t>> wide_line_20() {
    std::vector<std::pair<uint32_t, uint8_t>> bytes;
    for (uint32_t col = 0; col < 320; ++col) bytes.emplace_back(col * 256 + 20, 1);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Layer2Picture,
    testing::Values(
        // 256x192: rows of 256 bytes. Row 191 comes first with scroll Y 191, then 0, ..., 190 last.
        Layer2Case{
            "256x192 scroll Y 191",
            0x00,
            0,
            191,
            {0, 255, 0, 191},
            {{191 * 256, 1}, {190 * 256 + 1, 1}},
            {{64, 32, true}, {65, 32, true}, {66, 32, false}, {64, 33, false}, {66, 223, true}, {64, 223, false}}},
        Layer2Case{"256x192 scroll X 255",
                   0x00,
                   255,
                   0,
                   {0, 255, 0, 191},
                   {{255, 1}},
                   {{64, 32, true}, {65, 32, true}, {574, 32, false}, {66, 32, false}}},
        // 320x256: columns of 256 bytes, over the border too.
        Layer2Case{
            "320x256 scroll X 1 wraps column 319 to 0",
            0x10,
            1,
            0,
            {0, 255, 0, 255},
            {{319 * 256 + 10, 1}, {10, 1}},
            {{636, 10, true}, {637, 10, true}, {638, 10, true}, {639, 10, true}, {634, 10, false}, {0, 10, false}}},
        Layer2Case{"320x256 scroll X 319 through NextReg 0x71",
                   0x10,
                   319,
                   0,
                   {0, 255, 0, 255},
                   {{319 * 256 + 250, 1}},
                   {{0, 250, true}, {1, 250, true}, {2, 250, false}, {638, 250, false}}},
        // 640x256: two 4-bit pixels a byte, the high nibble first.
        Layer2Case{"640x256 nibbles",
                   0x20,
                   0,
                   0,
                   {0, 255, 0, 255},
                   {{5, 0x10}, {256 + 5, 0x01}},
                   {{0, 5, true}, {1, 5, false}, {2, 5, false}, {3, 5, true}}},
        Layer2Case{"640x256 scroll X 1 wraps column 639 to 0",
                   0x20,
                   1,
                   0,
                   {0, 255, 0, 255},
                   {{5, 0x10}},
                   {{639, 5, true}, {0, 5, false}}},
        // Wide clip windows count four output pixels a unit.
        Layer2Case{"320x256 clip columns 10-20",
                   0x10,
                   0,
                   0,
                   {10, 20, 0, 255},
                   wide_line_20(),
                   {{39, 20, false}, {40, 20, true}, {83, 20, true}, {84, 20, false}}},
        Layer2Case{"320x256 clip lines 20-20",
                   0x10,
                   0,
                   0,
                   {0, 255, 20, 20},
                   {{5 * 256 + 20, 1}, {5 * 256 + 21, 1}},
                   {{10, 20, true}, {10, 21, false}}}));

struct RadastanCase {
    uint8_t nr6a;
    uint16_t screen_offset;  // where in bank 5 the first row is read
    friend void PrintTo(const RadastanCase& c, std::ostream* os) { *os << "NextReg 0x6A " << int{c.nr6a}; }
};
class Radastan : public testing::TestWithParam<RadastanCase> {};

// ULA pixels 0 and 1 show a byte's high nibble, 2 and 3 its low one, two output pixels and two lines each.
TEST_P(Radastan, ReadsTheHighNibbleFirst) {
    Next n;
    n.colour(kUla, 0, kBlue);
    n.colour(kUla, 1, kRed);
    n.colour(kUla, 2, kGreen);
    n.hw.write_mem(static_cast<uint16_t>(0x4000 + GetParam().screen_offset), 0x12, 0);
    n.nr(0x6A, GetParam().nr6a);
    n.nr(0x15, 0x80);
    n.compose();
    const std::vector<std::pair<unsigned, Px>> expected = {{64, kRedPx},   {65, kRedPx},   {66, kRedPx},
                                                           {67, kRedPx},   {68, kGreenPx}, {70, kGreenPx},
                                                           {71, kGreenPx}, {72, kBluePx}};
    for (unsigned y : {32u, 33u})
        for (const auto& [x, px] : expected) EXPECT_EQ(n.at(x, y), px) << "(" << x << ", " << y << ")";
    EXPECT_EQ(n.at(64, 34), kBluePx) << "the next row";
}
INSTANTIATE_TEST_SUITE_P(Cases, Radastan, testing::Values(RadastanCase{0x20, 0x0000}, RadastanCase{0x30, 0x2000}));

// ---- Tilemap --------------------------------------------------------------------------------------------------

// The map at 0x6000 and the tiles at 0x7000 (bank 5), 40 columns with attributes: every cell tile 0, whose
// pixels are nibble 0 (tilemap palette entry 0, cyan). Paper yellow or clear, border red (colour 1).
struct TileCase {
    const char* what;
    uint8_t nr6b, nr68, nr4c;
    uint8_t attr;  // of the probed cell
    bool ula_opaque;
    bool border_cell;
    Px expected;
    friend void PrintTo(const TileCase& c, std::ostream* os) { *os << c.what; }
};
class TileOverUla : public testing::TestWithParam<TileCase> {};

TEST_P(TileOverUla, AttributeBit0AndStencil) {
    const TileCase& c = GetParam();
    Next n;
    n.colour(kUla, 16, c.ula_opaque ? kYellow : kClear);
    n.colour(kUla, 17, kRed);
    n.hw.out(0x00FE, 0x01);
    n.colour(kTiles, 0, kCyan);
    n.nr(0x4A, kWhite);
    n.nr(0x6E, 0x20);
    n.nr(0x6F, 0x30);
    n.nr(0x4C, c.nr4c);
    n.nr(0x68, c.nr68);
    // Cell (row 6, column 8) covers output 128-143 of lines 48-55, in the paper; cell (1, 1) is border.
    const unsigned row = c.border_cell ? 1 : 6, col = c.border_cell ? 1 : 8;
    n.hw.write_mem(static_cast<uint16_t>(0x6000 + (row * 40 + col) * 2 + 1), c.attr, 0);
    n.nr(0x6B, c.nr6b);
    n.compose();
    // Both output pixels of a ULA pixel: the second is judged against the ULA as the first is.
    EXPECT_EQ(n.at(col * 16 + 4, row * 8 + 4), c.expected) << c.what;
    EXPECT_EQ(n.at(col * 16 + 5, row * 8 + 4), c.expected) << c.what << ", odd pixel";
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TileOverUla,
    testing::Values(TileCase{"tile over paper", 0x80, 0x00, 0x0F, 0x00, true, false, kCyanPx},
                    TileCase{"bit 0: the paper above", 0x80, 0x00, 0x0F, 0x01, true, false, kYellowPx},
                    TileCase{"bit 0 over clear paper", 0x80, 0x00, 0x0F, 0x01, false, false, kCyanPx},
                    TileCase{"bit 0, tilemap always above", 0x81, 0x00, 0x0F, 0x01, true, false, kCyanPx},
                    TileCase{"bit 0 in 512-tile mode is a tile number bit", 0x82, 0x00, 0x0F, 0x01, true, false,
                             kCyanPx},
                    TileCase{"bit 0: the border above", 0x80, 0x00, 0x0F, 0x01, true, true, kRedPx},
                    TileCase{"tile over the border", 0x80, 0x00, 0x0F, 0x00, true, true, kCyanPx},
                    TileCase{"clear tile pixel", 0x80, 0x00, 0x00, 0x00, true, false, kYellowPx},
                    // Stencil: yellow AND cyan is green; the fallback where either is clear.
                    TileCase{"stencil, both opaque", 0x80, 0x01, 0x0F, 0x00, true, false, kGreenPx},
                    TileCase{"stencil, clear tile", 0x80, 0x01, 0x00, 0x00, true, false, kWhitePx},
                    TileCase{"stencil, clear paper", 0x80, 0x01, 0x0F, 0x00, false, false, kWhitePx},
                    TileCase{"stencil leaves the border", 0x80, 0x01, 0x0F, 0x00, true, true, kRedPx}));

// Without attribute bytes the map holds one tile number a cell: 40 x 32 = 1,280 bytes.
TEST(TilePicture, FortyColumnsWithoutAttributesUseA1280ByteMap) {
    Next n;
    n.colour(kTiles, 0, kCyan);
    n.colour(kTiles, 1, kRed);
    n.nr(0x6E, 0x20);
    n.nr(0x6F, 0x30);
    for (int k = 0; k < 32; ++k) n.hw.write_mem(static_cast<uint16_t>(0x7020 + k), 0x11, 0);  // tile 1: nibble 1
    for (uint16_t offset : {40, 1279, 1280}) n.hw.write_mem(static_cast<uint16_t>(0x6000 + offset), 1, 0);
    n.nr(0x6B, 0xA0);
    n.compose();
    EXPECT_EQ(n.at(4, 12), kRedPx) << "row 1, column 0";
    EXPECT_EQ(n.at(20 * 16 + 4, 4), kCyanPx) << "row 0, column 20";
    EXPECT_EQ(n.at(39 * 16 + 4, 31 * 8 + 4), kRedPx) << "row 31, column 39: byte 1279";
    EXPECT_EQ(n.at(39 * 16 + 4, 15 * 8 + 4), kCyanPx) << "row 15, column 39";
    EXPECT_EQ(n.at(4, 4), kCyanPx) << "row 0, column 0: byte 1280 lies past the map";
}

// ---- Sprites --------------------------------------------------------------------------------------------------

TEST(SpritePorts, UploadsLandWhereTheSlotSelectPoints) {
    Next n;
    n.hw.out(0x303B, 0);
    for (unsigned s = 0; s < 128; ++s)
        for (uint8_t b : {static_cast<uint8_t>(s), uint8_t{1}, uint8_t{2}, uint8_t{0x80}}) n.hw.out(0x0057, b);
    EXPECT_EQ(n.hw.bus.sprites.attr_index, 0) << "128 four-byte sprites";
    EXPECT_EQ(n.hw.bus.sprites.attr[127 * 8], 127);
    n.hw.out(0x303B, 0x85);
    EXPECT_EQ(n.hw.bus.sprites.attr_index, 40);
    EXPECT_EQ(n.hw.bus.sprites.pattern_index, 0x0580);
    n.hw.out(0x0057, 0xAA);
    n.hw.out(0x005B, 0xBB);
    EXPECT_EQ(n.hw.bus.sprites.attr[40], 0xAA);
    EXPECT_EQ(n.hw.bus.sprites.pattern[0x580], 0xBB);
}

// With NextReg 0x09 bit 4 the NextReg sprite number moves with the port's upload: after an OTIR of two
// four-byte sprites from slot 0, NEXTREG 0x75 writes sprite 2's byte 0 and advances to sprite 3.
TEST(SpritePorts, LockstepUploadsMoveTheNextRegSpriteNumber) {
    for (const bool lockstep : {true, false}) {
        Next n;
        n.run_48k();
        n.m->write_memory(0x8000, std::vector<uint8_t>{
                                      0xED, 0x91, 0x09, static_cast<uint8_t>(lockstep ? 0x10 : 0x00),  // NEXTREG 0x09
                                      0x01, 0x3B, 0x30,                                                // LD BC,0x303B
                                      0xAF,                                                            // XOR A
                                      0xED, 0x79,                                                      // OUT (C),A
                                      0x21, 0x00, 0x90,                                                // LD HL,0x9000
                                      0x01, 0x57, 0x08,                                                // LD BC,0x0857
                                      0xED, 0xB3,                                                      // OTIR
                                      0xED, 0x91, 0x75, 50,  // NEXTREG 0x75,50
                                      0xED, 0x91, 0x76, 60,  // NEXTREG 0x76,60
                                      0x18, 0xFE,            // JR $
                                  });
        n.m->write_memory(0x9000, std::vector<uint8_t>{10, 11, 0, 0x80, 20, 21, 0, 0x80});
        n.m->run_frame();
        const std::vector<uint8_t>& attr = n.hw.bus.sprites.attr;
        EXPECT_EQ(attr[8], 20) << (lockstep ? "lockstep" : "apart") << ": sprite 1 from the upload";
        if (lockstep) {
            EXPECT_EQ(attr[0], 10) << "sprite 0 from the upload";
            EXPECT_EQ(attr[9], 21) << "sprite 1 from the upload";
            EXPECT_EQ(attr[2 * 8], 50) << "sprite 2, where the upload stopped";
            EXPECT_EQ(attr[3 * 8 + 1], 60) << "sprite 3 after the advance";
            EXPECT_EQ(n.hw.bus.sprites.mirror_sprite & 0x7F, 4);
        } else {
            EXPECT_EQ(attr[0], 50) << "apart: the NextRegs start at sprite 0";
            EXPECT_EQ(attr[9], 60) << "apart: sprite 1 after the advance";
            EXPECT_EQ(attr[2 * 8], 0);
        }
    }
}

struct StatusCase {
    const char* what;
    unsigned sprites;             // at (0, 100), pattern 0
    std::vector<uint8_t> row;     // pattern 0's first 16 bytes, the rest clear
    std::vector<uint8_t> second;  // a sprite with pattern 1 (row 0 columns 8-15 opaque), or none
    uint8_t status;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.what; }
};
class SpriteStatusPort : public testing::TestWithParam<StatusCase> {};

TEST_P(SpriteStatusPort, ReportsCollisionsAndBusyLines) {
    const StatusCase& c = GetParam();
    Next n;
    n.pattern(0, kClear);
    n.pattern(1, kClear);
    n.hw.out(0x303B, 0);
    for (uint8_t b : c.row) n.hw.out(0x005B, b);
    n.hw.out(0x303B, 1);
    for (int k = 0; k < 16; ++k) n.hw.out(0x005B, k < 8 ? kClear : 0x01);
    for (unsigned s = 0; s < c.sprites; ++s) n.sprite(static_cast<uint8_t>(s), {0, 100, 0, 0x80});
    if (!c.second.empty()) n.sprite(static_cast<uint8_t>(c.sprites), c.second);
    n.nr(0x03, 0x91);  // 48K: 224 T-states, 1,792 cycles a line
    EXPECT_EQ(n.hw.in(0x303B), c.status) << c.what;
}
const std::vector<uint8_t> kLeftHalf = {1,      1,      1,      1,      1,      1,      1,      1,
                                        kClear, kClear, kClear, kClear, kClear, kClear, kClear, kClear};
INSTANTIATE_TEST_SUITE_P(
    Cases, SpriteStatusPort,
    testing::Values(StatusCase{"12 clear sprites on a line: 321 cycles", 12, {}, {}, 0},
                    StatusCase{"107 on a line: 1,841 cycles", 107, {}, {}, 2},
                    StatusCase{"opaque halves side by side on one spot", 1, kLeftHalf, {0, 100, 0, 0x81}, 0},
                    StatusCase{"the second at 511 wraps its first opaque column onto the first's last",
                               1,
                               kLeftHalf,
                               {0xFF, 100, 0x01, 0x81},
                               1}));

// Anchor in sprite palette entry 1 (pattern 0), its relative in entry 2 (pattern 1), on picture line 100.
struct RelativeCase {
    const char* what;
    std::vector<uint8_t> anchor, relative;
    std::vector<std::pair<unsigned, int>> plane_x;  // plane column and what shows: 1 anchor, 2 relative, 0 neither
    friend void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.what; }
};
class SpriteRelatives : public testing::TestWithParam<RelativeCase> {};

TEST_P(SpriteRelatives, LandWhereTheirAnchorPutsThem) {
    const RelativeCase& c = GetParam();
    Next n;
    n.colour(kSprites, 1, kRed);
    n.colour(kSprites, 2, kGreen);
    n.pattern(0, 1);
    n.pattern(1, 2);
    n.sprite(0, c.anchor);
    n.sprite(1, c.relative);
    n.nr(0x15, 0x01);
    n.compose();
    for (const auto& [x, who] : c.plane_x) {
        const Px px = n.at(2 * x, 100);
        EXPECT_EQ(px == kRedPx ? 1 : px == kGreenPx ? 2 : 0, who) << c.what << " at plane column " << x;
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, SpriteRelatives,
                         testing::Values(
                             // Unified, X scale 2 (factor 4): dx 16 becomes 64.
                             RelativeCase{"unified",
                                          {100, 100, 0x00, 0xC0, 0x30},
                                          {16, 0, 0, 0xC1, 0x40},
                                          {{99, 0}, {100, 1}, {163, 1}, {164, 2}, {227, 2}, {228, 0}}},
                             RelativeCase{"unified, anchor X-mirrored",
                                          {100, 100, 0x08, 0xC0, 0x30},
                                          {16, 0, 0, 0xC1, 0x40},
                                          {{35, 0}, {36, 2}, {99, 2}, {100, 1}, {163, 1}, {164, 0}}},
                             RelativeCase{"after an invisible anchor",
                                          {100, 100, 0x00, 0x40, 0x30},
                                          {16, 0, 0, 0xC1, 0x40},
                                          {{100, 0}, {120, 0}, {164, 0}, {200, 0}}}));

struct BorderCase {
    uint8_t nr15;
    bool over_border;
    friend void PrintTo(const BorderCase& c, std::ostream* os) { *os << "NextReg 0x15 " << int{c.nr15}; }
};
class SpriteBorder : public testing::TestWithParam<BorderCase> {};

// Sprites in the corners of the plane and one across the paper's top left corner.
TEST_P(SpriteBorder, StayInsideThePaperUnlessOverTheBorder) {
    Next n;
    n.colour(kSprites, 1, kRed);
    n.pattern(0, 1);
    const std::vector<std::pair<uint16_t, uint8_t>> at = {{0, 0}, {304, 0}, {0, 240}, {304, 240}, {24, 24}};
    for (size_t s = 0; s < at.size(); ++s)
        n.sprite(static_cast<uint8_t>(s),
                 {static_cast<uint8_t>(at[s].first), at[s].second, static_cast<uint8_t>(at[s].first >> 8), 0x80});
    n.nr(0x15, GetParam().nr15);
    n.compose();
    unsigned inside = 0, outside = 0;
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 640; ++x) {
            if (n.at(x, y) != kRedPx) continue;
            (y >= 32 && y < 224 && x >= 64 && x < 576 ? inside : outside) += 1;
        }
    EXPECT_EQ(inside, 16u * 8) << "the corner sprite's part in the paper";
    if (GetParam().over_border) {
        EXPECT_EQ(outside, 4u * 32 * 16 + (32 * 16 - 16 * 8));
    } else {
        EXPECT_EQ(outside, 0u);
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, SpriteBorder, testing::Values(BorderCase{0x01, false}, BorderCase{0x03, true}));

// ---- Layer 2's shown bank -------------------------------------------------------------------------------------

// A double-buffered program maps the shadow bank (NextReg 0x13, bank 11) over 0x0000-0x3FFF with port 0x123B
// bit 3 and draws into it while NextReg 0x12 (bank 8) stays on the screen; writing NextReg 0x12 flips the buffers.
TEST(Layer2Bank, ThePictureComesFromNextReg12WhateverTheShadowMapping) {
    Next n;
    n.run_48k();
    n.m->write_memory(0x8000, std::vector<uint8_t>{
                                  0x01, 0x3B, 0x12,  // LD BC,0x123B
                                  0x3E, 0x0B,        // LD A,0x0B: shown, write mapping on, shadow bank
                                  0xED, 0x79,        // OUT (C),A
                                  0x3E, kRed,        // LD A,red
                                  0x32, 0x00, 0x00,  // LD (0x0000),A
                                  0x18, 0xFE,        // JR $
                              });
    n.colour(kLayer2, 0, kGreen);  // bank 8 is all zero bytes: green
    n.m->run_frame();
    ASSERT_EQ(n.hw.bus.memory.ram[kNextRamBase + 11 * 0x4000], kRed) << "the shadow bank took the write";
    EXPECT_EQ(n.at(64, 32), kGreenPx) << "bank 8 is shown while the shadow bank is mapped";
    EXPECT_EQ(n.at(300, 150), kGreenPx);
    n.nr(0x12, 11);
    n.compose();
    EXPECT_EQ(n.at(64, 32), kRedPx) << "bank 11 shown";
    EXPECT_EQ(n.at(66, 32), kGreenPx) << "bank 11's other bytes";
    n.hw.out(0x123B, 0x03);  // the mapping back on NextReg 0x12
    n.nr(0x12, 8);
    n.compose();
    EXPECT_EQ(n.at(64, 32), kGreenPx) << "bank 8 shown again";
}

// ---- Timex hi-res ---------------------------------------------------------------------------------------------

struct HiResCase {
    const char* what;
    uint8_t nr43, ink_mask;
    Px ink, paper;
    friend void PrintTo(const HiResCase& c, std::ostream* os) { *os << c.what; }
};
class TimexHiRes : public testing::TestWithParam<HiResCase> {};

// Hi-res colour 2 is the attribute 0x6A (bright, paper 5, ink 2), which ULANext splits by its ink mask as any
// attribute: ink 0x6A AND mask, paper 128 + the bits above the mask.
TEST_P(TimexHiRes, TakesItsColoursThroughTheUlaNextInkMask) {
    const HiResCase& c = GetParam();
    Next n;
    n.colour(kUla, 10, kRed);       // classic: bright ink 2
    n.colour(kUla, 29, kBlue);      // classic: bright paper 5
    n.colour(kUla, 2, kGreen);      // mask 7: ink 2
    n.colour(kUla, 141, kCyan);     // mask 7: paper 128 + 13
    n.colour(kUla, 131, kWhite);    // mask 0x1F: paper 128 + 3
    n.colour(kUla, 0x6A, kYellow);  // mask 0xFF: ink 0x6A
    n.nr(0x4A, kGrey);
    n.nr(0x42, c.ink_mask);
    n.nr(0x43, c.nr43);
    n.hw.write_mem(0x4000, 0xF0, 0);  // output pixels 0-7 of the line: ink, ink, ink, ink, paper...
    n.hw.write_mem(0x6000, 0x0F, 0);  // 8-15: paper... ink
    n.hw.out(0x00FF, 0x16);
    ASSERT_EQ(n.hw.bus.port_ff, 0x16);
    n.compose();
    EXPECT_EQ(n.at(64, 32), c.ink) << c.what;
    EXPECT_EQ(n.at(68, 32), c.paper) << c.what;
    EXPECT_EQ(n.at(72, 32), c.paper) << c.what << ": the second screen's byte";
    EXPECT_EQ(n.at(76, 32), c.ink) << c.what << ": the second screen's byte";
}
INSTANTIATE_TEST_SUITE_P(Cases, TimexHiRes,
                         testing::Values(HiResCase{"ULANext off", 0x00, 0x07, kRedPx, kBluePx},
                                         HiResCase{"ink mask 7", 0x01, 0x07, kGreenPx, kCyanPx},
                                         HiResCase{"ink mask 0x1F", 0x01, 0x1F, kRedPx, kWhitePx},
                                         HiResCase{"ink mask 0xFF: the paper is the fallback", 0x01, 0xFF, kYellowPx,
                                                   Px{109, 109, 109}}));

// ---- Power-on palettes ----------------------------------------------------------------------------------------

struct PowerOnCase {
    const char* what;
    void (*draw)(Next&);
    unsigned x, y;
    Px expected;
    friend void PrintTo(const PowerOnCase& c, std::ostream* os) { *os << c.what; }
};
class PowerOnPalette : public testing::TestWithParam<PowerOnCase> {};

// Nothing is written to any palette: each layer shows the colours its reset palette gives.
TEST_P(PowerOnPalette, ShowsEachLayerInItsResetColours) {
    const PowerOnCase& c = GetParam();
    Next n;
    c.draw(n);
    n.compose();
    EXPECT_EQ(n.at(c.x, c.y), c.expected) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerOnPalette,
    testing::Values(
        // Layer 2 bytes are their own colours.
        PowerOnCase{"Layer 2 red byte",
                    [](Next& n) {
                        n.layer2_byte(1, kRed);
                        n.hw.out(0x123B, 0x02);
                    },
                    66, 32, kRedPx},
        PowerOnCase{"Layer 2 0x71 byte",
                    [](Next& n) {
                        n.layer2_byte(256, 0x71);
                        n.hw.out(0x123B, 0x02);
                    },
                    64, 33, Px{109, 146, 109}},
        PowerOnCase{"sprite green pattern",
                    [](Next& n) {
                        n.pattern(0, kGreen);
                        n.sprite(0, {132, 82, 0x00, 0x80});
                        n.nr(0x15, 0x01);
                    },
                    kProbeX, kProbeY, kGreenPx},
        PowerOnCase{"tilemap nibble 3 over the border",
                    [](Next& n) {
                        for (int k = 0; k < 32; ++k) n.hw.write_mem(static_cast<uint16_t>(0x7000 + k), 0x33, 0);
                        n.nr(0x6E, 0x20);
                        n.nr(0x6F, 0x30);
                        n.nr(0x6B, 0x80);
                    },
                    4, 4, kBluePx},
        // Bright magenta (attribute 0x58) is 0xE7, so it is no transparent paper showing the fallback 0xE3.
        PowerOnCase{"bright magenta paper", [](Next& n) { n.hw.write_mem(0x5800, 0x58, 0); }, 64, 32, Px{255, 36, 255}},
        // ULANext with ink mask 7: paper 7 is entry 135, the ninth repeat of white.
        PowerOnCase{"ULANext paper entry 135",
                    [](Next& n) {
                        n.hw.write_mem(0x5800, 0x38, 0);
                        n.nr(0x43, 0x01);
                    },
                    64, 32, Px{182, 182, 182}}));

// ---- Changes made while the frame is drawn ----------------------------------------------------------------------

// Waits for display line `line` (NextReg 0x1F; line 0 is picture line 32), runs `action`, then loops.
std::vector<uint8_t> at_line(uint8_t line, const std::vector<uint8_t>& action) {
    std::vector<uint8_t> code = {
        0x01, 0x3B, 0x24,  // LD BC,0x243B
        0x3E, 0x1F,        // LD A,0x1F
        0xED, 0x79,        // OUT (C),A
        0x04,              // INC B: 0x253B
        0xED, 0x78,        // IN A,(C)
        0xFE, line,        // CP line
        0x20, 0xFA,        // JR NZ,-6
    };
    code.insert(code.end(), action.begin(), action.end());
    code.insert(code.end(), {0x18, 0xFE});  // JR $
    return code;
}
// OUT (port),v `times` times in a row.
std::vector<uint8_t> out_to(uint16_t port, uint8_t v, int times = 1) {
    std::vector<uint8_t> code = {0x01, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x3E, v};
    for (int k = 0; k < times; ++k) code.insert(code.end(), {0xED, 0x79});
    return code;
}
std::vector<uint8_t> store_at(uint16_t addr, uint8_t v) {
    return {0x3E, v, 0x32, static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8)};  // LD A,v; LD (addr),A
}

constexpr uint32_t kBank5 = kNextRamBase + 5 * 0x4000;
constexpr uint32_t kBank7 = kNextRamBase + 7 * 0x4000;

void fill(Next& n, uint32_t phys, uint32_t size, uint8_t v) {
    std::fill_n(n.hw.bus.memory.ram.begin() + phys, size, v);
}
// Blank pixels under white paper (attribute 0x38) on the normal screen.
void white_paper(Next& n) {
    fill(n, kBank5, 0x1800, 0x00);
    fill(n, kBank5 + 0x1800, 0x300, 0x38);
}
// A 16x16 sprite of palette entry 1 (red) at plane (100, 100), shown in the paper.
void red_sprite(Next& n) {
    n.colour(kSprites, 1, kRed);
    n.colour(kSprites, 2, kGreen);
    n.pattern(0, 1);
    n.sprite(0, {100, 100, 0, 0x80});
    n.nr(0x15, 0x01);
}

struct MidFrameCase {
    const char* what;
    void (*setup)(Next&);
    uint8_t line;  // the display line of the change
    std::vector<uint8_t> action;
    uint8_t nr03 = 0x91;  // the machine timing: 48K unless the change needs another
    friend void PrintTo(const MidFrameCase& c, std::ostream* os) { *os << c.what; }
};
class MidFrame : public testing::TestWithParam<MidFrameCase> {};

// Each picture line of the frame with the change: 'b' drawn as before it, 'a' as after it, '=' the same either
// way, '?' neither. The lines the beam had passed are drawn before the change, the others after it (the line of
// the change itself may be either).
TEST_P(MidFrame, LinesThePassedBeamDrewKeepTheOldPicture) {
    const MidFrameCase& c = GetParam();
    Next before, changed;
    for (Next* n : {&before, &changed}) {
        c.setup(*n);
        n->nr(0x03, c.nr03);
        n->m->set_register(0, 0x8000);
    }
    before.m->write_memory(0x8000, at_line(c.line, {}));
    changed.m->write_memory(0x8000, at_line(c.line, c.action));
    before.m->run_frame();
    changed.m->run_frame();
    const auto copy = [](std::span<const uint8_t> f) { return std::vector<uint8_t>(f.begin(), f.end()); };
    const std::vector<uint8_t> old_frame = copy(before.m->framebuffer()), mid_frame = copy(changed.m->framebuffer());
    changed.m->run_frame();
    const std::vector<uint8_t> new_frame = copy(changed.m->framebuffer());

    const auto row = [](const std::vector<uint8_t>& f, unsigned y) { return f.begin() + y * 640 * 3; };
    std::string lines;
    for (unsigned y = 0; y < 256; ++y) {
        const bool as_old = std::equal(row(mid_frame, y), row(mid_frame, y + 1), row(old_frame, y));
        const bool as_new = std::equal(row(mid_frame, y), row(mid_frame, y + 1), row(new_frame, y));
        lines += as_old && as_new ? '=' : as_old ? 'b' : as_new ? 'a' : '?';
    }
    const size_t line = c.line + 32u;
    EXPECT_NE(lines.find('b'), std::string::npos) << c.what << ": " << lines;
    EXPECT_NE(lines.find('a'), std::string::npos) << c.what << ": " << lines;
    EXPECT_EQ(lines.substr(0, line - 1).find_first_not_of("b="), std::string::npos) << c.what << ": " << lines;
    EXPECT_EQ(lines.substr(line + 1).find_first_not_of("a="), std::string::npos) << c.what << ": " << lines;
}

INSTANTIATE_TEST_SUITE_P(
    Ports, MidFrame,
    testing::Values(
        MidFrameCase{"port 0x123B shows Layer 2",
                     [](Next& n) { fill(n, kNextRamBase + 16 * 0x2000, 0xC000, 0x1C); }, 100, out_to(0x123B, 0x02)},
        MidFrameCase{"port 0x57 hides a sprite halfway down", red_sprite, 76,
                     out_to(0x303B, 0) + out_to(0x0057, 100) + out_to(0x0057, 100) + out_to(0x0057, 0) +
                         out_to(0x0057, 0x00)},
        MidFrameCase{"port 0x5B repaints a drawn and an undrawn pattern row", red_sprite, 70,
                     out_to(0x303B, 0x80) + out_to(0x005B, 2, 16) + out_to(0x303B, 0x00) + out_to(0x005B, 2, 16)},
        MidFrameCase{"port 0xFF shows the second screen",
                     [](Next& n) {
                         white_paper(n);
                         fill(n, kBank5 + 0x2000, 0x1800, 0x00);
                         fill(n, kBank5 + 0x3800, 0x300, 0x10);
                     },
                     100, out_to(0x00FF, 0x01)},
        MidFrameCase{"port 0x7FFD shows the shadow screen",
                     [](Next& n) {
                         white_paper(n);
                         fill(n, kBank7, 0x1800, 0x00);
                         fill(n, kBank7 + 0x1800, 0x300, 0x10);
                     },
                     100, out_to(0x7FFD, 0x08), 0xB3},
        MidFrameCase{"screen writes to a drawn and an undrawn attribute row", white_paper, 100,
                     store_at(0x5800, 0x10) + store_at(0x5AFF, 0x10)},
        MidFrameCase{"port 0xFF3B turns ULA+ on",
                     white_paper, 100, out_to(0xBF3B, 0x40) + out_to(0xFF3B, 0x01)},
        MidFrameCase{"port 0xFF3B changes the ULA+ paper colour",
                     [](Next& n) {
                         white_paper(n);
                         n.nr(0x68, 0x08);
                     },
                     100, out_to(0xBF3B, 15) + out_to(0xFF3B, 0x1C)}));

// A ULA+ on/off write through port 0xFF3B is a NextReg 0x68 write: its event and its entry in the change log.
TEST(UlaPlusPort, ModeWriteIsANextRegWrite) {
    Next n;
    n.m->reset();  // the change log starts with the first reset
    n.hw.debug.set_hook_mask(kHookNextRegWrite, std::nullopt);
    n.hw.out(0xBF3B, 0x40);
    const uint32_t changes = n.hw.debug.changes();
    n.hw.out(0xFF3B, 0x01);
    EXPECT_EQ(n.hw.read_nextreg(0x68) & 0x08, 0x08);
    EXPECT_EQ(n.hw.debug.changes(), changes + 1);
    const std::vector<DebugEvent> events = n.hw.debug.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, static_cast<uint8_t>(DebugEventKind::NextRegWrite));
    EXPECT_EQ(events[0].fields.at(0), 0x68u);
    EXPECT_EQ(events[0].fields.at(1), 0x08u);
}

}  // namespace
