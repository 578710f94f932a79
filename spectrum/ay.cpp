#include "spectrum/ay.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

constexpr std::array<float, 16> kAyTable = {0.0f,     0.01374f, 0.02046f, 0.02905f, 0.04234f, 0.06216f,
                                            0.08472f, 0.13691f, 0.16913f, 0.26466f, 0.35271f, 0.44996f,
                                            0.57036f, 0.68729f, 0.84815f, 1.0f};
constexpr std::array<uint8_t, 32> kYmTable = {0,  1,  1,  2,  2,  3,  3,  4,  6,  7,   9,   10,  12,  14,  17,  19,
                                              23, 27, 32, 37, 44, 53, 62, 71, 84, 102, 119, 136, 161, 192, 224, 255};

// Bits of each register that the chip keeps.
constexpr std::array<uint8_t, 16> kRegMask = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                              0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF};

// A restored record may carry any rate; outside these bounds a sample would take no time or endless ticks.
constexpr double kMinThreshold = 1.0;
constexpr double kMaxThreshold = 1 << 20;

constexpr uint8_t kShapeContinue = 0x08;
constexpr uint8_t kShapeAttack = 0x04;
constexpr uint8_t kShapeAlternate = 0x02;
constexpr uint8_t kShapeHold = 0x01;

// Takes the whole part out of an accumulator, leaving the fraction. The accumulators are never negative, so
// truncation is the floor, without a library call.
uint32_t take_whole(double& acc) {
    const double whole = static_cast<double>(static_cast<uint64_t>(acc));
    acc -= whole;
    return static_cast<uint32_t>(whole);
}

// `count` times frac += step and take_whole(frac) at once, with the wholes added to `wholes`: exact when step is
// at least 1 and every sum stays in step's binade, as then each sum and each subtraction is exact on step's grid
// and frac stays on it. False, with nothing changed, otherwise.
bool add_steps_exactly(double& frac, double step, uint64_t count, uint64_t& wholes) {
    using u128 = unsigned __int128;
    if (!(step >= 1.0 && step < 0x1p40 && frac >= 0.0 && frac < 1.0)) return false;
    int exponent = 0;
    std::frexp(step, &exponent);  // step lies in [2^(exponent-1), 2^exponent)
    if (step > std::ldexp(1.0, exponent) - 1.0) return false;
    const int shift = 53 - exponent;  // grid units per 1, a power of two
    const double units = std::ldexp(frac, shift);
    if (units != std::floor(units)) return false;
    const u128 total =
        u128{static_cast<uint64_t>(units)} + u128{static_cast<uint64_t>(std::ldexp(step, shift))} * count;
    const u128 one = u128{1} << shift;
    const uint64_t whole = static_cast<uint64_t>(total >> shift);
    // Each sum's whole part is at least 1, so the max the per-sample loop takes of it never applies.
    frac = std::ldexp(static_cast<double>(static_cast<uint64_t>(total & (one - 1))), -shift);
    wholes += whole;
    return true;
}

// One shift of the noise generator's 17-bit register; the noise output flips when its two low bits differ.
void noise_shift(uint32_t& lfsr, bool& toggle) {
    const uint32_t old = lfsr;
    if ((old ^ (old >> 1)) & 1) toggle = !toggle;
    lfsr = old >> 1;
    if (old & 1) lfsr ^= 0x12000;
}

// The noise generator's 17-bit register runs through all 131,071 non-zero values in one cycle; with the cycle
// laid out once, a long run of shifts is two look-ups instead of a loop.
class NoiseSequence {
public:
    NoiseSequence() : state_at_(kPeriod), index_of_(kPeriod + 1), toggles_before_(kPeriod + 1) {
        uint32_t s = 1;
        bool toggle = false;
        for (uint32_t i = 0; i < kPeriod; ++i) {
            if (i > 0 && s == 1) return;  // a shorter cycle: every jump falls back to the loop
            state_at_[i] = s;
            index_of_[s] = i;
            toggles_before_[i] = toggle;
            noise_shift(s, toggle);
        }
        toggles_before_[kPeriod] = toggle;
        full_cycle_ = s == 1;
    }

