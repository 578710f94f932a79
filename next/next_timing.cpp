#include "next/next_timing.h"

VideoTiming derive_video_timing(uint8_t machine_timing, bool hz60) {
    if (machine_timing & 4) return {447, 319, 439, 319, 60, 128};  // Pentagon: no 60 Hz variant
    if (!(machine_timing & 2)) return {447, static_cast<uint16_t>(hz60 ? 263 : 311), 116, 0, 60, 128};
    const uint16_t int_hc = (machine_timing & 1) ? 126 : 128;
    return {455, static_cast<uint16_t>(hz60 ? 263 : 310), int_hc, static_cast<uint16_t>(hz60 ? 0 : 1), 64, 136};
}

std::chrono::nanoseconds next_frame_duration(uint32_t tstates) {
    return std::chrono::nanoseconds(uint64_t{tstates} * 1'000'000'000ull / kNextClockHz);
}
