#include "machines/state_checks.h"

#include <cmath>

namespace {

// Bits of each AY register the chip keeps; a restored register outside them was never written by it.
constexpr std::array<uint8_t, 16> kAyRegMask = {0xFF, 0x0F, 0xFF, 0x0F, 0xFF, 0x0F, 0x1F, 0xFF,
                                                0x1F, 0x1F, 0x1F, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF};
// The bounds Ay::run works within: below one T-state a sample takes no time, above it a sample never ends.
constexpr double kMinThreshold = 1.0;
constexpr double kMaxThreshold = 1 << 20;

bool fraction(double x) { return std::isfinite(x) && x >= 0.0 && x < 1.0; }

}  // namespace

Result<void> check_restored_ula(const Ula& ula, const UlaPort& port, const VideoTiming& timing) {
    if (!(ula.timing == timing)) return Error("savestate has a video timing this model does not have");
    if (ula.hc > timing.hc_max || ula.vc > timing.vc_max)
        return Error::make("savestate beam position {},{} is outside the frame", ula.hc, ula.vc);
    if (port.border > 7) return Error::make("savestate border colour {} is not 0-7", port.border);
    return success();
}

Result<void> check_restored_ay(const Ay& ay) {
    if (ay.selected_reg > 15) return Error::make("savestate AY register select {} is not 0-15", ay.selected_reg);
    for (size_t i = 0; i < ay.regs.size(); ++i) {
        if (ay.regs[i] & ~kAyRegMask[i])
            return Error::make("savestate AY register {} holds {:#04x}, wider than the chip keeps", i, ay.regs[i]);
    }
    for (uint16_t counter : ay.tone_counter) {
        if (counter > 0x0FFF) return Error::make("savestate AY tone counter {} is above 4095", counter);
    }
    if (ay.noise_counter > 0x1F) return Error::make("savestate AY noise counter {} is above 31", ay.noise_counter);
    if (ay.noise_lfsr == 0 || ay.noise_lfsr > 0x1FFFF)
        return Error::make("savestate AY noise register {:#x} is not a 17-bit non-zero value", ay.noise_lfsr);
    if (ay.env_tick > 0xFFFF) return Error::make("savestate AY envelope tick {} is above 65535", ay.env_tick);
    if (ay.env_internal > 31 || ay.env_level > 31)
        return Error::make("savestate AY envelope step {} or level {} is above 31", ay.env_internal, ay.env_level);
    if (!(std::isfinite(ay.threshold) && ay.threshold >= kMinThreshold && ay.threshold <= kMaxThreshold))
        return Error::make("savestate AY sample period {} T-states is not between 1 and {}", ay.threshold,
                           kMaxThreshold);
    if (!(std::isfinite(ay.accumulated) && ay.accumulated >= 0.0 && ay.accumulated < ay.threshold))
        return Error::make("savestate AY accumulated time {} is outside one sample period", ay.accumulated);
    if (!fraction(ay.tone_frac) || !fraction(ay.env_frac))
        return Error::make("savestate AY tick fractions {} and {} are not between 0 and 1", ay.tone_frac, ay.env_frac);
    return success();
}