    // Shifts the register n times from `state`, flipping `toggle` as often as the shifts would; false for a
    // register outside the cycle.
    bool jump(uint32_t& state, bool& toggle, uint64_t n) const {
        if (!full_cycle_ || state == 0 || state > kPeriod) return false;
        const uint32_t from = index_of_[state];
        const uint64_t to = from + n % kPeriod;
        // Whole cycles flip it as often as one cycle does, times their number.
        bool flips = (n / kPeriod) & 1 && toggles_before_[kPeriod];
        if (to <= kPeriod) {
            flips ^= toggles_before_[to] != toggles_before_[from];
        } else {
            flips ^= (toggles_before_[kPeriod] != toggles_before_[from]) != toggles_before_[to - kPeriod];
        }
        state = state_at_[to % kPeriod];
        toggle ^= flips;
        return true;
    }

private:
    static constexpr uint32_t kPeriod = 0x1FFFF;
    std::vector<uint32_t> state_at_;
    std::vector<uint32_t> index_of_;
    std::vector<bool> toggles_before_;  // flips made by the shifts before position i of the cycle
    bool full_cycle_ = false;
};

const NoiseSequence& noise_sequence() {
    static const NoiseSequence sequence;
    return sequence;
}

// Below this the loop is as quick as the look-ups.
constexpr uint64_t kLfsrJumpFrom = 64;

// `ticks` chip ticks of a counter that fires at 0 and reloads its period, else counts down; a counter above the
// period (the period just shrank) first runs down from where it stands. Returns how often it fired.
uint64_t count_down(uint16_t& counter, uint16_t period, uint64_t ticks) {
    if (ticks <= counter) {
        counter = static_cast<uint16_t>(counter - ticks);
        return 0;
    }
    const uint64_t cycle = period + 1u;
    const uint64_t after_first = ticks - counter - 1;
    counter = static_cast<uint16_t>(period - after_first % cycle);
    return 1 + after_first / cycle;
}

}  // namespace

Ay::Ay(double clock_hz, uint32_t sample_rate, bool ay_mode)
    : aymode_ay(ay_mode), threshold(clock_hz / static_cast<double>(sample_rate)) {}

void Ay::write(uint8_t value) {
    flush();
    // Callers mask the number they select, but a restored record may hold any.
    const uint8_t reg = selected_reg & 0x0F;
    regs[reg] = value & kRegMask[reg];
    if (reg != 13) return;
    // Any shape write restarts the envelope, even with the shape unchanged; tunes rely on it to retrigger.
    env_tick = 0;
    env_internal = 0;
    env_first = true;
    env_rev = false;
    env_level = (value & kShapeAttack) ? 0 : 31;
}

uint8_t Ay::read() const { return regs[selected_reg & 0x0F]; }

bool Ay::check_record() {
    if (!(threshold >= kMinThreshold && threshold <= kMaxThreshold)) return false;
    if (!(accumulated >= 0.0 && accumulated < threshold)) accumulated = 0.0;
    if (!(tone_frac >= 0.0 && tone_frac < 1.0)) tone_frac = 0.0;
    if (!(env_frac >= 0.0 && env_frac < 1.0)) env_frac = 0.0;
    checked_ = true;
    update_exact_step();
    return true;
}

void Ay::run_slowly(uint32_t tstates) {
    settle();
    if (!checked_ && !check_record()) return;
    accumulated += tstates;
    while (accumulated >= threshold) {
        accumulated -= threshold;
        ++samples_due_;
    }
    update_exact_step();
}

void Ay::update_exact_step() {
    exact_step_ = 0;
    int exponent = 0;
    std::frexp(threshold, &exponent);  // the period lies in [2^(exponent-1), 2^exponent)
    const double units = std::ldexp(accumulated, 53 - exponent);
    if (units != std::floor(units)) return;  // off the period's grid, as a restored record may be
    // 2^exponent - threshold is exact; a step up to it keeps every sum below 2^exponent.
    const double room = std::ldexp(1.0, exponent) - threshold;
    exact_step_ = static_cast<uint32_t>(std::min(room, 65535.0));
}

void Ay::settle() {
    if (pending_ == 0) return;
    using u128 = unsigned __int128;
    int exponent = 0;
    std::frexp(threshold, &exponent);
    const int shift = 53 - exponent;  // grid units per T-state, as a power of two: 32 to 52
    const u128 acc = static_cast<uint64_t>(std::ldexp(accumulated, shift));
    const u128 period = static_cast<uint64_t>(std::ldexp(threshold, shift));
    const u128 total = acc + (u128{pending_} << shift);
    const u128 whole = total / period;
    samples_due_ += static_cast<uint64_t>(whole);
    accumulated = std::ldexp(static_cast<double>(static_cast<uint64_t>(total - whole * period)), -shift);
    pending_ = 0;
}

void Ay::flush() {
    settle();
    if (samples_due_ == 0) return;
    const uint64_t due = std::exchange(samples_due_, 0);
    if (!keep_samples) {
        skip_samples(due);
        return;
    }
    make_samples(due);
}

