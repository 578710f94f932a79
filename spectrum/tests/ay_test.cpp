#include "spectrum/ay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// A clock of 16 x the sample rate: each run(16) is one sample, one chip tick and one envelope clock.
Ay one_tick_per_sample(bool ay_mode = true) { return Ay(16000.0, 1000, ay_mode); }

void set(Ay& ay, uint8_t reg, uint8_t value) {
    ay.select(reg);
    ay.write(value);
}

constexpr uint8_t kToneOnly = 0x38;  // R7: noise off on all channels, tones on
constexpr uint8_t kAlwaysOn = 0x3F;  // R7: tone and noise off, so a channel just outputs its amplitude

struct MaskCase {
    uint8_t reg;
    uint8_t stored;  // after writing 0xFF
};

class AyRegisterMask : public testing::TestWithParam<MaskCase> {};

TEST_P(AyRegisterMask, KeepsTheChipsBits) {
    Ay ay = one_tick_per_sample();
    set(ay, GetParam().reg, 0xFF);
    EXPECT_EQ(ay.regs[GetParam().reg], GetParam().stored);
    EXPECT_EQ(ay.read(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(AllRegisters, AyRegisterMask,
                         testing::Values(MaskCase{0, 0xFF}, MaskCase{1, 0x0F}, MaskCase{2, 0xFF}, MaskCase{3, 0x0F},
                                         MaskCase{4, 0xFF}, MaskCase{5, 0x0F}, MaskCase{6, 0x1F}, MaskCase{7, 0xFF},
                                         MaskCase{8, 0x1F}, MaskCase{9, 0x1F}, MaskCase{10, 0x1F}, MaskCase{11, 0xFF},
                                         MaskCase{12, 0xFF}, MaskCase{13, 0x0F}, MaskCase{14, 0xFF},
                                         MaskCase{15, 0xFF}));

struct ToneCase {
    int channel;
    uint8_t fine;
    uint8_t coarse;       // written unmasked; the chip keeps four bits
    std::string pattern;  // channel high (1) or low (0) after each tick
};

class AyTone : public testing::TestWithParam<ToneCase> {};

TEST_P(AyTone, FlipsOncePerPeriodPlusOneTicks) {
    const ToneCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 7, kToneOnly);
    set(ay, static_cast<uint8_t>(2 * c.channel), c.fine);
    set(ay, static_cast<uint8_t>(2 * c.channel + 1), c.coarse);
    set(ay, static_cast<uint8_t>(8 + c.channel), 0x0F);
    std::string got;
    for (size_t i = 0; i < c.pattern.size(); ++i) {
        ay.run(16);
        got += ay.samples[c.channel].back() > 0.0f ? '1' : '0';
    }
    EXPECT_EQ(got, c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Periods, AyTone,
                         testing::Values(ToneCase{0, 0, 0, "11001100"},  // 0 counts as 1
                                         ToneCase{0, 1, 0, "11001100"},  // flips every second tick
                                         ToneCase{1, 2, 0, "111000111"}, ToneCase{2, 3, 0, "1111000011"},
                                         ToneCase{2, 0, 0x10, "11001100"},  // coarse bit 4 is dropped
                                         ToneCase{0, 0, 0x01, "1111111111"}));

struct NoisePeriodCase {
    uint8_t r6;
    std::vector<int> shift_ticks;  // ticks 1..8 at which the register shifts
};

class AyNoisePeriod : public testing::TestWithParam<NoisePeriodCase> {};

TEST_P(AyNoisePeriod, ShiftsOncePerPeriodPlusOneTicks) {
    Ay ay = one_tick_per_sample();
    set(ay, 6, GetParam().r6);
    std::vector<int> got;
    for (int tick = 1; tick <= 8; ++tick) {
        const uint32_t before = ay.noise_lfsr;
        ay.run(16);
        if (ay.noise_lfsr != before) got.push_back(tick);
    }
    EXPECT_EQ(got, GetParam().shift_ticks);
}

INSTANTIATE_TEST_SUITE_P(Periods, AyNoisePeriod,
                         testing::Values(NoisePeriodCase{0, {1, 3, 5, 7}}, NoisePeriodCase{1, {1, 3, 5, 7}},
                                         NoisePeriodCase{0x21, {1, 3, 5, 7}},  // bit 5 is dropped
                                         NoisePeriodCase{2, {1, 4, 7}}, NoisePeriodCase{5, {1, 7}}));

TEST(AyNoise, RegisterFollowsItsFeedback) {
    // From 1: a set bit 0 feeds back as 0x12000; the output flips whenever bits 0 and 1 differ.
    struct Expect {
        int shifts;
        uint32_t lfsr;
        bool toggle;
    };
    const std::vector<Expect> table = {{1, 0x12000, true}, {13, 0x12, true},    {14, 0x9, false},   {15, 0x12004, true},
                                       {16, 0x9002, true}, {17, 0x4801, false}, {18, 0x10400, true}};
    Ay ay = one_tick_per_sample();  // noise period 0: a shift every second tick, the first at tick 1
    int shifts = 0;
    for (const Expect& e : table) {
        for (; shifts < e.shifts; ++shifts) ay.run(shifts == 0 ? 16 : 32);
        EXPECT_EQ(ay.noise_lfsr, e.lfsr) << "after " << e.shifts << " shifts";
        EXPECT_EQ(ay.noise_toggle, e.toggle) << "after " << e.shifts << " shifts";
    }
}

struct MixerCase {
    uint8_t r7;
    bool tone_high;
    bool noise_toggle;
    bool on;
};

class AyMixer : public testing::TestWithParam<MixerCase> {};

TEST_P(AyMixer, DisableBitsForceTheirSourceHigh) {
    const MixerCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 7, c.r7);
    set(ay, 8, 0x0F);
    ay.tone_counter[0] = 100;  // no flip and no shift during the tick
    ay.noise_counter = 100;
    ay.tone_high[0] = c.tone_high;
    ay.noise_toggle = c.noise_toggle;
    ay.run(16);
    EXPECT_EQ(ay.samples[0].at(0), c.on ? 1.0f : 0.0f);
}

INSTANTIATE_TEST_SUITE_P(ChannelA, AyMixer,
                         testing::Values(MixerCase{0x00, true, true, true}, MixerCase{0x00, false, true, false},
                                         MixerCase{0x00, true, false, false}, MixerCase{0x01, false, true, true},
                                         MixerCase{0x01, false, false, false}, MixerCase{0x08, true, false, true},
                                         MixerCase{0x08, false, false, false}, MixerCase{0x09, false, false, true},
                                         MixerCase{0x36, false, false, false}));  // B and C bits leave A alone

struct VolumeCase {
    bool ay_mode;
    uint8_t volume;
    uint8_t env_level;
    float amplitude;
};

class AyVolume : public testing::TestWithParam<VolumeCase> {};

TEST_P(AyVolume, MapsThroughTheTable) {
    const VolumeCase& c = GetParam();
    for (int ch = 0; ch < 3; ++ch) {
        Ay ay = one_tick_per_sample(c.ay_mode);
        set(ay, 7, kAlwaysOn);
        set(ay, 11, 0xFF);  // the envelope stays put during the sample
        set(ay, 12, 0xFF);
        set(ay, static_cast<uint8_t>(8 + ch), c.volume);
        ay.env_level = c.env_level;
        ay.run(16);
        EXPECT_FLOAT_EQ(ay.samples[ch].at(0), c.amplitude) << "channel " << ch;
        EXPECT_EQ(ay.samples[(ch + 1) % 3].at(0), 0.0f) << "other channels are silent";
    }
}

// Fixed volume v is level 2v + 1; AY mode looks up level / 2, YM mode the level itself (divided by 255).
INSTANTIATE_TEST_SUITE_P(Levels, AyVolume,
                         testing::Values(VolumeCase{true, 0x0F, 0, 1.0f}, VolumeCase{true, 0x07, 0, 0.13691f},
                                         VolumeCase{true, 0x01, 0, 0.01374f}, VolumeCase{true, 0x00, 31, 0.0f},
                                         VolumeCase{false, 0x00, 31, 0.0f},  // silent, not level 1
                                         VolumeCase{false, 0x01, 0, 2.0f / 255},
                                         VolumeCase{false, 0x07, 0, 19.0f / 255}, VolumeCase{false, 0x0F, 0, 1.0f},
                                         VolumeCase{true, 0x10, 20, 0.35271f}, VolumeCase{false, 0x10, 20, 44.0f / 255},
                                         VolumeCase{false, 0x1F, 3, 2.0f / 255}, VolumeCase{false, 0x10, 0, 0.0f}));

std::vector<uint8_t> ramp(int from, int to) {
    std::vector<uint8_t> v;
    for (int l = from;; l += from < to ? 1 : -1) {
        v.push_back(static_cast<uint8_t>(l));
        if (l == to) break;
    }
    return v;
}

std::vector<uint8_t> hold(int level, int steps) { return std::vector<uint8_t>(steps, static_cast<uint8_t>(level)); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct ShapeCase {
    uint8_t shape;
    std::vector<uint8_t> levels;  // right after the shape write, then after each envelope step
};

class AyEnvelope : public testing::TestWithParam<ShapeCase> {};

TEST_P(AyEnvelope, StepsThroughTheShape) {
    const ShapeCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 11, 1);
    set(ay, 13, c.shape);
    std::vector<uint8_t> got = {ay.env_level};
    while (got.size() < c.levels.size()) {
        ay.run(16);
        got.push_back(ay.env_level);
    }
    EXPECT_EQ(got, c.levels);
}

// A ramp lasts 32 steps; the 32nd applies the shape's end rule.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AyEnvelope,
    testing::Values(ShapeCase{8, cat({ramp(31, 0), ramp(31, 0), {31, 30}})},       // saw down
                    ShapeCase{12, cat({ramp(0, 31), ramp(0, 31), {0, 1}})},        // saw up
                    ShapeCase{10, cat({ramp(31, 0), ramp(0, 31), ramp(31, 30)})},  // extremes held two steps
                    ShapeCase{14, cat({ramp(0, 31), ramp(31, 0), ramp(0, 1)})},
                    ShapeCase{11, cat({ramp(31, 0), hold(31, 34)})},  // jumps to 31 and holds
                    ShapeCase{13, cat({ramp(0, 31), hold(31, 34)})}, ShapeCase{15, cat({ramp(0, 31), hold(0, 34)})},
                    ShapeCase{9, cat({ramp(31, 0), hold(0, 34)})}, ShapeCase{0, cat({ramp(31, 0), hold(0, 34)})},
                    ShapeCase{1, cat({ramp(31, 0), hold(0, 34)})}, ShapeCase{2, cat({ramp(31, 0), hold(0, 34)})},
                    ShapeCase{3, cat({ramp(31, 0), hold(0, 34)})}, ShapeCase{4, cat({ramp(0, 31), hold(0, 34)})},
                    ShapeCase{5, cat({ramp(0, 31), hold(0, 34)})}, ShapeCase{6, cat({ramp(0, 31), hold(0, 34)})},
                    ShapeCase{7, cat({ramp(0, 31), hold(0, 34)})}));

struct EnvPeriodCase {
    uint8_t r11;
    uint8_t r12;
    int clocks_per_step;
};

class AyEnvelopePeriod : public testing::TestWithParam<EnvPeriodCase> {};

TEST_P(AyEnvelopePeriod, StepsOncePerPeriodClocks) {
    Ay ay = one_tick_per_sample();
    set(ay, 11, GetParam().r11);
    set(ay, 12, GetParam().r12);
    set(ay, 13, 8);
    for (int i = 1; i < GetParam().clocks_per_step; ++i) ay.run(16);
    EXPECT_EQ(ay.env_level, 31);
    ay.run(16);
    EXPECT_EQ(ay.env_level, 30);
}

INSTANTIATE_TEST_SUITE_P(Periods, AyEnvelopePeriod,
                         testing::Values(EnvPeriodCase{0, 0, 1}, EnvPeriodCase{1, 0, 1}, EnvPeriodCase{3, 0, 3},
                                         EnvPeriodCase{0, 1, 256}, EnvPeriodCase{2, 1, 258}));

struct RewriteCase {
    uint8_t reg;
    uint8_t value;
    bool restarts;
    uint8_t level;  // right after the write
};

class AyEnvelopeRewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(AyEnvelopeRewrite, OnlyTheShapeRegisterRestarts) {
    const RewriteCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 11, 2);
    set(ay, 13, 10);
    for (int i = 0; i < 81; ++i) ay.run(16);  // 40 steps: on the way back up at level 8, one clock into a step
    ASSERT_EQ(ay.env_level, 8);
    ASSERT_TRUE(ay.env_rev);
    ASSERT_EQ(ay.env_tick, 1u);

    set(ay, c.reg, c.value);
    EXPECT_EQ(ay.env_level, c.level);
    EXPECT_EQ(ay.env_internal, c.restarts ? 0 : 8);
    EXPECT_EQ(ay.env_tick, c.restarts ? 0u : 1u);
    EXPECT_EQ(ay.env_first, c.restarts);
    EXPECT_EQ(ay.env_rev, !c.restarts);
}

