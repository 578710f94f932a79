// The Next's display and event lines.
#include "next/next_beam.h"

#include <algorithm>

#include "next/layer_lines.h"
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

namespace {

// The beam line of picture line 0.
uint32_t first_picture_line(const SpectrumNextBus& bus) {
    if (bus.nr_03_machine_timing & 4) return 48;
    return hz60(bus.next_regs) ? 8 : 32;
}

}  // namespace

uint16_t event_line(const SpectrumNextBus& bus, NextTime now) {
    const uint32_t per = std::max<uint32_t>(1, bus.ula.tstates_per_line());
    const uint32_t g = first_picture_line(bus);
    const uint32_t line = now.frame_ts / per;
    return static_cast<uint16_t>(std::min<uint32_t>(line > g ? line - g : 0, 256));
}

PicturePoint picture_point_of(const SpectrumNextBus& bus, uint64_t pos) {
    const VideoTiming& t = bus.ula.timing;
    const uint64_t clocks = uint64_t{t.hc_max} + 1;
    const uint64_t vc = pos / clocks;
    const uint64_t hc = pos % clocks;
    const uint64_t top = first_picture_line(bus);
    if (vc < top) return {};
    if (vc - top >= kPictureLines) return {static_cast<uint16_t>(kPictureLines), 0};
    const auto line = static_cast<uint16_t>(vc - top);
    // The paper starts at min_hactive, so the visible line is the 32 border pixels either side of it.
    const uint64_t start = t.min_hactive > 32 ? t.min_hactive - 32u : 0u;
    if (hc <= start) return {line, 0};
    const uint64_t column = 2 * (hc - start);
    if (column >= kPictureWidth) return {static_cast<uint16_t>(line + 1), 0};
    return {line, static_cast<uint16_t>(column)};
}
