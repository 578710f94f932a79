/*
 * Tests the AY sound chip in two ways. Small tables set registers, run a few ticks and compare the
 * output or internal state with values worked out by hand; then a plain tick-by-tick model is
 * driven with the same writes and runs as Ay, and both must end with the same bytes in every
 * visited field. Ay may leave samples due after run(), so a test that looks at its state directly
 * calls flush() first, while others check that visiting, resetting or taking samples does it
 * unasked. Random traffic comes from fixed seeds, so a failure repeats.
 */
#include "spectrum/ay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A clock of 16 x the sample rate: each run(16) is one sample, one chip tick and one envelope clock.
Ay one_tick_per_sample(bool ay_mode = true) { return Ay(16000.0, 1000, ay_mode); }

// Leaves the register selected, so a following read() returns the one just written. Takes either
// chip type, as both have select() and write().
void set(auto& ay, uint8_t reg, uint8_t value) {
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

// The counter starts at 0, so the first tick flips the channel high and reloads the period; the
// flip comes again only after the counter has gone down to 0 and been seen there. Period 2 counts
// 2, 1, 0 and flips on the next tick: three high, three low.
TEST_P(AyTone, FlipsOncePerPeriodPlusOneTicks) {
    const ToneCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 7, kToneOnly);
    set(ay, static_cast<uint8_t>(2 * c.channel), c.fine);
    set(ay, static_cast<uint8_t>(2 * c.channel + 1), c.coarse);
    set(ay, static_cast<uint8_t>(8 + c.channel), 0x0F);
    std::string got;
    for (size_t i = 0; i < c.pattern.size(); ++i) {
        // run() may leave the sample due; flush() makes it, so back() is the sample of this tick.
        ay.run(16);
        ay.flush();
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

// Same counting as the tones: period 2 shifts at ticks 1, 4 and 7. A shift is recognised by the
// register's value changing, which holds for the few shifts made here from its start value 1.
TEST_P(AyNoisePeriod, ShiftsOncePerPeriodPlusOneTicks) {
    Ay ay = one_tick_per_sample();
    set(ay, 6, GetParam().r6);
    std::vector<int> got;
    for (int tick = 1; tick <= 8; ++tick) {
        const uint32_t before = ay.noise_lfsr;
        ay.run(16);
        ay.flush();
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
    // Shift 1 sees bits 1 and 0 as 01, flips the output and leaves 0x12000. Twelve plain shifts
    // bring that down to 0x12, whose low bits 10 flip the output off at shift 14. The 9 left then
    // ends in 01: shift 15 flips it on and feeds back, 4 ^ 0x12000 = 0x12004.
    const std::vector<Expect> table = {{1, 0x12000, true}, {13, 0x12, true},    {14, 0x9, false},   {15, 0x12004, true},
                                       {16, 0x9002, true}, {17, 0x4801, false}, {18, 0x10400, true}};
    Ay ay = one_tick_per_sample();  // noise period 0: a shift every second tick, the first at tick 1
    int shifts = 0;
    for (const Expect& e : table) {
        // The shift count carries over from row to row. The first shift needs one tick, each later
        // one two, since period 0 counts as 1.
        for (; shifts < e.shifts; ++shifts) ay.run(shifts == 0 ? 16 : 32);
        ay.flush();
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

// The channel sounds when (tone high or tone disabled) and (noise high or noise disabled). With
// 0x08 the noise is disabled and the tone alone decides; with 0x09 both are forced high and the
// channel stays on.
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
    ay.flush();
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
        // A new chip for each channel, so the two others keep volume 0 and must stay silent.
        Ay ay = one_tick_per_sample(c.ay_mode);
        set(ay, 7, kAlwaysOn);
        set(ay, 11, 0xFF);  // the envelope stays put during the sample
        set(ay, 12, 0xFF);
        set(ay, static_cast<uint8_t>(8 + ch), c.volume);
        // Set after the register writes and without touching R13, whose write would replace the
        // level.
        ay.env_level = c.env_level;
        ay.run(16);
        ay.flush();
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

// Both ends are included, so ramp(31, 0) has 32 values; equal ends give one value.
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

// With period 1 each run(16) is one envelope step. The first entry is read before any run, so a
// 32-value ramp covers the start level and 31 steps, and the value after it shows the end rule.
// The 34 held values reach step 65, past step 64, where the count of held steps wraps.
TEST_P(AyEnvelope, StepsThroughTheShape) {
    const ShapeCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 11, 1);
    set(ay, 13, c.shape);
    std::vector<uint8_t> got = {ay.env_level};
    while (got.size() < c.levels.size()) {
        ay.run(16);
        ay.flush();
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

// R12 is the high byte: 2 and 1 make 2 + 256 = 258 clocks. Unlike a tone there is no extra tick:
// the level must still be 31 after 257 clocks and drop to 30 on the 258th. Writing R13 last starts
// the count from zero.
TEST_P(AyEnvelopePeriod, StepsOncePerPeriodClocks) {
    Ay ay = one_tick_per_sample();
    set(ay, 11, GetParam().r11);
    set(ay, 12, GetParam().r12);
    set(ay, 13, 8);
    for (int i = 1; i < GetParam().clocks_per_step; ++i) ay.run(16);
    ay.flush();
    EXPECT_EQ(ay.env_level, 31);
    ay.run(16);
    ay.flush();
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

// Steps 1 to 31 fall from 31 to 0, step 32 stays at 0 and turns round, steps 33 to 40 climb to 8.
// Only R13 may disturb that, even when given the same value again; bit 2 of the new shape picks
// the start level, so 10 gives 31 and 0x1E gives 0.
TEST_P(AyEnvelopeRewrite, OnlyTheShapeRegisterRestarts) {
    const RewriteCase& c = GetParam();
    Ay ay = one_tick_per_sample();
    set(ay, 11, 2);
    set(ay, 13, 10);
    for (int i = 0; i < 81; ++i) ay.run(16);  // 40 steps: on the way back up at level 8, one clock into a step
    ay.flush();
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
    // The ten ticks are 11 001 10 011 when grouped 2, 3, 2, 3, hence the averages 1, 1/3, 1/2 and
    // 2/3. The half tick left by one sample is what gives the next its third tick.
    ay.run(160);
    ay.flush();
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
    // Eight samples. The tone ticks in all eight, so it runs at twice its proper speed here, while
    // the envelope gets 8 x 0.5 = 4 clocks and falls from 31 to 27.
    ay.run(64);
    ay.flush();
    std::string got;
    for (float s : ay.samples[0]) got += s > 0.0f ? '1' : '0';
    EXPECT_EQ(got, "11001100");
    EXPECT_EQ(ay.env_level, 27);
}

TEST(AyRate, InstructionSizedRunsMakeTheFramesSamples) {
    // 70908 T-states at 3,546,900 Hz are 881.63 samples at 44.1 kHz.
    Ay ay(3546900.0, 44100, true);
    // 17,727 short runs: the T-states that do not fill a sample must carry over from call to call,
    // or the count would fall short.
    for (int i = 0; i < 70908 / 4; ++i) ay.run(4);
    ay.flush();
    EXPECT_EQ(ay.samples[0].size(), 881u);
    EXPECT_EQ(ay.samples[1].size(), 881u);
    EXPECT_EQ(ay.samples[2].size(), 881u);
}

TEST(Ay, TakeMonoMixesAndEmpties) {
    Ay ay = one_tick_per_sample();
    ay.samples[0] = {0.3f, 0.6f, 0.9f};
    ay.samples[1] = {0.3f};
    ay.samples[2] = {0.6f, 0.0f};
    // Each value is the three-channel average halved: (0.3 + 0.3 + 0.6) / 3 x 0.5 = 0.2. A channel
    // that has run out counts as silence, and the longest one sets the length.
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
    // Forty whole samples and 5 T-states over. No flush follows, so the forty must survive reset()
    // by themselves, while the 5 T-states are dropped and accumulated returns to 0.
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
    // Names and order are both fixed here, so adding, removing or moving a visited field must be
    // matched in this list and in ReferenceAy's visit_fields.
    EXPECT_EQ(names, (std::vector<std::string>{"regs", "selected_reg", "tone_counter", "tone_high", "noise_counter",
                                               "noise_lfsr", "noise_toggle", "env_tick", "env_internal", "env_level",
                                               "env_first", "env_rev", "aymode_ay", "threshold", "accumulated",
                                               "tone_frac", "env_frac"}));
}

TEST(Ay, VisitingMakesTheDueSamplesSoALoadedRecordHasNoneDue) {
    Ay ay = one_tick_per_sample();
    ay.run(16 * 5);
    auto load_zeros = [](const char*, auto& field) { field = {}; };
    // The visitor overwrites each field with zero, as loading a record would. The five due samples
    // must exist before that, since afterwards they would be made from the new state, and the
    // later flush() must add none.
    visit_fields(load_zeros, ay);
    EXPECT_EQ(ay.samples[0].size(), 5u);
    ay.flush();
    EXPECT_EQ(ay.samples[0].size(), 5u);
}

// Each case damages one part of a working chip, then runs a frame. Without range checks a
// threshold of 0 would never use up the accumulated time, nor would 1e300 ever shrink, as taking
// about 80 from it changes nothing in a double.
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
        // Also covers selected_reg = 200, which must be cut to four bits: 200 & 15 is register 8.
        ay.write(0x0F);  // kept whole by every register's mask
        EXPECT_EQ(ay.read(), 0x0F) << "case " << i;
        EXPECT_LE(ay.samples[0].size(), 882u) << "case " << i;
        // Written so that NaN fails too, since both comparisons are false for it.
        for (float s : ay.samples[0]) ASSERT_TRUE(s >= 0.0f && s <= 1.0f) << "case " << i;
    }
}

// The chip as it was first written: every sample made on the spot, every chip tick and envelope clock taken one
// at a time. Ay must leave the same record and make the same samples, bit for bit.
struct ReferenceAy {
    std::array<uint8_t, 16> regs{};
    uint8_t selected_reg = 0;
    // Ticks left before the next flip; 0 means the next tick flips.
    std::array<uint16_t, 3> tone_counter{};
    std::array<bool, 3> tone_high{};
    uint16_t noise_counter = 0;
    // Must not be 0 in normal use: zero shifts to zero with no feedback, and the noise would stop
    // for good.
    uint32_t noise_lfsr = 1;
    bool noise_toggle = false;
    // Envelope clocks since the last step. It counts up to the period, where the tone and noise
    // counters count down.
    uint32_t env_tick = 0;
    // Steps done in the current 32-step stretch, counted on while a level is held.
    uint8_t env_internal = 0;
    uint8_t env_level = 0;
    // True until the first ramp after a shape write ends; one-shot and hold shapes stand still
    // once it is false.
    bool env_first = true;
    // Turns the direction given by the shape; flipped at the end of every ramp of shapes 10 and
    // 14.
    bool env_rev = false;
    bool aymode_ay = true;
    // T-states per sample: 3,546,900 / 44,100 is about 80.43.
    double threshold = 0.0;
    double accumulated = 0.0;
    double tone_frac = 0.0;
    // Kept apart from tone_frac although both grow by the same amount: they agree in normal
    // running, but a restored record can hold different values.
    double env_frac = 0.0;
    std::array<std::vector<float>, 3> samples;

    ReferenceAy(double clock_hz, uint32_t sample_rate, bool ay_mode)
        : aymode_ay(ay_mode), threshold(clock_hz / static_cast<double>(sample_rate)) {}

    static constexpr std::array<uint8_t, 16> kRegMask = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                                         0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF};

    void select(uint8_t reg) { selected_reg = reg; }
    // The coarse byte is masked again because a test can put 0xFF straight into regs, past the
    // mask in write().
    uint16_t tone_period(int ch) const { return regs[2 * ch] | (regs[2 * ch + 1] & 0x0F) << 8; }

    void write(uint8_t value) {
        const uint8_t reg = selected_reg & 0x0F;
        regs[reg] = value & kRegMask[reg];
        // Just the shape register restarts the envelope, whatever value is written. A rising shape
        // starts at 0, a falling one at 31.
        if (reg != 13) return;
        env_tick = 0;
        env_internal = 0;
        env_first = true;
        env_rev = false;
        env_level = (value & 0x04) ? 0 : 31;
    }

    void run(uint32_t tstates) {
        // The negated form also turns away NaN. With an unusable rate the call returns before time
        // is added.
        if (!(threshold >= 1.0 && threshold <= (1 << 20))) return;
        // A remainder outside its range, NaN included, starts again at 0. This keeps the loop
        // below to about tstates / threshold rounds and the whole parts in make_sample() small
        // enough to convert.
        if (!(accumulated >= 0.0 && accumulated < threshold)) accumulated = 0.0;
        if (!(tone_frac >= 0.0 && tone_frac < 1.0)) tone_frac = 0.0;
        if (!(env_frac >= 0.0 && env_frac < 1.0)) env_frac = 0.0;
        accumulated += tstates;
        while (accumulated >= threshold) {
            accumulated -= threshold;
            make_sample();
        }
    }

    static uint32_t take_whole(double& acc) {
        const double whole = std::floor(acc);
        acc -= whole;
        return static_cast<uint32_t>(whole);
    }

    void make_sample() {
        // Sixteen T-states make one chip tick. At 44.1 kHz a sample adds about 5.03 ticks, so most
        // samples take 5 and now and then one takes 6.
        tone_frac += threshold / 16.0;
        const uint32_t n = take_whole(tone_frac);
        env_frac += threshold / 16.0;
        const uint32_t m = take_whole(env_frac);
        // Under 16 T-states a sample the whole part can be 0; one tick is taken anyway, so there
        // is a state to sample and no division by zero.
        const uint32_t steps = std::max(n, 1u);
        // Spreads the envelope clocks over the ticks, the extra ones first. Normally m equals n
        // and each tick gets one; with m = 6 and 5 steps, q = 1 and r = 1, so the first tick gets
        // two.
        const uint32_t q = m / steps;
        const uint32_t r = m % steps;

        std::array<uint16_t, 3> period{};
        for (int ch = 0; ch < 3; ++ch) period[ch] = std::max<uint16_t>(tone_period(ch), 1);
        const uint16_t noise_period = std::max<uint16_t>(regs[6] & 0x1F, 1);
        const uint32_t env_period = std::max<uint32_t>(regs[11] | regs[12] << 8, 1);
        const uint8_t mixer = regs[7];

        std::array<float, 3> sum{};
        for (uint32_t i = 0; i < steps; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                // The tick that finds 0 flips and reloads, which makes a half-wave period + 1
                // ticks long. A new period therefore takes effect at the next reload, not in the
                // middle of a count.
                if (tone_counter[ch] == 0) {
                    tone_high[ch] = !tone_high[ch];
                    tone_counter[ch] = period[ch];
                } else {
                    --tone_counter[ch];
                }
            }
            if (noise_counter == 0) {
                const uint32_t old = noise_lfsr;
                // Compares bits 0 and 1 before the shift; the feedback below likewise depends on
                // the old bit 0.
                if ((old ^ (old >> 1)) & 1) noise_toggle = !noise_toggle;
                noise_lfsr = old >> 1;
                if (old & 1) noise_lfsr ^= 0x12000;
                noise_counter = noise_period;
            } else {
                --noise_counter;
            }
            const uint32_t clocks = q + (i < r ? 1 : 0);
            for (uint32_t c = 0; c < clocks; ++c) {
                // >= and not ==, because the count can already be past a period that was just
                // lowered, and then steps at once. A restored 0xFFFFFFFF wraps to 0 here and
                // begins a whole period instead.
                if (++env_tick >= env_period) {
                    env_tick = 0;
                    envelope_step();
                }
            }
            for (int ch = 0; ch < 3; ++ch) {
                // Mixing comes after the counters, noise and envelope have moved, so each tick
                // adds the state it ends with.
                const bool tone_on = tone_high[ch] || (mixer >> ch & 1);
                const bool noise_on = noise_toggle || (mixer >> (ch + 3) & 1);
                if (tone_on && noise_on) sum[ch] += amplitude(regs[8 + ch]);
            }
        }
        // The ticks are summed first and scaled once in float. Another order could round
        // differently, and the samples are compared bit for bit.
        const float scale = static_cast<float>(1.0 / steps);
        for (int ch = 0; ch < 3; ++ch) samples[ch].push_back(scale * sum[ch]);
    }

    // Moves the level one step, and on the 32nd step of a ramp applies the end rule of the shape.
    // A ramp has 31 changes between 0 and 31, so the 32nd step finds the level already at its end
    // and leaves it there before the rule acts.
    void envelope_step() {
        const uint8_t shape = regs[13];
        const bool cont = shape & 0x08;
        const bool attack = shape & 0x04;
        const bool alternate = shape & 0x02;
        const bool hold = shape & 0x01;
        // After the first ramp these shapes only count. Every 32nd held step sets a one-shot level
        // to 0 again, which matters when a restored record held something else.
        if (!env_first && (!cont || hold)) {
            if (++env_internal >= 32) {
                env_internal = 0;
                if (!cont) env_level = 0;
            }
            return;
        }
        // Rising when exactly one of the two is set. Going up, a restored level above 31 is pulled
        // to 31 at once; going down, it falls by one a step.
        if (attack != env_rev) {
            env_level = env_level >= 31 ? 31 : env_level + 1;
        } else if (env_level > 0) {
            --env_level;
        }
        // An 8-bit count, so a restored 255 wraps to 0 and gains a fresh ramp, while a restored
        // 100 ends the ramp on this step.
        if (++env_internal < 32) return;
        env_internal = 0;
        if (!cont) {
            env_level = 0;
        } else if (hold) {
            // Hold shapes with the alternate bit jump to the other end: 11 falls to 0 and holds
            // 31, 15 rises to 31 and holds 0. Shapes 9 and 13 stay where the ramp ended.
            if (env_first && alternate) env_level = env_level != 0 ? 0 : 31;
        } else if (alternate) {
            env_rev = !env_rev;
        } else {
            // Back to the start level for the next tooth: 0 when rising, 31 when falling.
            env_level = attack ? 0 : 31;
        }
        env_first = false;
    }

    float amplitude(uint8_t volume) const {
        static constexpr std::array<float, 16> kAyTable = {0.0f,     0.01374f, 0.02046f, 0.02905f, 0.04234f, 0.06216f,
                                                           0.08472f, 0.13691f, 0.16913f, 0.26466f, 0.35271f, 0.44996f,
                                                           0.57036f, 0.68729f, 0.84815f, 1.0f};
        static constexpr std::array<uint8_t, 32> kYmTable = {0,  1,  1,  2,   2,   3,   3,   4,   6,   7,  9,
                                                             10, 12, 14, 17,  19,  23,  27,  32,  37,  44, 53,
                                                             62, 71, 84, 102, 119, 136, 161, 192, 224, 255};
        // Volume 0 needs its own case: the formula below would make it level 1, which the YM table
        // does not map to zero.
        if ((volume & 0x1F) == 0) return 0.0f;
        // Bit 4 selects the envelope and the low bits are then ignored. The final mask keeps the
        // index within the 32-entry table when a restored env_level is larger.
        const uint8_t level = ((volume & 0x10) ? env_level : (volume & 0x0F) * 2 + 1) & 0x1F;
        return aymode_ay ? kAyTable[level >> 1] : static_cast<float>(kYmTable[level]) / 255.0f;
    }

    // Leaves threshold, aymode_ay and the samples alone. env_level goes to 0 here, although a
    // write of shape 0 would set it to 31.
    void reset() {
        regs = {};
        selected_reg = 0;
        tone_counter = {};
        tone_high = {};
        noise_counter = 0;
        noise_lfsr = 1;
        noise_toggle = false;
        env_tick = 0;
        env_internal = 0;
        env_level = 0;
        env_first = true;
        env_rev = false;
        accumulated = 0.0;
        tone_frac = 0.0;
        env_frac = 0.0;
    }

    std::vector<float> take_mono() {
        const size_t n = std::max({samples[0].size(), samples[1].size(), samples[2].size()});
        std::vector<float> mono(n);
        for (size_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (const auto& ch : samples) {
                if (i < ch.size()) sum += ch[i];
            }
            // Three channels at full amplitude give 0.5. The order of the operations is part of
            // the result, as the mono samples are compared by their bits.
            mono[i] = sum / 3.0f * 0.5f;
        }
        for (auto& ch : samples) ch.clear();
        return mono;
    }
};

// Same names, order and field sizes as Ay's own visit, or the two dumps could not match. The
// samples are left out and compared separately.
template <class V>
void visit_fields(V& v, ReferenceAy& r) {
    v("regs", r.regs);
    v("selected_reg", r.selected_reg);
    v("tone_counter", r.tone_counter);
    v("tone_high", r.tone_high);
    v("noise_counter", r.noise_counter);
    v("noise_lfsr", r.noise_lfsr);
    v("noise_toggle", r.noise_toggle);
    v("env_tick", r.env_tick);
    v("env_internal", r.env_internal);
    v("env_level", r.env_level);
    v("env_first", r.env_first);
    v("env_rev", r.env_rev);
    v("aymode_ay", r.aymode_ay);
    v("threshold", r.threshold);
    v("accumulated", r.accumulated);
    v("tone_frac", r.tone_frac);
    v("env_frac", r.env_frac);
}

// Each visited field as "name=raw bytes in hex", so doubles compare bit for bit and a mismatch names its field.
template <class Chip>
std::vector<std::string> field_bytes(Chip& chip) {
    std::vector<std::string> out;
    auto dump = [&](const char* name, const auto& value) {
        std::string s = std::string(name) + '=';
        const auto* p = reinterpret_cast<const unsigned char*>(&value);
        for (size_t i = 0; i < sizeof value; ++i) {
            s += "0123456789abcdef"[p[i] >> 4];
            s += "0123456789abcdef"[p[i] & 15];
        }
        out.push_back(s);
    };
    // Needs a chip that is not const: visiting Ay first makes its due samples, so the dumped
    // record is up to date.
    visit_fields(dump, chip);
    return out;
}

// Compares exactly: 0.0 and -0.0 count as different, and equal NaN patterns as the same.
std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
    return out;
}

// What a restored record may hold outside the chip's own range, poked into both chips alike.
constexpr uint32_t kOddValues = 14;

void poke_odd_value(auto& chip, uint32_t which, uint32_t r) {
    // Due samples must be made from the state before the change. ReferenceAy has no recheck(), so
    // for it this line and the last one compile to nothing.
    if constexpr (requires { chip.recheck(); }) chip.flush();
    switch (which % kOddValues) {
        case 0: chip.env_tick = 0xFFFFFFFF; break;
        case 1: chip.env_tick = 0xFFFFFFFE; break;
        // Beyond any 16-bit envelope period, so the next clock steps at once.
        case 2: chip.env_tick = 100000 + r % 100; break;
        case 3: chip.env_internal = 255; break;
        case 4: chip.env_internal = static_cast<uint8_t>(32 + r % 200); break;
        case 5: chip.env_level = static_cast<uint8_t>(32 + r % 224); break;
        case 6: chip.env_rev = !chip.env_rev; break;
        case 7: chip.env_first = !chip.env_first; break;
        // Far above the 4,095 a tone register can load, so the channel stays put for tens of
        // thousands of ticks.
        case 8: chip.tone_counter[r % 3] = static_cast<uint16_t>(0xF000 + r % 0x1000); break;
        case 9: chip.noise_counter = static_cast<uint16_t>(32 + r % 0xFF00); break;
        // The two extremes: 0 never leaves 0, and all ones has bits above those that feedback can
        // set.
        case 10: chip.noise_lfsr = r % 2 ? 0 : 0xFFFFFFFF; break;
        case 11: chip.env_frac = 0.75; break;  // no longer in step with tone_frac
        case 12: chip.tone_frac = std::numeric_limits<double>::quiet_NaN(); break;
        // Goes past the write mask, so the bits that write() drops must be ignored wherever the
        // register is used.
        case 13: chip.regs[r % 16] = 0xFF; break;
    }
    // A record edited from outside, as a savestate's visit leaves it.
    if constexpr (requires { chip.recheck(); }) chip.recheck();
}

constexpr double kClock128 = 3546900.0;

struct LockstepCase {
    uint32_t sample_rate;
    // When false, Ay makes no samples, yet its record must still move on exactly as the
    // reference's does.
    bool keep_samples;
    bool ay_mode;
    bool odd_values;  // poke restored-record oddities into both chips now and then
    uint32_t seed;
};

class AyLockstep : public testing::TestWithParam<LockstepCase> {};

// Seconds of tune-like register traffic, each write followed by an instruction-sized run as on the 128K.
TEST_P(AyLockstep, MatchesThePerTickChip) {
    const LockstepCase& c = GetParam();
    Ay ay(kClock128, c.sample_rate, c.ay_mode);
    ay.keep_samples = c.keep_samples;
    ReferenceAy ref(kClock128, c.sample_rate, c.ay_mode);
    std::mt19937 rng(c.seed);
    // Random values must be drawn before the operation is passed in; drawn inside, each chip would
    // get a different one.
    auto both = [&](auto&& op) {
        op(ay);
        op(ref);
    };
    auto step = [&] { return static_cast<uint32_t>(4 + rng() % 20); };
    auto write = [&](uint8_t reg, uint8_t value) {
        const uint32_t t = step();
        both([&](auto& chip) {
            chip.select(reg);
            chip.write(value);
            chip.run(t);
        });
    };
    size_t checks = 0;
    // No flush here: visiting the fields and taking the samples must bring the chip up to date themselves.
    auto check = [&](int note, const char* where) {
        ++checks;
        // Taking the samples empties both chips, so the channel comparison below then sees empty
        // lists; in the other checks it compares the samples themselves.
        if (rng() % 4 == 0) {
            const std::vector<float> mono = ay.take_mono();
            const std::vector<float> ref_mono = ref.take_mono();
            if (c.keep_samples) {
                ASSERT_EQ(bits(mono), bits(ref_mono)) << where << " in note " << note;
            } else {
                ASSERT_TRUE(mono.empty());
            }
        }
        ASSERT_EQ(field_bytes(ay), field_bytes(ref)) << where << " in note " << note;
        for (int ch = 0; ch < 3; ++ch) {
            if (c.keep_samples) {
                ASSERT_EQ(bits(ay.samples[ch]), bits(ref.samples[ch])) << "channel " << ch << ", " << where;
            } else {
                ASSERT_TRUE(ay.samples[ch].empty());
            }
            ay.samples[ch].clear();
            ref.samples[ch].clear();
        }
    };

    const uint64_t length = static_cast<uint64_t>(4 * kClock128);
    uint64_t elapsed = 0;
    uint8_t shape = 0;
    for (int note = 0; elapsed < length; ++note) {
        if (rng() % 40 == 0) both([](auto& chip) { chip.reset(); });
        for (uint8_t ch = 0; ch < 3; ++ch) {
            if (rng() % 2) continue;
            write(static_cast<uint8_t>(2 * ch), static_cast<uint8_t>(rng()));
            // Two times in three the coarse byte is 0 or 1, which keeps the period under 512 and
            // the tone flipping often; the rest are raw bytes whose upper bits must be dropped.
            write(static_cast<uint8_t>(2 * ch + 1), static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 2));
            const uint32_t v = rng();
            // A third use the envelope. The others range from 0 to 0x20, which takes in envelope
            // mode with its low bits set and an ignored bit 5.
            write(static_cast<uint8_t>(8 + ch), static_cast<uint8_t>(v % 3 == 0 ? 0x10 : v % 0x21));
        }
        if (rng() % 3 == 0) write(7, static_cast<uint8_t>(rng()));
        if (rng() % 3 == 0) write(6, static_cast<uint8_t>(rng()));
        if (rng() % 3 == 0) {
            const uint32_t kind = rng() % 3;
            const uint32_t period = kind == 0 ? rng() % 9 : kind == 1 ? rng() % 256 : rng() % 0x10000;
            write(11, static_cast<uint8_t>(period));
            write(12, static_cast<uint8_t>(period >> 8));
        }
        if (rng() % 2 == 0) {
            // Mostly the next of the sixteen shapes, sometimes the same one again to retrigger it.
            if (rng() % 3 != 0) shape = static_cast<uint8_t>((shape + 1) % 16);
            write(13, shape);
        }
        // Selects 14 to 31, so besides the last two registers it reaches all sixteen through an
        // unmasked number; 29, for example, is the shape register.
        if (rng() % 8 == 0) write(static_cast<uint8_t>(14 + rng() % 18), static_cast<uint8_t>(rng()));
        if (c.odd_values && rng() % 2 == 0) {
            ay.flush();  // as restoring a record would
            const uint32_t which = rng();
            const uint32_t r = rng();
            both([&](auto& chip) { poke_odd_value(chip, which, r); });
        }

        const uint64_t duration = 1000 + rng() % 120000;
        const uint64_t check_at = rng() % duration;
        bool checked = false;
        for (uint64_t t = 0; t < duration;) {
            // About one run in 3,000 is 70,000 T-states long, some 870 samples at 44.1 kHz, so
            // that long stretches made in one call are tried as well as tiny ones.
            const uint32_t run = rng() % 3000 == 0 ? 70000 : step();
            both([&](auto& chip) { chip.run(run); });
            t += run;
            if (!checked && t >= check_at) {
                checked = true;
                check(note, "mid-note");
                // A failed ASSERT inside the lambda leaves just the lambda, so the test has to
                // stop here itself.
                if (HasFatalFailure()) return;
            }
        }
        elapsed += duration;
        check(note, "end of note");
        if (HasFatalFailure()) return;
    }
    // Notes last under 121,000 T-states, so 14,187,600 of them need at least 118 notes with two
    // checks each; a lower count means the loop ended early.
    EXPECT_GT(checks, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AyLockstep,
    testing::Values(LockstepCase{44100, true, true, false, 1}, LockstepCase{44100, false, true, false, 2},
                    LockstepCase{48000, true, false, false, 3}, LockstepCase{48000, false, true, false, 4},
                    // Over clock / 16 a sample spans less than one chip tick.
                    LockstepCase{400000, true, true, false, 5}, LockstepCase{400000, false, true, false, 6},
                    LockstepCase{44100, false, true, true, 7}, LockstepCase{48000, true, true, true, 8},
                    LockstepCase{400000, false, false, true, 9},
                    // A tick step near the top of its binade: a sum with a fraction crosses into the next one.
                    LockstepCase{29000, false, true, false, 10}),
    [](const testing::TestParamInfo<LockstepCase>& info) {
        const LockstepCase& c = info.param;
        // Makes names such as 44100Hz_skipped_ay_odd. They must differ between cases, and here the
        // suffix alone separates seeds 2 and 7.
        return std::to_string(c.sample_rate) + (c.keep_samples ? "Hz_kept" : "Hz_skipped") +
               (c.ay_mode ? "_ay" : "_ym") + (c.odd_values ? "_odd" : "");
    });

TEST(AyBulk, OddRecordsMoveOnAsTickByTick) {
    // Every oddity, landing in the first ramp or later, under every shape and a few envelope periods.
    for (uint32_t which = 0; which < kOddValues; ++which) {
        for (uint8_t shape = 0; shape < 16; ++shape) {
            for (uint8_t period : {1, 3, 40}) {
                // 300 T-states are 3 samples and 15 envelope clocks, inside the first ramp for
                // every period. 5,000 are about 311 clocks: past the first ramp with periods 1 and
                // 3, but just 7 steps in with period 40.
                for (uint32_t lead : {300u, 5000u}) {
                    SCOPED_TRACE(testing::Message() << "oddity " << which << ", shape " << int{shape} << ", period "
                                                    << int{period} << ", lead " << lead);
                    Ay ay(kClock128, 44100, true);
                    ay.keep_samples = false;
                    ReferenceAy ref(kClock128, 44100, true);
                    auto both = [&](auto&& op) {
                        op(ay);
                        op(ref);
                    };
                    both([&](auto& chip) {
                        for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0, 5}, {3, 1}, {6, 7}, {11, period}})
                            set(chip, reg, value);
                        set(chip, 13, shape);
                        chip.run(lead);
                    });
                    ay.flush();
                    // The last argument varies with shape and period, so the cases that pick a
                    // channel or register do not keep hitting the same one.
                    both([&](auto& chip) { poke_odd_value(chip, which, shape * 7u + period); });
                    // Two long runs around one of 13 T-states, which is shorter than a sample and
                    // can complete at most one, so the record is also compared after almost no
                    // movement.
                    for (uint32_t t : {70000u, 13u, 70000u}) {
                        both([&](auto& chip) { chip.run(t); });
                        ASSERT_EQ(field_bytes(ay), field_bytes(ref)) << "after run(" << t << ")";
                        // The reference makes samples regardless, while Ay keeps none here; they
                        // are dropped so that they do not pile up.
                        ref.samples = {};
                    }
                }
            }
        }
    }
}

}  // namespace
