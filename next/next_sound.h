// The Next's sound side: the record's three AYs and four DACs as the ports and NextRegs drive them, their share of
// each step, and the output they are mixed into at each frame's end. Owns the output; the chips' state is the
// record's, and the machine says when time passes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "next/next_audio.h"
#include "next/next_bus.h"
#include "next/next_time.h"
#include "spectrum/audio_ring.h"

class NextSound {
public:
    explicit NextSound(SpectrumNextBus& bus) : bus_(bus) {}
    NextSound(const NextSound&) = delete;
    NextSound& operator=(const NextSound&) = delete;

    // An output at this rate, with the chips and the DAC made anew for it.
    AudioConsumer attach(uint32_t sample_rate);
    // The chips and the DAC anew at this rate.
    void make_devices(uint32_t sample_rate);
    // Something consumes the samples: only then is anything synthesised.
    bool listening() const { return static_cast<bool>(audio_); }
    NextAudio& audio() { return audio_; }
    const NextAudio& audio() const { return audio_; }

    // NextRegs 0x06 (AY or YM levels), 0x08 (TurboSound), 0x2C-0x2E (the DACs), after the register file has
    // stored the value.
    void on_nextreg(uint8_t reg, uint8_t value, NextTime now);
    // A DAC channel (0-3) takes a level from a port or a NextReg.
    void dac_write(int channel, uint8_t value, NextTime now);
    // Port 0xFFFD: a register of the selected chip, or (TurboSound on) the chip.
    void ay_select_write(uint8_t v);
    // Port 0xBFFD: into the selected chip's selected register.
    void ay_data_write(uint8_t v) { bus_.ay[bus_.ay_select % 3].write(v); }

    // The chips moved on by tstates: in one step, or over a quiet stretch's steps.
    void run_chips(uint32_t tstates, bool stretch);
    // After each step, at the time it began.
    void feed_beeper(NextTime now) {
        if (audio_) audio_.set_level(audio_time(now), bus_.ula_port);
    }
    // The frame's end: the mix into the output, or the chips' samples dropped when nobody listens.
    void end_frame();
    // A restored record: the chips keep samples only for a listener.
    void restored();

private:
    // The sound sources' frame T-state; a long DMA burst stamps its bytes far past the frame's end, where they
    // would outrun the step buffers.
    uint32_t audio_time(NextTime now) const;

    SpectrumNextBus& bus_;
    NextAudio audio_;
};
