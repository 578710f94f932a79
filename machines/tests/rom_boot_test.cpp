// Real ROMs on the 16K and 48K: the boot screen, typing through the key matrix, and the beeper's pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/tests/key_typing.h"
#include "machines/tests/screen_text.h"
#include "spectrum/rom_file.h"

namespace {

using Rom = std::array<uint8_t, 0x4000>;

std::optional<Rom> load_rom(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto rom = read_rom(path);
    if (!rom) return std::nullopt;
    Rom out;
    std::copy(rom->begin(), rom->end(), out.begin());
    return out;
}

const std::filesystem::path kRom48 = std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / "48.rom";

template <class M>
std::string screen_line(const Rom& rom, const M& m, int row) {
    return screen_text(rom, m.bus().memory.ram, row);
}

// The same text read back from the rendered picture: a pixel darker than half intensity is ink.
template <class M>
std::string picture_line(const Rom& rom, const M& m, int row) {
    const auto fb = m.framebuffer();
    return decode_line(rom, row, [&](int r, int c, int l) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const size_t x = 48 + c * 8 + bit, y = 56 + r * 8 + l;
            const uint8_t green = fb[(y * 352 + x) * 3 + 1];
            if (green < 108) byte |= static_cast<uint8_t>(0x80 >> bit);
        }
        return byte;
    });
}

const std::string kCopyright = "\x7F 1982 Sinclair Research Ltd    ";

template <class M>
class RomBoot : public testing::Test {};
using Models = testing::Types<Spectrum16KMachine, Spectrum48KMachine>;
TYPED_TEST_SUITE(RomBoot, Models);

TYPED_TEST(RomBoot, ShowsTheCopyrightMessage) {
    const auto rom = load_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    TypeParam m(*rom);
    for (int i = 0; i < 100; ++i) m.run_frame();
    EXPECT_EQ(screen_line(*rom, m, 23), kCopyright);
    EXPECT_EQ(picture_line(*rom, m, 23), kCopyright);
}

TYPED_TEST(RomBoot, EvaluatesATypedLine) {
    const auto rom = load_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    TypeParam m(*rom);
    for (int i = 0; i < 100; ++i) m.run_frame();
    type_key(m, 5, 0);        // P: PRINT in keyword mode
    type_key(m, 3, 0);        // 1
    type_key(m, 6, 2, true);  // SYMBOL SHIFT + K: +
    type_key(m, 3, 0);        // 1
    type_key(m, 6, 0);        // ENTER
    for (int i = 0; i < 20; ++i) m.run_frame();
    EXPECT_EQ(screen_line(*rom, m, 0).substr(0, 2), "2 ");
    EXPECT_EQ(screen_line(*rom, m, 23).substr(0, 10), "0 OK, 0:1 ");
}

TEST(OpenSeRom, BootsToAStablePicture) {
    const auto rom = load_rom(OPENSE_ROM);
    if (!rom)
        GTEST_SKIP() << korvale_test::missing_material("missing ROM " OPENSE_ROM " (Debian package opense-basic)");
    Spectrum48KMachine m(*rom);
    for (int i = 0; i < 100; ++i) m.run_frame();
    const std::vector<uint8_t> first(m.framebuffer().begin(), m.framebuffer().end());
    // Same flash phase 32 frames later.
    for (int i = 0; i < 32; ++i) m.run_frame();
    EXPECT_TRUE(std::equal(first.begin(), first.end(), m.framebuffer().begin()));
    size_t ink = 0;
    for (size_t i = 0; i < first.size(); i += 3) ink += first[i] != first[0] || first[i + 1] != first[1];
    EXPECT_GT(ink, 100u) << "the picture is blank";  // one line of text is about 300 ink pixels
}

// A program toggling EAR every 1,748 T-states (about 1,001 Hz) comes out of the ring at that pitch.
TEST(Beeper48K, ToneHasItsFrequency) {
    // DI; LD A,0x10; loop: OUT (0xFE),A; XOR 0x10; LD B,132; wait: DJNZ wait; JR loop
    Spectrum48KMachine m([] {
        Rom rom{};
        const uint8_t program[] = {0xF3, 0x3E, 0x10, 0xD3, 0xFE, 0xEE, 0x10, 0x06, 132, 0x10, 0xFE, 0x18, 0xF6};
        std::copy(std::begin(program), std::end(program), rom.begin());
        return rom;
    }());
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> samples, chunk(8192);
    for (int frame = 0; frame < 60; ++frame) {
        m.run_frame();
        const size_t n = consumer.pop(chunk.data(), chunk.size());
        if (frame >= 10) samples.insert(samples.end(), chunk.begin(), chunk.begin() + n);
    }
    ASSERT_GT(samples.size(), 40000u);
    double mean = 0;
    for (float s : samples) mean += s;
    mean /= static_cast<double>(samples.size());
    int rising = 0;
    for (size_t i = 1; i < samples.size(); ++i) rising += samples[i - 1] < mean && samples[i] >= mean;
    const double seconds = static_cast<double>(samples.size()) / 44100.0;
    // Contention of the OUT in the screen lines stretches a few periods; 1% covers it.
    EXPECT_NEAR(rising / seconds, 3'500'000.0 / (2 * 1748), 10.0);
}

}  // namespace
