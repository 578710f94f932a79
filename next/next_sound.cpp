// The machine's sound: an output attached at its rate, the chips and the DACs made anew for it, the DAC writes
// of the ports and NextRegs, the chips' share of a step or a quiet stretch, and the mix at each frame's end.
#include "next/next_audio.h"
#include "next/next_hardware.h"

namespace {

// The longest a single instruction's step takes at 3.5 MHz.
constexpr uint32_t kLongestStep = 23;

}  // namespace

AudioConsumer NextHardware::attach_audio(uint32_t sample_rate, uint32_t) {
    AudioConsumer consumer = audio_.attach(sample_rate);
    make_sound_devices(sample_rate);
    return consumer;
}

void NextHardware::make_sound_devices(uint32_t sample_rate) {
    const bool ay_mode = bus.next_regs.regs[0x06] & 1;
    for (Ay& ay : bus.ay) {
        ay = Ay(kNextAudioClockHz, sample_rate, ay_mode);
        ay.keep_samples = static_cast<bool>(audio_);
    }
    bus.dac = Dac(kNextAudioClockHz, sample_rate);
}

void NextHardware::dac_write(int channel, uint8_t value, NextTime now) {
    Dac& dac = bus.dac;
    if (!audio_) {
        // Nobody listens: the level alone, as a restored DAC holds it, and no step to synthesise.
        dac.levels[channel & 3] = value;
        dac.last_left = Dac::side_level(dac.levels[0], dac.levels[1]);
        dac.last_right = Dac::side_level(dac.levels[2], dac.levels[3]);
        return;
    }
    dac.write(audio_time(now), channel & 3, value);
}

void NextHardware::run_chips(uint32_t tstates, bool stretch) {
    if (!stretch) {
        for (Ay& ay : bus.ay) ay.run(tstates);
        return;
    }
    // In pieces no longer than one instruction's, so each chip sums its time as the steps would have.
    for (Ay& ay : bus.ay) ay.run_in_steps(tstates, kLongestStep);
}

void NextHardware::mix_audio_frame() {
    if (!audio_) {
        // The chips only move their counters on, so a run without a listener holds no samples.
        for (Ay& ay : bus.ay) {
            ay.keep_samples = false;
            ay.flush();
            for (auto& channel : ay.samples) channel.clear();
        }
        return;
    }
    const uint8_t* r = bus.next_regs.regs.data();
    audio_.end_frame(tstates_per_frame(), bus.ay, bus.dac, r[0x06] & 0x02, r[0x08] & 0x20);
}
