// The Next's clock and beam constants: the video timing of each machine-timing class, the frame's length in
// time, and the reference clock in which the beam and the devices run.
#pragma once

#include <chrono>
#include <cstdint>

#include "spectrum/ula.h"

inline constexpr uint32_t kNextClockHz = 3'546'900;  // one 3.5 MHz T-state; the CPU runs at 1, 2, 4 or 8 times this

// What both resets load, whatever the machine timing says until NextReg 0x03 or 0x05 is written.
inline constexpr VideoTiming kNextResetTiming{455, 310, 128, 1, 64, 136};

// The timing of NextReg 0x03's machine-timing class (bits 2-0) at 50 or 60 Hz.
VideoTiming derive_video_timing(uint8_t machine_timing, bool hz60);

std::chrono::nanoseconds next_frame_duration(uint32_t tstates);