INSTANTIATE_TEST_SUITE_P(Registers, AyEnvelopeRewrite,
                         testing::Values(RewriteCase{11, 2, false, 8}, RewriteCase{12, 0, false, 8},
                                         RewriteCase{11, 7, false, 8}, RewriteCase{13, 10, true, 31},
                                         RewriteCase{13, 0x1E, true, 0}));

TEST(AyRate, SampleAveragesTheTicksItSpans) {
    // 40 T-states a sample is 2.5 ticks: samples alternately span 2 and 3 ticks of a tone high 2, low 2.
    Ay ay(40000.0, 1000, true);
    set(ay, 7, kToneOnly);
    set(ay, 8, 0x0F);
    ay.run(160);
    const std::vector<float> expected = {1.0f, 1.0f / 3, 0.5f, 2.0f / 3};
    ASSERT_EQ(ay.samples[0].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(ay.samples[0][i], expected[i]) << "sample " << i;
}

TEST(AyRate, ThresholdBelowSixteenStillTicksEverySample) {
    // 8 T-states a sample is half a tick; each sample still ticks once, the envelope clock every other sample.
    Ay ay(8000.0, 1000, true);
    set(ay, 7, kToneOnly);
    set(ay, 8, 0x0F);
    set(ay, 11, 1);
    set(ay, 13, 8);
    ay.run(64);
    std::string got;
    for (float s : ay.samples[0]) got += s > 0.0f ? '1' : '0';
    EXPECT_EQ(got, "11001100");
    EXPECT_EQ(ay.env_level, 27);
}

TEST(AyRate, InstructionSizedRunsMakeTheFramesSamples) {
    // 70908 T-states at 3,546,900 Hz are 881.63 samples at 44.1 kHz.
    Ay ay(3546900.0, 44100, true);
    for (int i = 0; i < 70908 / 4; ++i) ay.run(4);
    EXPECT_EQ(ay.samples[0].size(), 881u);
    EXPECT_EQ(ay.samples[1].size(), 881u);
    EXPECT_EQ(ay.samples[2].size(), 881u);
}

TEST(Ay, TakeMonoMixesAndEmpties) {
    Ay ay = one_tick_per_sample();
    ay.samples[0] = {0.3f, 0.6f, 0.9f};
    ay.samples[1] = {0.3f};
    ay.samples[2] = {0.6f, 0.0f};
    const std::vector<float> mono = ay.take_mono();
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[0], 0.2f);
    EXPECT_FLOAT_EQ(mono[1], 0.1f);
    EXPECT_FLOAT_EQ(mono[2], 0.15f);
    for (const auto& ch : ay.samples) EXPECT_TRUE(ch.empty());
}