void Ay::skip_samples(uint64_t count) {
    // The fractions take the very steps make_samples takes, so the record matches one that made the samples.
    uint64_t ticks = 0;
    uint64_t clocks = 0;
    const double step = threshold / 16.0;
    double tone = tone_frac;
    double env = env_frac;
    if (add_steps_exactly(tone, step, count, ticks) && add_steps_exactly(env, step, count, clocks)) {
        tone_frac = tone;
        env_frac = env;
    } else {
        ticks = clocks = 0;
        for (uint64_t i = 0; i < count; ++i) {
            tone_frac += step;
            ticks += std::max(take_whole(tone_frac), 1u);
            env_frac += step;
            clocks += take_whole(env_frac);
        }
    }
    // Tone, noise and envelope never look at each other, so each can take all its ticks at once.
    tone_and_noise_ticks(ticks);
    envelope_clocks(clocks);
}

void Ay::tone_and_noise_ticks(uint64_t ticks) {
    for (int ch = 0; ch < 3; ++ch) {
        if (count_down(tone_counter[ch], std::max<uint16_t>(tone_period(ch), 1), ticks) & 1)
            tone_high[ch] = !tone_high[ch];
    }
    const uint64_t shifts = count_down(noise_counter, std::max<uint16_t>(regs[6] & 0x1F, 1), ticks);
    if (shifts < kLfsrJumpFrom || !noise_sequence().jump(noise_lfsr, noise_toggle, shifts)) {
        for (uint64_t i = 0; i < shifts; ++i) noise_shift(noise_lfsr, noise_toggle);
    }
}

void Ay::envelope_clocks(uint64_t clocks) {
    // Each clock: if (++env_tick >= period) { env_tick = 0; envelope_step(); }
    if (clocks == 0) return;
    const uint32_t period = std::max<uint32_t>(regs[11] | regs[12] << 8, 1);
    uint64_t first;  // clocks up to and including the first step
    if (env_tick == std::numeric_limits<uint32_t>::max()) {
        first = 1 + uint64_t{period};  // the tick wraps to 0 before it counts up
    } else if (env_tick >= period) {
        first = 1;  // a period write left the tick at or past the new period
    } else {
        first = period - env_tick;
    }
    if (clocks < first) {
        env_tick = static_cast<uint32_t>(env_tick + clocks);
        return;
    }
    const uint64_t after_first = clocks - first;
    env_tick = static_cast<uint32_t>(after_first % period);
    envelope_steps(1 + after_first / period);
}

void Ay::envelope_steps(uint64_t steps) {
    const uint8_t shape = regs[13];
    const bool cont = shape & kShapeContinue;
    const bool hold = shape & kShapeHold;
    while (steps > 0) {
        if (!env_first && env_internal < 32) {
            if (!cont || hold) {
                // Holding, only the step count moves; a shape that does not continue falls silent on each wrap.
                const uint64_t total = env_internal + steps;
                if (total >= 32 && !cont) env_level = 0;
                env_internal = static_cast<uint8_t>(total % 32);
                return;
            }
            if (steps > 64) {
                // By its second ramp end a repeating shape is in its 64-step cycle, whatever level it started at.
                for (int i = 0; i < 64; ++i) envelope_step();
                steps = (steps - 64) % 64;
                continue;
            }
        }
        envelope_step();
        --steps;
    }
}

