// Real code on the Next: 48K BASIC loaded into the ROM banks in configuration mode, as the boot firmware does,
// then started by a machine-type write; the copyright line must appear at 3.5 MHz and at 28 MHz.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/test_material.h"
#include "machines/tests/key_typing.h"
#include "machines/tests/screen_text.h"
#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"
#include "spectrum/rom_file.h"

namespace {

const std::string kCopyright = "\x7F 1982 Sinclair Research Ltd    ";

struct SpeedCase {
    uint8_t nr07;
    const char* what;
};

class NextBoot : public testing::TestWithParam<SpeedCase> {};

TEST_P(NextBoot, Shows48KBasicCopyright) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, GetParam().nr07);
    for (int i = 0; i < 100; ++i) m->run_frame();
    const auto& ram = m->bus().memory.ram;
    const std::span<const uint8_t> screen(ram.data() + 0x54000, 6912);  // RAM bank 5
    EXPECT_EQ(screen_text(*rom, screen, 23), kCopyright) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Speeds, NextBoot, testing::Values(SpeedCase{0, "3.5 MHz"}, SpeedCase{3, "28 MHz"}),
                         [](const auto& info) { return info.param.nr07 == 0 ? "At3_5MHz" : "At28MHz"; });

// The picture: the 640x256 frame, two output pixels per ULA pixel with the paper at (64, 32), shows the same
// text as screen memory; a pixel darker than half intensity is ink.
TEST(NextBasic, RendersItsCopyrightScreen) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, 0);
    for (int i = 0; i < 100; ++i) m->run_frame();
    const auto fb = m->framebuffer();
    const std::string picture = decode_line(*rom, 23, [&](int r, int c, int l) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const size_t x = 64 + (c * 8 + bit) * 2, y = 32 + r * 8 + l;
            if (fb[(y * 640 + x) * 3 + 1] < 108) byte |= static_cast<uint8_t>(0x80 >> bit);
        }
        return byte;
    });
    EXPECT_EQ(picture, kCopyright);
    // The border (white after the ROM's start-up) frames the paper.
    EXPECT_GT(fb[(10 * 640 + 10) * 3], 150);
}

// The keyboard through the Next's port map: BASIC reads the typed line and prints its result.
TEST(NextBasic, EvaluatesATypedLine) {
    const auto rom = load_next_test_rom();
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, 0);
    for (int i = 0; i < 100; ++i) m->run_frame();
    type_key(*m, 5, 0);        // P: PRINT in keyword mode
    type_key(*m, 3, 0);        // 1
    type_key(*m, 6, 2, true);  // SYMBOL SHIFT + K: +
    type_key(*m, 3, 0);        // 1
    type_key(*m, 6, 0);        // ENTER
    for (int i = 0; i < 20; ++i) m->run_frame();
    const std::span<const uint8_t> screen(m->bus().memory.ram.data() + 0x54000, 6912);
    EXPECT_EQ(screen_text(*rom, screen, 0).substr(0, 2), "2 ");
    EXPECT_EQ(screen_text(*rom, screen, 23).substr(0, 10), "0 OK, 0:1 ");
}

}  // namespace