TEST(Ay, ResetKeepsRateTableAndUntakenSamples) {
    Ay ay(16000.0, 1000, false);
    set(ay, 7, kAlwaysOn);
    set(ay, 8, 0x0F);
    set(ay, 13, 10);
    ay.run(16 * 40 + 5);
    ay.reset();

    Ay fresh(16000.0, 1000, false);
    EXPECT_EQ(ay.regs, fresh.regs);
    EXPECT_EQ(ay.tone_counter, fresh.tone_counter);
    EXPECT_EQ(ay.tone_high, fresh.tone_high);
    EXPECT_EQ(ay.noise_counter, 0);
    EXPECT_EQ(ay.noise_lfsr, 1u);
    EXPECT_EQ(ay.env_level, 0);
    EXPECT_EQ(ay.env_internal, 0);
    EXPECT_TRUE(ay.env_first);
    EXPECT_FALSE(ay.env_rev);
    EXPECT_EQ(ay.accumulated, 0.0);
    EXPECT_EQ(ay.tone_frac, 0.0);
    EXPECT_EQ(ay.threshold, 16.0);
    EXPECT_FALSE(ay.aymode_ay);
    EXPECT_EQ(ay.samples[0].size(), 40u);
}

TEST(Ay, SerialisesItsSeventeenFieldsInOrder) {
    Ay ay;
    std::vector<std::string> names;
    auto collect = [&](const char* name, auto&) { names.emplace_back(name); };
    visit_fields(collect, ay);
    EXPECT_EQ(names, (std::vector<std::string>{"regs", "selected_reg", "tone_counter", "tone_high", "noise_counter",
                                               "noise_lfsr", "noise_toggle", "env_tick", "env_internal", "env_level",
                                               "env_first", "env_rev", "aymode_ay", "threshold", "accumulated",
                                               "tone_frac", "env_frac"}));
}

