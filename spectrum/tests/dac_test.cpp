/*
 * Checks a four-channel DAC whose first two channels feed the left side and last two the right. A
 * write updates that side's level at once in last_left or last_right, and end_frame then renders
 * both sides into float vectors of equal length. Output follows changes of level, not the level
 * itself, which is why a restored DAC is silent until its next write.
 */
#include "spectrum/dac.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kClock = 3546900;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kFrame = 70908;

// Two frames, so the second holds only the settled level.
void settle(Dac& dac) {
    dac.end_frame(kFrame);
    dac.end_frame(kFrame);
}

// 0x80 on both channels of a side is the zero point: (128 + 128) * 60 - 15360 = 0. A new DAC must
// already be there, or the first write would make an audible step.
TEST(Dac, SilentLevelsMakeNoStep) {
    Dac dac(kClock, kRate);
    for (int ch = 0; ch < 4; ++ch) dac.write(100, ch, 0x80);
    EXPECT_EQ(dac.last_left, 0);
    EXPECT_EQ(dac.last_right, 0);
    const size_t n = dac.end_frame(kFrame);
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(dac.left_samples[i], 0.0f);
        ASSERT_EQ(dac.right_samples[i], 0.0f);
    }
}

struct SideCase {
    std::array<uint8_t, 4> levels;
    int32_t left;
    int32_t right;
};

class DacSides : public testing::TestWithParam<SideCase> {};

TEST_P(DacSides, ChannelPairsSumIntoTheirSide) {
    const SideCase& c = GetParam();
    Dac dac(kClock, kRate);
    // The writes are 1000 clocks apart, so a side reaches its sum in two steps within the first
    // frame.
    for (int ch = 0; ch < 4; ++ch) dac.write(static_cast<uint32_t>(ch * 1000), ch, c.levels[ch]);
    EXPECT_EQ(dac.last_left, c.left);
    EXPECT_EQ(dac.last_right, c.right);
    settle(dac);
    ASSERT_FALSE(dac.left_samples.empty());
    EXPECT_EQ(dac.left_samples.size(), dac.right_samples.size());
    EXPECT_FLOAT_EQ(dac.left_samples.back(), static_cast<float>(c.left) / 32767.0f);
    EXPECT_FLOAT_EQ(dac.right_samples.back(), static_cast<float>(c.right) / 32767.0f);
}

// Each side is (a + b) * 60 - 15360: -15360 at both channels 0, +15240 at both 0xFF.
INSTANTIATE_TEST_SUITE_P(Levels, DacSides,
                         testing::Values(SideCase{{0xFF, 0xFF, 0x00, 0x00}, 15240, -15360},
                                         SideCase{{0x00, 0x00, 0xFF, 0xFF}, -15360, 15240},
                                         SideCase{{0xFF, 0x00, 0x80, 0x80}, -60, 0},
                                         SideCase{{0x80, 0x81, 0x7F, 0x80}, 60, -60},
                                         SideCase{{0x80, 0x80, 0x80, 0xC0}, 0, 3840}));

// Restoring sets the reference level without a delta, so loading a state makes no click. From then
// on the samples show the distance from that level, not the level: after the write, last_left is
// (128 + 255) * 60 - 15360 = 7620, but the output settles at -7620.
TEST(Dac, RestoreTakesTheLevelsWithoutAStep) {
    Dac dac = Dac::restore(kClock, kRate, {0xFF, 0xFF, 0x00, 0x00});
    EXPECT_EQ(dac.last_left, 15240);
    EXPECT_EQ(dac.last_right, -15360);
    settle(dac);
    for (float s : dac.left_samples) ASSERT_EQ(s, 0.0f);

    // The next write steps from the restored level: 7620 - 15240 on the left.
    dac.write(0, 0, 0x80);
    EXPECT_EQ(dac.last_left, 7620);
    settle(dac);
    EXPECT_FLOAT_EQ(dac.left_samples.back(), -7620.0f / 32767.0f);
    for (float s : dac.right_samples) ASSERT_EQ(s, 0.0f);
}

TEST(Dac, AnyStoredRatesAreSafe) {
    const std::vector<std::pair<uint32_t, uint32_t>> rates = {
        {0, 0}, {0, kRate}, {kClock, 0}, {1, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
    for (auto [clock, rate] : rates) {
        Dac dac = Dac::restore(clock, rate, {0x00, 0xFF, 0x12, 0x34});
        // The latest possible time and the longest possible frame are combined with each pair of
        // rates; the sample count must stay within the largest capacity a buffer may have.
        dac.write(0xFFFFFFFF, 3, 0xFF);
        const size_t n = dac.end_frame(0xFFFFFFFF);
        EXPECT_LE(n, BlipBuffer::kMaxCapacity) << clock << " -> " << rate;
        EXPECT_EQ(dac.right_samples.size(), n);
    }
}

TEST(Dac, SerialisesRatesThenLevels) {
    Dac dac(kClock, kRate);
    std::vector<std::string> names;
    // Takes fields of any type and keeps just their names, so the comparison fails if a field is
    // added, dropped, renamed or moved.
    auto collect = [&](const char* name, auto&) { names.emplace_back(name); };
    visit_fields(collect, dac);
    EXPECT_EQ(names, (std::vector<std::string>{"clock_rate", "sample_rate", "levels"}));
}

}  // namespace
