// The Next's time: the 3.5 MHz frame position, the CPU T-states the turbo has not yet made a whole one of, and
// the CPU's speed as a shift. Device calls that need "now" take one; the machine alone moves its clock on.
#pragma once

#include <cstdint>

struct NextTime {
    uint32_t frame_ts = 0;   // 3.5 MHz T-states into the frame
    uint32_t turbo_acc = 0;  // CPU T-states not yet a whole frame T-state, below 1 << shift
    uint8_t shift = 0;       // the CPU clock over 3.5 MHz, as a shift (0-3)

    // `run` CPU T-states later: their whole frame T-states onto the position, the rest kept.
    constexpr NextTime after(uint64_t run) const {
        const uint64_t sum = run + turbo_acc;
        return {frame_ts + static_cast<uint32_t>(sum >> shift), static_cast<uint32_t>(sum & ((1u << shift) - 1)),
                shift};
    }
    // The same clock at another frame position: a device's own timed event (a DMA byte, a copper MOVE).
    constexpr NextTime at(uint32_t ts) const { return {ts, 0, shift}; }
    // CPU T-states until the frame position has moved `frame_tstates` on.
    constexpr uint32_t cpu_tstates_for(uint32_t frame_tstates) const { return (frame_tstates << shift) - turbo_acc; }
    // The 7 MHz pixel clocks the beam counts its line in.
    constexpr uint64_t pixel_clocks() const { return 2 * uint64_t{frame_ts}; }
};
