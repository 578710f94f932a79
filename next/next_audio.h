// The Next's sound output: the beeper, the four gains, the producer end of the AudioRing, the optional raw
// per-source capture, and the end-of-frame stereo mix of the three AYs, the DAC and the beeper. The chips and
// the DAC belong to the bus record and are passed in; the port decoder times their writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "spectrum/audio_ring.h"
#include "spectrum/ay.h"
#include "spectrum/beeper.h"
#include "spectrum/dac.h"
#include "spectrum/ula.h"

// The clock every sound source of the Next counts in, and the rate it makes them for before any output asks.
inline constexpr uint32_t kNextAudioClockHz = 3546900;
inline constexpr uint32_t kNextDefaultSampleRate = 44100;

struct NextGains {
    float master = 1.0f;
    float dac = 1.0f;
    float ay = 1.0f;
    float beeper = 1.0f;
};

// One frame of every source, as the mix takes them.
struct NextMixInput {
    std::span<const float> beeper;
    std::array<std::array<std::span<const float>, 3>, 3> ay{};  // chip 0-2, channels A, B, C
    std::span<const float> dac_left;
    std::span<const float> dac_right;
    bool ay_muted = false;  // NextReg 0x06 bit 1: the chips run but are not heard
    bool acb = false;       // NextReg 0x08 bit 5: C in the centre, B on the right
};

// Replaces `out` with interleaved left/right pairs, as many as the longest source has samples. A shorter
// source holds its last sample, an empty one gives silence; each side is clamped, then scaled by the master.
void mix_next_frame(const NextMixInput& in, const NextGains& gains, std::vector<float>& out);

class NextAudio {
public:
    NextAudio();
    ~NextAudio();
    NextAudio(const NextAudio&) = delete;
    NextAudio& operator=(const NextAudio&) = delete;

    // A new ring and beeper at this rate; an earlier producer publishes its last position and goes.
    AudioConsumer attach(uint32_t sample_rate);
    // Something consumes the samples: only then is anything synthesised.
    explicit operator bool() const { return producer_.has_value(); }

    void set_volumes(float master, float dac, float ay, float beeper) { gains_ = {master, dac, ay, beeper}; }
    const NextGains& gains() const { return gains_; }
    // The raw per-source files in `folder`, or none; a folder that cannot be filled logs a warning and leaves
    // capture off.
    void set_wav_sources(const std::optional<std::filesystem::path>& folder);
    bool capturing() const { return capture_ != nullptr; }

    // After each instruction, at its frame T-state; the Next has no tape, so the tape input stays low.
    void set_level(uint32_t time, const UlaPort& port) {
        if (beeper_) beeper_->set_level(time, port.ear_out, port.mic, false);
    }
    // The frame's end: every source ends its frame of `frame_length` T-states, the capture gets its blocks,
    // and the mix goes into the ring.
    void end_frame(uint32_t frame_length, std::array<Ay, 3>& chips, Dac& dac, bool ay_muted, bool acb);

private:
    class Capture;

    std::optional<Beeper> beeper_;
    std::optional<AudioProducer> producer_;
    NextGains gains_;
    std::unique_ptr<Capture> capture_;
    // Reused from frame to frame, so a steady frame allocates nothing.
    std::array<std::array<std::vector<float>, 3>, 3> chip_samples_;
    std::vector<float> mixed_;
    std::vector<float> block_;
};
