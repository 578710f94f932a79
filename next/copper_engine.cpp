#include "next/copper_engine.h"

namespace {

// A short restored program takes no bytes beyond its end.
void put(Copper& c, uint16_t at, uint8_t v) {
    if (at < c.ram.size()) c.ram[at] = v;
}

uint16_t next_addr(uint16_t a) { return static_cast<uint16_t>((a + 1) & kCopperAddrMask); }

}  // namespace

void copper_write_data8(Copper& c, uint8_t v) {
    const uint16_t at = c.write_addr & kCopperAddrMask;
    put(c, at, v);
    c.write_addr = next_addr(at);
}

void copper_write_addr_lo(Copper& c, uint8_t v) { c.write_addr = static_cast<uint16_t>((c.write_addr & 0x700) | v); }

void copper_write_control(Copper& c, uint8_t v) {
    c.write_addr = static_cast<uint16_t>((c.write_addr & 0xFF) | (v & 7) << 8);
    c.mode = v >> 6;
    // The stop is taken at once: the machine does not run a stopped copper, and a later run-from-0 must then be
    // seen as a change even when it was the mode before the stop.
    if (c.mode == 0) c.prev_mode = 0;
}

void copper_write_data16(Copper& c, uint8_t v) {
    const uint16_t at = c.write_addr & kCopperAddrMask;
    if (at & 1) {
        put(c, at - 1, c.data_stored);
        put(c, at, v);
    } else {
        c.data_stored = v;
    }
    c.write_addr = next_addr(at);
}

uint8_t copper_read_addr_lo(const Copper& c) { return static_cast<uint8_t>(c.write_addr & 0xFF); }

uint8_t copper_read_control(const Copper& c) {
    return static_cast<uint8_t>((c.mode & 3) << 6 | (c.write_addr >> 8 & 7));
}

void copper_frame_start(Copper& c) {
    if (c.mode == 3) {
        c.exec_addr = 0;
        c.dout_pending = false;
    }
}