void Ay::make_samples(uint64_t count) {
    // Nothing writes a register during a flush, so the periods, the mixer and fixed volumes hold throughout.
    std::array<uint16_t, 3> period{};
    for (int ch = 0; ch < 3; ++ch) period[ch] = std::max<uint16_t>(tone_period(ch), 1);
    const uint16_t noise_period = std::max<uint16_t>(regs[6] & 0x1F, 1);
    const uint32_t env_period = std::max<uint32_t>(regs[11] | regs[12] << 8, 1);
    const uint8_t mixer = regs[7];
    std::array<bool, 3> tone_off{};
    std::array<bool, 3> noise_off{};
    std::array<float, 3> amp{};
    for (int ch = 0; ch < 3; ++ch) {
        tone_off[ch] = mixer >> ch & 1;
        noise_off[ch] = mixer >> (ch + 3) & 1;
        amp[ch] = amplitude(regs[8 + ch]);
    }

    for (uint64_t k = 0; k < count; ++k) {
        // The chip ticks once every 16 T-states; the fractions carry the remainder from sample to sample.
        tone_frac += threshold / 16.0;
        const uint32_t n = take_whole(tone_frac);
        env_frac += threshold / 16.0;
        const uint32_t m = take_whole(env_frac);
        // Above clock / 16 samples per second a sample still shows the chip moving.
        const uint32_t steps = std::max(n, 1u);
        const uint32_t q = m / steps;
        const uint32_t r = m % steps;
        const float scale = static_cast<float>(1.0 / steps);

        // Most samples hold no tone flip, noise shift or envelope step that a channel would hear: each channel
        // then adds one amplitude once per tick, or nothing.
        if (uint64_t{env_tick} + m < env_period) {
            const bool noise_still = noise_counter >= steps;
            bool still = true;
            for (int ch = 0; ch < 3; ++ch)
                still = still && (tone_off[ch] || tone_counter[ch] >= steps) && (noise_off[ch] || noise_still);
            if (still) {
                tone_and_noise_ticks(steps);
                env_tick += m;
                for (int ch = 0; ch < 3; ++ch) {
                    float sum = 0.0f;
                    if ((tone_high[ch] || tone_off[ch]) && (noise_toggle || noise_off[ch])) {
                        for (uint32_t i = 0; i < steps; ++i) sum += amp[ch];
                    }
                    samples[ch].push_back(scale * sum);
                }
                continue;
            }
        }

        std::array<float, 3> sum{};
        for (uint32_t i = 0; i < steps; ++i) {
            for (int ch = 0; ch < 3; ++ch) {
                if (tone_counter[ch] == 0) {
                    tone_high[ch] = !tone_high[ch];
                    tone_counter[ch] = period[ch];
                } else {
                    --tone_counter[ch];
                }
            }
            if (noise_counter == 0) {
                noise_shift(noise_lfsr, noise_toggle);
                noise_counter = noise_period;
            } else {
                --noise_counter;
            }
            const uint32_t clocks = q + (i < r ? 1 : 0);
            if (uint64_t{env_tick} + clocks < env_period) {
                env_tick += clocks;
            } else {
                for (uint32_t c = 0; c < clocks; ++c) {
                    if (++env_tick >= env_period) {
                        env_tick = 0;
                        envelope_step();
                    }
                }
                for (int ch = 0; ch < 3; ++ch) amp[ch] = amplitude(regs[8 + ch]);
            }
            for (int ch = 0; ch < 3; ++ch) {
                if ((tone_high[ch] || tone_off[ch]) && (noise_toggle || noise_off[ch])) sum[ch] += amp[ch];
            }
        }
        for (int ch = 0; ch < 3; ++ch) samples[ch].push_back(scale * sum[ch]);
    }
}

void Ay::envelope_step() {
    const uint8_t shape = regs[13];
    const bool cont = shape & kShapeContinue;
    const bool attack = shape & kShapeAttack;
    const bool alternate = shape & kShapeAlternate;
    const bool hold = shape & kShapeHold;

    if (!env_first && (!cont || hold)) {
        if (++env_internal >= 32) {
            env_internal = 0;
            if (!cont) env_level = 0;
        }
        return;
    }
    if (attack != env_rev) {
        env_level = env_level >= 31 ? 31 : env_level + 1;
    } else if (env_level > 0) {
        --env_level;
    }
    if (++env_internal < 32) return;
    env_internal = 0;
    if (!cont) {
        env_level = 0;
    } else if (hold) {
        // Shapes 11 and 15 jump to the opposite extreme at the end of their one ramp, then hold.
        if (env_first && alternate) env_level = env_level != 0 ? 0 : 31;
    } else if (alternate) {
        env_rev = !env_rev;
    } else {
        env_level = attack ? 0 : 31;
    }
    env_first = false;
}

float Ay::amplitude(uint8_t volume) const {
    if ((volume & 0x1F) == 0) return 0.0f;
    // Fixed volume v sits at level 2v + 1 of the 32-step scale; masking keeps a restored level in the tables.
    const uint8_t level = ((volume & 0x10) ? env_level : (volume & 0x0F) * 2 + 1) & 0x1F;
    return aymode_ay ? kAyTable[level >> 1] : static_cast<float>(kYmTable[level]) / 255.0f;
}

void Ay::reset() {
    flush();
    regs = {};
    selected_reg = 0;
    tone_counter = {};
    tone_high = {};
    noise_counter = 0;
    noise_lfsr = 1;
    noise_toggle = false;
    env_tick = 0;
    env_internal = 0;
    env_level = 0;
    env_first = true;
    env_rev = false;
    accumulated = 0.0;
    tone_frac = 0.0;
    env_frac = 0.0;
}

std::vector<float> Ay::take_mono() {
    flush();
    const size_t n = std::max({samples[0].size(), samples[1].size(), samples[2].size()});
    std::vector<float> mono(n);
    for (size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (const auto& ch : samples) {
            if (i < ch.size()) sum += ch[i];
        }
        mono[i] = sum / 3.0f * 0.5f;
    }
    for (auto& ch : samples) ch.clear();
    return mono;
}
