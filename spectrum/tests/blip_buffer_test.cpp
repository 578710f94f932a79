/*
 * Checks the buffer that turns level steps at clock times into 16-bit samples at a lower rate. A
 * test adds deltas, closes the frame with end_frame, which makes its samples available, and then
 * reads them out. Deltas change a running level, so a step keeps its effect in later frames, and
 * their times count from the start of the open frame. The tests compare where a step lands, what
 * it settles to, how many samples a frame makes, and what happens at the limits of time, rate and
 * capacity.
 */
#include "spectrum/blip_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

// 32 clocks per sample: a clock offset of 8 is a quarter sample, so phases are easy to reason about.
constexpr double kClock = 32000.0;
constexpr double kRate = 1000.0;
constexpr uint32_t kClocksPerSample = 32;

BlipBuffer make_buffer(size_t capacity = 1000) {
    BlipBuffer b(capacity);
    b.set_rates(kClock, kRate);
    return b;
}

// Empties the buffer and checks that the read returns as many samples as were announced. Tests
// also call it just to make room before the next frame.
std::vector<int16_t> drain(BlipBuffer& b) {
    std::vector<int16_t> out(b.samples_available());
    EXPECT_EQ(b.read_samples(out.data(), out.size()), out.size());
    return out;
}

// Where the output first passes half of `step`, interpolated between samples.
double half_crossing(const std::vector<int16_t>& s, int step) {
    const double half = step / 2.0;
    // Takes the first pair that straddles the half level. The second sample is strictly above the
    // first there, so the division cannot be by zero. It looks for a rise, so `step` must be
    // positive.
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < half && s[i] >= half) return (i - 1) + (half - s[i - 1]) / (s[i] - s[i - 1]);
    }
    // Records the failure but lets the test go on with a dummy position, since a helper that
    // returns a value cannot use ASSERT.
    ADD_FAILURE() << "no crossing";
    return 0.0;
}

// The settled value is what the 16-bit output can show of delta: 40000 comes out as 32767 and
// -40000 as -32768.
struct DcCase {
    int32_t delta;
    uint32_t clock_time;
    int settled;
};

class BlipDc : public testing::TestWithParam<DcCase> {};

