/*
 * Passes each frame's level steps through the shared drain, which overwrites the previous frame's
 * samples.
 */
#include "spectrum/beeper.h"

Beeper::Beeper(uint32_t clock_hz, uint32_t sample_rate) : buffer_(sample_rate / 5) {
    buffer_.set_rates(clock_hz, sample_rate);
}

const std::vector<float>& Beeper::end_frame(uint32_t tstates) {
    drain_frame_f32(buffer_, tstates, scratch_, samples_);
    return samples_;
}