TEST(Ay, RestoredNonsenseNeitherHangsNorReadsOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::function<void(Ay&)>> corruptions = {
        [](Ay& a) { a.threshold = 0.0; },
        [&](Ay& a) { a.threshold = nan; },
        [&](Ay& a) { a.threshold = inf; },
        [](Ay& a) { a.threshold = 1e300; },
        [](Ay& a) { a.threshold = -5.0; },
        [](Ay& a) { a.accumulated = 1e300; },
        [&](Ay& a) { a.accumulated = nan; },
        [](Ay& a) { a.tone_frac = 1e300; },
        [](Ay& a) { a.env_frac = -1e300; },
        [](Ay& a) {
            a.env_level = 200;
            a.regs[8] = 0x10;
            a.regs[13] = 0x0C;
        },
        [](Ay& a) {
            a.env_internal = 250;
            a.env_first = false;
            a.regs[13] = 0x09;
        },
        [](Ay& a) { a.selected_reg = 200; },
    };
    for (size_t i = 0; i < corruptions.size(); ++i) {
        Ay ay(3546900.0, 44100, true);
        set(ay, 7, kAlwaysOn);
        corruptions[i](ay);
        ay.run(70908);
        ay.write(0x0F);  // kept whole by every register's mask
        EXPECT_EQ(ay.read(), 0x0F) << "case " << i;
        EXPECT_LE(ay.samples[0].size(), 882u) << "case " << i;
        for (float s : ay.samples[0]) ASSERT_TRUE(s >= 0.0f && s <= 1.0f) << "case " << i;
    }
}

}  // namespace
