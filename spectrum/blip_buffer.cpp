/*
 * Spreads each level step over 16 neighbouring samples as increments, then sums the increments on
 * reading to get the level back. add_delta places a step relative to offset_, end_frame moves
 * offset_ on so that the whole samples before it become readable, and read_samples takes them out
 * and shifts the rest to the front. The integrator carries the level from one read to the next.
 */
#include "spectrum/blip_buffer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

using Kernel = std::array<std::array<int32_t, BlipBuffer::kTaps>, BlipBuffer::kPhases>;

// The derivative of a band-limited step, sampled at each sub-sample phase: a Blackman-windowed sinc with its
// cutoff a little under the output Nyquist rate. Each phase is rounded so its taps sum exactly to one, which is
// what lets a held level integrate back to exactly itself.
Kernel build_kernel() {
    constexpr double kCutoff = 0.45;  // of the sample rate
    constexpr double kHalf = BlipBuffer::kTaps / 2.0;
    constexpr int32_t kUnit = 1 << BlipBuffer::kKernelBits;
    Kernel kernel{};
    for (int p = 0; p < BlipBuffer::kPhases; ++p) {
        const double frac = static_cast<double>(p) / BlipBuffer::kPhases;
        std::array<double, BlipBuffer::kTaps> taps{};
        double sum = 0.0;
        for (int t = 0; t < BlipBuffer::kTaps; ++t) {
            // Phase 0 runs from -7.5 to 7.5. Phase 16 runs from -8 to 7, so its first tap falls on
            // the window's edge and stays zero.
            const double x = t - (kHalf - 0.5) - frac;  // distance from the step, in samples
            if (std::abs(x) >= kHalf) continue;
            const double window =
                0.42 + 0.5 * std::cos(std::numbers::pi * x / kHalf) + 0.08 * std::cos(2 * std::numbers::pi * x / kHalf);
            const double arg = std::numbers::pi * 2 * kCutoff * x;
            // Phase 16 has x == 0 at tap 8, where the quotient would be 0 / 0.
            taps[t] = window * (x == 0.0 ? 1.0 : std::sin(arg) / arg);
            sum += taps[t];
        }
        int32_t total = 0;
        int biggest = 0;
        for (int t = 0; t < BlipBuffer::kTaps; ++t) {
            kernel[p][t] = static_cast<int32_t>(std::lround(taps[t] / sum * kUnit));
            total += kernel[p][t];
            if (kernel[p][t] > kernel[p][biggest]) biggest = t;
        }
        // The rounding remainder goes to the largest tap, where it changes the shape least.
        kernel[p][biggest] += kUnit - total;
    }
    return kernel;
}

const Kernel& step_kernel() {
    static const Kernel kernel = build_kernel();
    return kernel;
}

}  // namespace

BlipBuffer::BlipBuffer(size_t capacity) : capacity_(std::min(capacity, kMaxCapacity)), kernel_(step_kernel().data()) {
    // The extra kTaps entries let a step at the last position write its whole kernel without a
    // bounds check.
    buf_.assign(capacity_ + kTaps, 0);
    set_rates(0.0, 0.0);
}

void BlipBuffer::set_rates(double clock_rate, double sample_rate) {
    // Past this many samples per clock the ratio means nothing; the cap keeps every product below 2^63.
    constexpr double kMaxFactor = static_cast<double>(uint64_t{1} << (kFracBits + 16));
    const double ratio = sample_rate / clock_rate;
    double factor = 0.0;
    if (clock_rate > 0.0 && sample_rate > 0.0 && std::isfinite(ratio)) {
        factor = std::min(std::round(ratio * static_cast<double>(uint64_t{1} << kFracBits)), kMaxFactor);
    }
    factor_ = static_cast<uint64_t>(factor);

    const uint64_t limit = static_cast<uint64_t>(capacity_) << kFracBits;
    // The first clock count that passes the end of the buffer: 100 samples at a quarter sample per
    // clock give 401. Clamping to it keeps the products small and still lands beyond the end.
    const uint64_t fitting = factor_ == 0 ? std::numeric_limits<uint32_t>::max() : limit / factor_ + 1;
    max_clocks_ = static_cast<uint32_t>(std::min<uint64_t>(fitting, std::numeric_limits<uint32_t>::max()));
    // One below the limit keeps the index at capacity_ - 1 or lower; zero capacity would wrap
    // round, so it is handled apart.
    max_pos_ = capacity_ == 0 ? 0 : limit - 1;
}

void BlipBuffer::add_delta(uint32_t clock_time, int32_t delta) {
    clock_time = std::min(clock_time, max_clocks_);
    const uint64_t pos = std::min(offset_ + uint64_t{clock_time} * factor_, max_pos_);
    const size_t index = static_cast<size_t>(pos >> kFracBits);
    // The top five fraction bits choose the kernel row: a position of 10.5 gives index 10, phase
    // 16.
    const uint64_t phase = (pos >> (kFracBits - kPhaseBits)) & (kPhases - 1);
    const std::array<int32_t, kTaps>& taps = kernel_[phase];
    int64_t* out = buf_.data() + index;
    for (int t = 0; t < kTaps; ++t) out[t] += int64_t{delta} * taps[t];
    high_ = std::max(high_, index + kTaps);
}

void BlipBuffer::end_frame(uint32_t clocks) {
    clocks = std::min(clocks, max_clocks_);
    const uint64_t limit = static_cast<uint64_t>(capacity_) << kFracBits;
    // Unlike a step, the frame start may reach the limit itself, which makes all capacity_ samples
    // readable.
    offset_ = std::min(offset_ + uint64_t{clocks} * factor_, limit);
}

size_t BlipBuffer::read_samples(int16_t* out, size_t count) {
    const size_t n = std::min(count, samples_available());
    if (n == 0) return 0;
    constexpr int64_t kRound = int64_t{1} << (kKernelBits - 1);
    for (size_t i = 0; i < n; ++i) {
        // Only the output is clamped. The integrator keeps the full sum, so a level that went out
        // of range returns correctly.
        integrator_ += buf_[i];
        const int64_t level = (integrator_ + kRound) >> kKernelBits;
        out[i] = static_cast<int16_t>(std::clamp<int64_t>(level, -32768, 32767));
    }
    // The tails of steps near the frame end, and any later steps, move to the front.
    const size_t old_high = std::max(high_, n);
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(n), buf_.begin() + static_cast<std::ptrdiff_t>(old_high),
              buf_.begin());
    high_ = old_high - n;
    // add_delta adds to what is there, so the vacated entries must be zero again.
    std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(high_), buf_.begin() + static_cast<std::ptrdiff_t>(old_high),
              0);
    // Only whole samples are taken off; the fraction stays, so frames that end between samples do
    // not drift.
    offset_ -= uint64_t{n} << kFracBits;
    return n;
}

void drain_frame_f32(BlipBuffer& buffer, uint32_t clocks, std::vector<int16_t>& scratch, std::vector<float>& out) {
    buffer.end_frame(clocks);
    scratch.assign(buffer.samples_available(), 0);
    buffer.read_samples(scratch.data(), scratch.size());
    out.resize(scratch.size());
    for (size_t i = 0; i < scratch.size(); ++i) out[i] = static_cast<float>(scratch[i]) / 32767.0f;
}
