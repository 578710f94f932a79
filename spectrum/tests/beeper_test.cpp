/*
 * Checks that the beeper turns timed flag changes into a waveform of the right level, length and
 * pitch. The tests call set_level with a T-state counted from the start of the current frame, then
 * end_frame, which closes the frame and hands back its samples as floats scaled by 1/32767. Level,
 * flags and the unfinished part of a sample carry over between frames, so several tests need a
 * second frame to see their result.
 */
#include "spectrum/beeper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kClock48 = 3500000;
constexpr uint32_t kFrame48 = 69888;

struct LevelCase {
    bool ear;
    bool mic;
    bool tape;
    int32_t level;
};

class BeeperLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(BeeperLevel, SamplesSettleAtTheLevel) {
    const LevelCase& c = GetParam();
    Beeper beeper(kClock48, 44100);
    beeper.set_level(100, c.ear, c.mic, c.tape);
    EXPECT_EQ(beeper.level(), c.level);
    beeper.end_frame(kFrame48);
    // The first frame contains the rise at T-state 100 and is dropped; this one must be flat from
    // end to end.
    const std::vector<float>& samples = beeper.end_frame(kFrame48);
    ASSERT_FALSE(samples.empty());
    for (float s : samples) EXPECT_FLOAT_EQ(s, static_cast<float>(c.level) / 32767.0f);
}

// EAR gives 20000; MIC adds 5000 when it differs from the tape input.
INSTANTIATE_TEST_SUITE_P(Flags, BeeperLevel,
                         testing::Values(LevelCase{true, true, false, 25000}, LevelCase{false, false, true, 5000},
                                         LevelCase{true, false, false, 20000}, LevelCase{false, true, false, 5000},
                                         LevelCase{false, true, true, 0}, LevelCase{true, true, true, 20000},
                                         LevelCase{true, false, true, 25000}));

TEST(Beeper, StoresTheFlagsWhenTheLevelStays) {
    Beeper beeper(kClock48, 44100);
    beeper.set_level(10, false, true, true);
    EXPECT_EQ(beeper.level(), 0);
    EXPECT_FALSE(beeper.ear());
    EXPECT_TRUE(beeper.mic());
    EXPECT_TRUE(beeper.tape_level());
    for (float s : beeper.end_frame(kFrame48)) ASSERT_EQ(s, 0.0f);

    // The tape edge then flips the level through the stored MIC.
    beeper.set_level(0, beeper.ear(), beeper.mic(), false);
    EXPECT_EQ(beeper.level(), 5000);
}

TEST(Beeper, FrameLengthFollowsTheRates) {
    Beeper beeper(3546900, 48000);
    // 70908 T-states at 3,546,900 Hz are 959.59 samples at 48 kHz.
    const size_t first = beeper.end_frame(70908).size();
    // Two frames come to 1919.19 samples, so the second yields 1919 - 959 = 960: the fraction left
    // by the first is carried over.
    const size_t second = beeper.end_frame(70908).size();
    EXPECT_EQ(first, 959u);
    EXPECT_EQ(second, 960u);
    EXPECT_EQ(beeper.samples().size(), second);
}

struct ToneCase {
    double hz;
    uint32_t sample_rate;
};

class BeeperTone : public testing::TestWithParam<ToneCase> {};

TEST_P(BeeperTone, ZeroCrossingsGiveTheToggleFrequency) {
    const ToneCase& c = GetParam();
    Beeper beeper(kClock48, c.sample_rate);
    const double half_period = kClock48 / (2.0 * c.hz);  // T-states between toggles
    std::vector<float> out;
    bool ear = false;
    int toggle = 1;
    for (uint64_t frame = 0; frame < 15; ++frame) {
        const uint64_t start = frame * kFrame48;
        for (;; ++toggle) {
            // Rounded from the tone's start rather than summed toggle by toggle, so rounding
            // errors do not build up into a wrong pitch.
            const auto at = static_cast<uint64_t>(std::llround(toggle * half_period));
            // The toggle is left uncounted and placed in the next frame. At 1000 Hz toggle 40
            // falls at 70000, so frame 1 sets it at 70000 - 69888 = 112.
            if (at >= start + kFrame48) break;
            ear = !ear;
            beeper.set_level(static_cast<uint32_t>(at - start), ear, false, false);
        }
        const std::vector<float>& s = beeper.end_frame(kFrame48);
        out.insert(out.end(), s.begin(), s.end());
    }

    // Rising passes through the middle level, placed between samples by interpolation.
    const float mid = 10000.0f / 32767.0f;
    std::vector<double> rising;
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i - 1] < mid && out[i] >= mid) rising.push_back((i - 1) + (mid - out[i - 1]) / (out[i] - out[i - 1]));
    }
    // The 15 frames last about 0.3 s, so even 440 Hz, the lowest tone, gives about 130 rises.
    ASSERT_GT(rising.size(), 100u);
    // n rises span n - 1 periods; averaging over them shrinks the error of the two end points.
    const double period = (rising.back() - rising.front()) / static_cast<double>(rising.size() - 1);
    EXPECT_NEAR(c.sample_rate / period, c.hz, c.hz * 0.001);
}

INSTANTIATE_TEST_SUITE_P(Tones, BeeperTone,
                         testing::Values(ToneCase{1000.0, 44100}, ToneCase{440.0, 48000}, ToneCase{3000.0, 22050}));

}  // namespace