TEST_P(BlipDc, SettlesToTheLevel) {
    const DcCase& c = GetParam();
    BlipBuffer b = make_buffer();
    b.add_delta(c.clock_time, c.delta);
    b.end_frame(64 * kClocksPerSample);
    const std::vector<int16_t> out = drain(b);
    ASSERT_EQ(out.size(), 64u);
    // The step is spread out, not a hard edge at the first sample.
    EXPECT_LT(std::abs(out[0]), 100);
    // Each case steps at a clock below 32, inside the first sample, so the spread of the step is
    // over after kTaps + 1 samples. From there the level may be off by one for rounding.
    for (size_t i = BlipBuffer::kTaps + 1; i < out.size(); ++i) EXPECT_NEAR(out[i], c.settled, 1) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(Steps, BlipDc,
                         testing::Values(DcCase{20000, 0, 20000}, DcCase{-20000, 7, -20000}, DcCase{1, 13, 1},
                                         DcCase{32767, 21, 32767}, DcCase{40000, 3, 32767},
                                         DcCase{-40000, 30, -32768}));

struct PhaseCase {
    uint32_t offset;  // clocks after a sample boundary
    double shift;     // samples
};

class BlipPhase : public testing::TestWithParam<PhaseCase> {};

// Two buffers get the same step, one of them a few clocks later. Only the distance between their
// crossings is compared, so the delay that the filter gives both cancels out. An offset of 8 of 32
// clocks must move the step by 0.25 samples; 40 clocks must carry it past a whole sample, to 1.25.
TEST_P(BlipPhase, StepMovesByItsSubSampleTime) {
    BlipBuffer on_boundary = make_buffer();
    on_boundary.add_delta(10 * kClocksPerSample, 20000);
    on_boundary.end_frame(40 * kClocksPerSample);
    BlipBuffer later = make_buffer();
    later.add_delta(10 * kClocksPerSample + GetParam().offset, 20000);
    later.end_frame(40 * kClocksPerSample);

    const double moved = half_crossing(drain(later), 20000) - half_crossing(drain(on_boundary), 20000);
    // Interpolating the crossing linearly between samples is itself off by up to about 0.05 of a sample;
    // quarter-sample phases stay well apart within this.
    EXPECT_NEAR(moved, GetParam().shift, 0.08);
}

INSTANTIATE_TEST_SUITE_P(Quarters, BlipPhase,
                         testing::Values(PhaseCase{0, 0.0}, PhaseCase{8, 0.25}, PhaseCase{16, 0.5}, PhaseCase{24, 0.75},
                                         PhaseCase{40, 1.25}));

// The same step is rendered in one frame and across two. The first frame ends at clock 160, so
// time 168 in the second is clock 328 in the single frame. The joined output, 5 + 35 samples, must
// match the 40 exactly, which also shows that a frame boundary leaves no trace.
TEST(BlipBuffer, TimesCountFromTheFrameStart) {
    BlipBuffer one_frame = make_buffer();
    one_frame.add_delta(328, 12345);
    one_frame.end_frame(40 * kClocksPerSample);
    const std::vector<int16_t> expected = drain(one_frame);

    BlipBuffer two_frames = make_buffer();
    two_frames.end_frame(160);
    std::vector<int16_t> got = drain(two_frames);
    two_frames.add_delta(168, 12345);
    two_frames.end_frame(40 * kClocksPerSample - 160);
    for (int16_t s : drain(two_frames)) got.push_back(s);
    EXPECT_EQ(got, expected);
}

// Clocks 100 and 117 are about half a sample apart, so the two spread steps overlap and have to be
// summed, not overwritten. Each rendering is rounded to integers on its own, hence the tolerance
// of 1.
TEST(BlipBuffer, StepsAddLinearly) {
    const auto render = [](std::vector<std::pair<uint32_t, int32_t>> steps) {
        BlipBuffer b = make_buffer();
        for (auto [t, d] : steps) b.add_delta(t, d);
        b.end_frame(48 * kClocksPerSample);
        return drain(b);
    };
    const auto a = render({{100, 7000}});
    const auto b = render({{117, -3000}});
    const auto both = render({{100, 7000}, {117, -3000}});
    const auto doubled = render({{100, 14000}});
    ASSERT_EQ(both.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(both[i], a[i] + b[i], 1) << "sample " << i;
        EXPECT_NEAR(doubled[i], 2 * a[i], 1) << "sample " << i;
    }
}

TEST(BlipBuffer, FramesCarryTheirSampleFraction) {
    // 69888 clocks at 3.5 MHz make 880.5888 samples at 44.1 kHz, so 100 frames make 88058.
    BlipBuffer b(8820);
    b.set_rates(3500000.0, 44100.0);
    size_t total = 0;
    std::vector<int16_t> out(8820);
    for (int frame = 0; frame < 100; ++frame) {
        b.end_frame(69888);
        const size_t n = b.read_samples(out.data(), out.size());
        EXPECT_TRUE(n == 880 || n == 881) << n;
        total += n;
    }
    // Dropping the fraction at each frame would give 100 * 880 = 88000 instead.
    EXPECT_EQ(total, 88058u);
}

TEST(BlipBuffer, ReadsNoMoreThanAvailable) {
    BlipBuffer b = make_buffer();
    b.end_frame(5 * kClocksPerSample);
    std::vector<int16_t> first(3);
    EXPECT_EQ(b.read_samples(first.data(), first.size()), 3u);
    EXPECT_EQ(b.samples_available(), 2u);
    // Asks for 10 when 2 are left; the filler 99 shows where writing stopped.
    std::vector<int16_t> rest(10, 99);
    EXPECT_EQ(b.read_samples(rest.data(), rest.size()), 2u);
    EXPECT_EQ(b.samples_available(), 0u);
    EXPECT_EQ(rest[2], 99) << "only the samples read are written";
}

TEST(BlipBuffer, TimesPastTheCapacityAreClamped) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    // kMax clocks would be over 134 million samples at 32 clocks each, against room for 64.
    BlipBuffer b = make_buffer(64);
    b.add_delta(kMax, 10000);
    b.end_frame(kMax);
    EXPECT_EQ(b.samples_available(), 64u);
    // The buffer is already full, so another huge frame must not add to the count.
    b.end_frame(kMax);
    EXPECT_EQ(b.samples_available(), 64u);
    drain(b);

    // The late step landed at the last representable time and still reaches the output.
    b.end_frame(32 * kClocksPerSample);
    const std::vector<int16_t> out = drain(b);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_NEAR(out.back(), 10000, 1);

    // So does a step in a frame already past the end.
    b.end_frame(kMax);
    b.add_delta(kMax, -10000);
    b.add_delta(0, 5000);
    drain(b);
    b.end_frame(32 * kClocksPerSample);
    // The running level is 10000 - 10000 + 5000: both late steps were kept, including the one at
    // time 0 of a frame that began past the end.
    EXPECT_NEAR(drain(b).back(), 5000, 1);
}

// A zero, negative, NaN or infinite rate must leave the buffer silent and empty while add_delta
// and end_frame can still be called as usual.
TEST(BlipBuffer, UnusableRatesNeverYieldSamples) {
    const std::vector<std::pair<double, double>> rates = {
        {0.0, 44100.0}, {3500000.0, 0.0}, {-1.0, 44100.0}, {std::nan(""), 44100.0}, {3500000.0, INFINITY}};
    for (auto [clock, rate] : rates) {
        BlipBuffer b(8820);
        b.set_rates(clock, rate);
        b.add_delta(100, 20000);
        b.end_frame(69888);
        EXPECT_EQ(b.samples_available(), 0u) << clock << " -> " << rate;
    }
    // Far more samples than clocks only fills the buffer.
    BlipBuffer fast(100);
    // A single clock stands for 1e12 samples here, so the count is cut to the capacity of 100.
    fast.set_rates(1.0, 1e12);
    fast.add_delta(1, 20000);
    fast.end_frame(1);
    EXPECT_EQ(fast.samples_available(), 100u);

    // With no capacity at all, steps and frames are accepted and produce nothing.
    BlipBuffer none(0);
    none.set_rates(3500000.0, 44100.0);
    none.add_delta(70000, 20000);
    none.end_frame(70000);
    EXPECT_EQ(none.samples_available(), 0u);
}

TEST(BlipBuffer, DrainsAFrameAsFloats) {
    BlipBuffer b = make_buffer();
    b.add_delta(0, 32767);
    std::vector<int16_t> scratch;
    std::vector<float> out(30, 5.0f);  // a longer earlier frame is replaced, not overwritten in part
    drain_frame_f32(b, 20 * kClocksPerSample, scratch, out);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_FLOAT_EQ(out.back(), 1.0f);
    drain_frame_f32(b, 3 * kClocksPerSample, scratch, out);
    // No new delta was added: the level of the earlier step holds, and 32767 maps to exactly 1.0.
    // The output shrinks from 20 to 3 samples along with the frame.
    EXPECT_EQ(out, std::vector<float>(3, 1.0f));
}

}  // namespace
