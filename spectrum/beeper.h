// The ULA's EAR/MIC output with the tape signal mixed in, as band-limited samples at the host rate.
// Owns its step buffer and the flags behind the current level; the machine and the tape player
// report changes at frame T-states and end each frame.
#pragma once

#include <cstdint>
#include <vector>

#include "spectrum/blip_buffer.h"

class Beeper {
public:
    // Buffers at most 200 ms of samples.
    Beeper(uint32_t clock_hz, uint32_t sample_rate);

    // Level 20000 for EAR plus 5000 when MIC differs from the tape input; a step only when it changes.
    // Inline: the machines call it after every instruction.
    void set_level(uint32_t time, bool ear, bool mic, bool tape_level) {
        const int32_t level = (ear ? 20000 : 0) + (mic != tape_level ? 5000 : 0);
        if (level != level_) {
            buffer_.add_delta(time, level - level_);
            level_ = level;
        }
        ear_ = ear;
        mic_ = mic;
        tape_level_ = tape_level;
    }
    // The frame's samples, each level / 32767; valid until the next end_frame.
    const std::vector<float>& end_frame(uint32_t tstates);

    const std::vector<float>& samples() const { return samples_; }
    int32_t level() const { return level_; }
    bool ear() const { return ear_; }
    bool mic() const { return mic_; }
    bool tape_level() const { return tape_level_; }

private:
    BlipBuffer buffer_;
    std::vector<float> samples_;
    std::vector<int16_t> scratch_;
    int32_t level_ = 0;
    bool ear_ = false;
    bool mic_ = false;
    bool tape_level_ = false;
};
