// Where the Next's beam stands in the terms its registers and debug events use: the display line (NextReg 0x1E,
// the line interrupt, the copper) and the event line of the debug events.
#pragma once

#include <cstdint>

#include "next/next_bus.h"
#include "next/next_time.h"

// The display line of beam line vc: line 0 is the first paper line, moved by the line offset of NextReg 0x64.
uint16_t display_line_of(const SpectrumNextBus& bus, uint16_t vc);
inline uint16_t display_line(const SpectrumNextBus& bus) { return display_line_of(bus, bus.ula.vc); }
// The line of the frame position at `now` counted from the first paper line, 0 above it and 256 at most.
uint16_t event_line(const SpectrumNextBus& bus, NextTime now);
