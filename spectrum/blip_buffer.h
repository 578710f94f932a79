// Band-limited step synthesis: level steps timed in source clocks in, the integrated level as 16-bit samples out.
// Owns the pending samples, the integrator and the clock-to-sample ratio.
// The caller times steps from the start of its frame, ends each frame and drains what it made available.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class BlipBuffer {
public:
    // Holds at most `capacity` samples between two reads; times past that are clamped, never fatal.
    // Capacities above kMaxCapacity (rates read from a savestate may be anything) are cut to it.
    explicit BlipBuffer(size_t capacity);

    // Rates that are not positive and finite make a buffer that never yields samples.
    void set_rates(double clock_rate, double sample_rate);
    // A step of `delta` (16-bit sample scale) at `clock_time` clocks after the frame start.
    void add_delta(uint32_t clock_time, int32_t delta);
    // Closes the frame after `clocks`: the samples before that time become readable, and the next frame starts there.
    void end_frame(uint32_t clocks);

    size_t samples_available() const { return static_cast<size_t>(offset_ >> kFracBits); }
    // Removes up to `count` samples into `out`; returns how many.
    size_t read_samples(int16_t* out, size_t count);

    static constexpr int kTaps = 16;  // span of one band-limited step, in samples; its centre lags the step by half
    static constexpr int kPhaseBits = 5;
    static constexpr int kPhases = 1 << kPhaseBits;
    static constexpr int kKernelBits = 15;  // every phase of the kernel sums to exactly 1 << kKernelBits
    static constexpr int kFracBits = 32;    // sample positions are fixed point with this many fraction bits
    static constexpr size_t kMaxCapacity = size_t{1} << 20;

private:
    std::vector<int64_t> buf_;  // per-sample increments of the output level, scaled by 1 << kKernelBits
    size_t capacity_;
    uint64_t factor_ = 0;      // samples per clock, fixed point
    uint32_t max_clocks_ = 0;  // longest time whose product with factor_ stays in range
    uint64_t max_pos_ = 0;     // last position a step may take
    uint64_t offset_ = 0;      // position of the current frame's start, from buf_[0]
    size_t high_ = 0;          // one past the last touched entry of buf_
    int64_t integrator_ = 0;
    const std::array<int32_t, kTaps>* kernel_;  // kPhases rows, one per sub-sample phase
};

// Ends the buffer's frame and replaces `out` with every available sample as f32 (sample / 32767);
// `scratch` is reused between frames so draining allocates only when a frame grows.
void drain_frame_f32(BlipBuffer& buffer, uint32_t clocks, std::vector<int16_t>& scratch, std::vector<float>& out);
