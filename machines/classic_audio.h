// The classic models' sound output: the beeper, the producer end of the AudioRing and the hand-off that pushes
// each frame's (or debugger step's) samples, on the 128K and +2A/+3 mixed with the AY. Owns the beeper and the
// producer; the AY belongs to the bus record and is passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "machines/tape_deck.h"
#include "spectrum/audio_ring.h"
#include "spectrum/ay.h"
#include "spectrum/beeper.h"
#include "spectrum/ula.h"

class ClassicAudio {
public:
    // A new ring and beeper; frame_ts is where the frame clock stands now. The AY is the caller's to rebuild.
    AudioConsumer attach(uint32_t clock_hz, uint32_t sample_rate, uint32_t frame_ts);

    // After each instruction of a frame, at the frame T-state the instruction began; inline for that reason.
    void set_level(uint32_t frame_ts, const UlaPort& port) {
        if (beeper_) beeper_->set_level(frame_ts - origin_, port.ear_out, port.mic, beeper_->tape_level());
    }
    // The tape edges of the coming frame, entered into the beeper before the frame runs.
    void tape_look_ahead(const TapeDeck& deck, uint32_t frame_length);
    // End of run_frame: the whole frame's samples (minus what steps already handed off). Without a ring the
    // AY's samples are dropped, so they cannot pile up.
    void end_frame(uint32_t frame_length, Ay* ay);
    // After a debugger step that began at step_start and ended at frame_ts: its own short block of sound.
    void end_step(uint32_t step_start, uint32_t frame_ts, const UlaPort& port, Ay* ay);
    // The beeper's time base follows a frame clock that a savestate load has replaced.
    void restart(uint32_t frame_ts) { origin_ = frame_ts; }

private:
    void hand_off(uint32_t tstates, Ay* ay);

    std::optional<Beeper> beeper_;
    std::optional<AudioProducer> producer_;
    uint32_t origin_ = 0;  // frame T-state up to which the beeper has already been ended by steps
    // Samples of one source still waiting for the other's, so the two stay sample-aligned across hand-offs.
    std::vector<float> beeper_pending_;
    std::vector<float> ay_pending_;
};
