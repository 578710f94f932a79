// The Next's display and event lines.
#include "next/next_beam.h"

#include <algorithm>

#include "next/next_regs.h"

uint16_t display_line_of(const SpectrumNextBus& bus, uint16_t vc) {
    const Ula& u = bus.ula;
    const uint32_t lines = u.timing.vc_max + 1u;
    int off = -64;
    if (bus.nr_03_machine_timing & 4) {
        off = -80;
    } else if (hz60(bus.next_regs)) {
        off = -40;
    }
    const uint32_t sum =
        (vc + lines + static_cast<uint32_t>(off) + display_line_offset(bus.next_regs) % lines) & 0xFFFF;
    return static_cast<uint16_t>(sum % lines);
}

uint16_t event_line(const SpectrumNextBus& bus, NextTime now) {
    const uint32_t per = std::max<uint32_t>(1, bus.ula.tstates_per_line());
    uint32_t g = 32;
    if (bus.nr_03_machine_timing & 4) {
        g = 48;
    } else if (hz60(bus.next_regs)) {
        g = 8;
    }
    const uint32_t line = now.frame_ts / per;
    return static_cast<uint16_t>(std::min<uint32_t>(line > g ? line - g : 0, 256));
}
