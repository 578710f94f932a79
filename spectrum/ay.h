// The AY-3-8912 / YM2149 sound chip; owns its registers, counters, envelope and per-channel sample vectors.
// Makes one averaged sample per output period, lazily: run() counts the samples due and flush() makes them, so
// whoever reads the counters or `samples` directly calls flush() first. The caller decodes the ports.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

struct Ay {
    std::array<uint8_t, 16> regs{};  // stored masked
    uint8_t selected_reg = 0;
    std::array<uint16_t, 3> tone_counter{};  // ticks left before A, B, C flip
    std::array<bool, 3> tone_high{};
    uint16_t noise_counter = 0;
    uint32_t noise_lfsr = 1;  // 17 bits
    bool noise_toggle = false;
    uint32_t env_tick = 0;     // envelope clocks since the last step
    uint8_t env_internal = 0;  // steps into the current ramp, 0..31
    uint8_t env_level = 0;     // 0..31
    bool env_first = true;     // the first ramp after a shape write is running
    bool env_rev = false;      // alternating shapes: ramp direction reversed
    bool aymode_ay = true;     // volume table: AY (16 levels) or YM (32 levels)
    double threshold = 0.0;    // T-states per output sample
    double accumulated = 0.0;  // T-states gathered towards the next sample
    double tone_frac = 0.0;    // tone ticks carried to the next sample
    double env_frac = 0.0;     // envelope clocks carried to the next sample

    std::array<std::vector<float>, 3> samples;  // channels A, B, C since the last take; not serialised
    // False when nobody listens: flush() then moves the chip on in bulk and makes no samples. Not serialised.
    bool keep_samples = true;

    Ay() = default;
    Ay(double clock_hz, uint32_t sample_rate, bool ay_mode);

    void select(uint8_t reg) { selected_reg = reg; }
    void write(uint8_t value);  // into the selected register; the samples due so far still hear the old value
    uint8_t read() const;
    // Advances by `tstates`; each output period completed makes one sample due. Inline: the machine calls it
    // after every instruction.
    void run(uint32_t tstates) {
        if (tstates <= exact_step_) {
            pending_ += tstates;
            return;
        }
        run_slowly(tstates);
    }
    // The same as run() called with pieces of at most `longest` T-states, without the calls once a piece of that
    // size would only add to the pending time.
    void run_in_steps(uint64_t tstates, uint32_t longest) {
        while (tstates > 0) {
            if (exact_step_ >= longest) {
                pending_ += tstates;
                return;
            }
            const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(tstates, longest));
            run(t);
            tstates -= t;
        }
    }
    // Makes the samples due: appends one to each channel per sample, or with keep_samples false only moves the
    // counters to where those samples would leave them.
    void flush();
    // Power-on registers and counters; keeps the rate, the volume table and the samples not yet taken.
    void reset();
    // (A + B + C) / 3 * 0.5 per sample, a missing entry counting 0; empties the three channels.
    std::vector<float> take_mono();

    uint16_t tone_period(int ch) const { return regs[2 * ch] | (regs[2 * ch + 1] & 0x0F) << 8; }

    // A record edited from outside (a savestate, a test) is checked again on the next run; flush first, so
    // that what ran before the edit counts with the record it ran on.
    void recheck() {
        checked_ = false;
        exact_step_ = 0;
    }

private:
    // Puts a restored period's clock and fractions back in range; false while the sample period itself is
    // unusable, when the chip does not run at all.
    bool check_record();
    // The per-call arithmetic: the time added to `accumulated`, a sample due per whole period.
    void run_slowly(uint32_t tstates);
    // Adds the pending time to `accumulated` in one go. Exact: while `accumulated` is a whole number of its
    // period's last binary digits and a step leaves it below the next power of two, every per-step addition
    // and subtraction is exact, so their sum is too.
    void settle();
    void update_exact_step();
    void make_samples(uint64_t count);
    void skip_samples(uint64_t count);
    void tone_and_noise_ticks(uint64_t ticks);
    void envelope_clocks(uint64_t clocks);
    void envelope_steps(uint64_t steps);
    void envelope_step();
    float amplitude(uint8_t volume) const;

    uint64_t samples_due_ = 0;  // counted by run(), made by flush(); not serialised
    // The clock and fractions are in range; running keeps them so, only an edit from outside breaks it.
    bool checked_ = false;
    uint32_t exact_step_ = 0;  // steps of at most this many T-states only add to pending_; 0 until checked
    uint64_t pending_ = 0;     // T-states run but not yet added to `accumulated`
};

template <class V>
void visit_fields(V& v, Ay& r) {
    r.flush();  // a savestate or a dump sees the chip as it stands, and a loaded record has nothing due
    r.recheck();
    v("regs", r.regs);
    v("selected_reg", r.selected_reg);
    v("tone_counter", r.tone_counter);
    v("tone_high", r.tone_high);
    v("noise_counter", r.noise_counter);
    v("noise_lfsr", r.noise_lfsr);
    v("noise_toggle", r.noise_toggle);
    v("env_tick", r.env_tick);
    v("env_internal", r.env_internal);
    v("env_level", r.env_level);
    v("env_first", r.env_first);
    v("env_rev", r.env_rev);
    v("aymode_ay", r.aymode_ay);
    v("threshold", r.threshold);
    v("accumulated", r.accumulated);
    v("tone_frac", r.tone_frac);
    v("env_frac", r.env_frac);
}
