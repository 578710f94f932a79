// The Next's four-channel 8-bit DAC: channels 0 and 1 sum into the left output, 2 and 3 into the right.
// Owns the channel levels, one step buffer per side and the frame's sample vectors;
// the port decoder times the writes within the frame and the mixer takes the vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spectrum/blip_buffer.h"

struct Dac {
    uint32_t clock_rate = 0;
    uint32_t sample_rate = 0;
    std::array<uint8_t, 4> levels{0x80, 0x80, 0x80, 0x80};  // 0x80 is silence

    BlipBuffer left{0};
    BlipBuffer right{0};
    std::vector<float> left_samples;  // the last frame's output, level / 32767
    std::vector<float> right_samples;
    std::vector<int16_t> scratch;
    int32_t last_left = 0;  // the side levels the buffers were last stepped to
    int32_t last_right = 0;

    Dac() : Dac(0, 0) {}
    // Buffers of 200 ms at sample_rate, clocked at clock_rate; any rates are accepted, as a savestate may hold.
    Dac(uint32_t clock_rate, uint32_t sample_rate);
    // A loaded DAC: fresh buffers holding the side levels of `levels`, reached without a step.
    static Dac restore(uint32_t clock_rate, uint32_t sample_rate, const std::array<uint8_t, 4>& levels);

    void write(uint32_t time, int channel, uint8_t value);  // channel 0..3
    // Ends both sides' frames; returns the number of samples per side.
    size_t end_frame(uint32_t tstates);

    static int32_t side_level(uint8_t a, uint8_t b) { return (a + b) * 60 - 15360; }
};

// The serialised part; the rest is rebuilt by Dac::restore.
template <class V>
void visit_fields(V& v, Dac& r) {
    v("clock_rate", r.clock_rate);
    v("sample_rate", r.sample_rate);
    v("levels", r.levels);
}
