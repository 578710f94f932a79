/*
 * Keeps four channel levels and turns them into two step streams, channels 0 and 1 on the left, 2
 * and 3 on the right. A write adds a step only to a side whose combined level changed.
 */
#include "spectrum/dac.h"

#include "common/result.h"

Dac::Dac(uint32_t clock_rate, uint32_t sample_rate)
    : clock_rate(clock_rate), sample_rate(sample_rate), left(sample_rate / 5), right(sample_rate / 5) {
    left.set_rates(clock_rate, sample_rate);
    right.set_rates(clock_rate, sample_rate);
}

Dac Dac::restore(uint32_t clock_rate, uint32_t sample_rate, const std::array<uint8_t, 4>& levels) {
    Dac dac(clock_rate, sample_rate);
    dac.levels = levels;
    // Sets the baseline without adding a step, so the next write steps by its difference from the
    // restored level.
    dac.last_left = side_level(levels[0], levels[1]);
    dac.last_right = side_level(levels[2], levels[3]);
    return dac;
}

void Dac::write(uint32_t time, int channel, uint8_t value) {
    if (channel < 0 || channel > 3) fatal("Dac::write: channel {} out of range", channel);
    levels[channel] = value;
    const int32_t l = side_level(levels[0], levels[1]);
    const int32_t r = side_level(levels[2], levels[3]);
    if (l != last_left) {
        left.add_delta(time, l - last_left);
        last_left = l;
    }
    if (r != last_right) {
        right.add_delta(time, r - last_right);
        last_right = r;
    }
}

size_t Dac::end_frame(uint32_t tstates) {
    drain_frame_f32(left, tstates, scratch, left_samples);
    drain_frame_f32(right, tstates, scratch, right_samples);
    // Both sides share rates, capacity and frame length, so either count serves.
    return left_samples.size();
}
