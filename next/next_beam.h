// Where the Next's beam stands in the terms its registers and debug events use: the display line (NextReg 0x1E,
// the line interrupt, the copper), the event line of the debug events, and the picture point a change lands on.
#pragma once

#include <cstdint>

#include "next/next_bus.h"
#include "next/next_time.h"
#include "next/next_video_types.h"

// The display line of beam line vc: line 0 is the first paper line, moved by the line offset of NextReg 0x64.
uint16_t display_line_of(const SpectrumNextBus& bus, uint16_t vc);
inline uint16_t display_line(const SpectrumNextBus& bus) { return display_line_of(bus, bus.ula.vc); }
// The line of the frame position at `now` counted from the first paper line, 0 above it and 256 at most.
uint16_t event_line(const SpectrumNextBus& bus, NextTime now);
// Where a picture change made at beam position `pos` (pixel clocks from the frame's start) lands: before a line's
// visible part it colours the whole line, inside it the line from the pixel the beam has reached, and in the
// blank after it the next line on.
PicturePoint picture_point_of(const SpectrumNextBus& bus, uint64_t pos);
// The same for the frame position of `now`: the CPU's step's, or the DMA's byte's.
inline PicturePoint picture_point(const SpectrumNextBus& bus, NextTime now) {
    return picture_point_of(bus, now.pixel_clocks());
}
