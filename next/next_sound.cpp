// The Next's sound side: an output attached at its rate, the chips and the DACs made anew for it, the DAC and AY
// writes of the ports and NextRegs, the chips' share of a step or a quiet stretch, and the mix at each frame's end.
#include "next/next_sound.h"

#include <algorithm>

namespace {

// The longest a single instruction's step takes at 3.5 MHz.
constexpr uint32_t kLongestStep = 23;

}  // namespace

AudioConsumer NextSound::attach(uint32_t sample_rate) {
    AudioConsumer consumer = audio_.attach(sample_rate);
    make_devices(sample_rate);
    return consumer;
}

void NextSound::make_devices(uint32_t sample_rate) {
    const bool ay_mode = bus_.next_regs.regs[0x06] & 1;
    for (Ay& ay : bus_.ay) {
        ay = Ay(kNextAudioClockHz, sample_rate, ay_mode);
        ay.keep_samples = static_cast<bool>(audio_);
    }
    bus_.dac = Dac(kNextAudioClockHz, sample_rate);
}

uint32_t NextSound::audio_time(NextTime now) const { return std::min(now.frame_ts, bus_.ula.tstates_per_frame()); }

void NextSound::dac_write(int channel, uint8_t value, NextTime now) {
    Dac& dac = bus_.dac;
    if (!audio_) {
        // Nobody listens: the level alone, as a restored DAC holds it, and no step to synthesise.
        dac.levels[channel & 3] = value;
        dac.last_left = Dac::side_level(dac.levels[0], dac.levels[1]);
        dac.last_right = Dac::side_level(dac.levels[2], dac.levels[3]);
        return;
    }
    dac.write(audio_time(now), channel & 3, value);
}

void NextSound::on_nextreg(uint8_t reg, uint8_t value, NextTime now) {
    switch (reg) {
        case 0x06:
            for (Ay& ay : bus_.ay) ay.aymode_ay = value & 1;  // 1 = AY's 16 levels, 0 = YM's 32
            break;
        case 0x08: bus_.turbosound_en = value & 0x02; break;
        case 0x2C:
        case 0x2D:
        case 0x2E:
            // DAC channel 1, channels 0 and 3, channel 2; ignored while the DAC is off.
            if (!(bus_.next_regs.regs[0x08] & 0x08)) break;
            if (reg == 0x2D) {
                dac_write(0, value, now);
                dac_write(3, value, now);
            } else {
                dac_write(reg == 0x2C ? 1 : 2, value, now);
            }
            break;
        default: break;
    }
}

void NextSound::ay_select_write(uint8_t v) {
    if ((v & 0x9C) == 0x9C && bus_.turbosound_en) {
        const uint8_t chip = v & 3;
        bus_.ay_select = chip == 1 ? 2 : chip == 2 ? 1 : 0;
    } else if (v < 0x20) {
        bus_.ay[bus_.ay_select % 3].select(v & 0x0F);
    }
}

void NextSound::run_chips(uint32_t tstates, bool stretch) {
    if (!stretch) {
        for (Ay& ay : bus_.ay) ay.run(tstates);
        return;
    }
    // In pieces no longer than one instruction's, so each chip sums its time as the steps would have.
    for (Ay& ay : bus_.ay) ay.run_in_steps(tstates, kLongestStep);
}

void NextSound::end_frame() {
    if (!audio_) {
        // The chips only move their counters on, so a run without a listener holds no samples.
        for (Ay& ay : bus_.ay) {
            ay.keep_samples = false;
            ay.flush();
            for (auto& channel : ay.samples) channel.clear();
        }
        return;
    }
    const uint8_t* r = bus_.next_regs.regs.data();
    audio_.end_frame(bus_.ula.tstates_per_frame(), bus_.ay, bus_.dac, r[0x06] & 0x02, r[0x08] & 0x20);
}

void NextSound::restored() {
    for (Ay& ay : bus_.ay) ay.keep_samples = static_cast<bool>(audio_);
}
