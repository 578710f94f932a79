// The breakpoint records that cross the Machine interface: a list entry, the kind codes and the latched hit,
// plus the id counter rule every model's list follows.
#pragma once

#include <cstdint>
#include <vector>

// One entry of a machine's breakpoint list.
struct MachineBreakpoint {
    uint16_t id = 0;
    uint16_t kind = 0;  // low byte the kind code, high byte its extra (the 8K page for kind 1)
    uint16_t address = 0;
    bool operator==(const MachineBreakpoint&) const = default;
};

enum BreakpointKind : uint8_t {
    kBreakPc = 0,
    kBreakPcInPage = 1,
    kBreakMemRead = 2,
    kBreakMemWrite = 3,
    kBreakPortRead = 4,
    kBreakPortWrite = 5,
    kBreakSdCommand = 6,
    kNoHit = 254,
    kStopWithoutBreakpoint = 255,  // a stop that no breakpoint caused
};

// The latched first hit; crosses the interface packed into one word.
struct BreakpointHit {
    uint8_t kind = kNoHit;
    uint8_t kind_high = 0;
    uint16_t address = 0;
    uint16_t id = 0;

    uint64_t packed() const {
        return uint64_t{kind} | uint64_t{kind_high} << 8 | uint64_t{address} << 16 | uint64_t{id} << 32;
    }
    static BreakpointHit unpack(uint64_t v) {
        return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint16_t>(v >> 16),
                static_cast<uint16_t>(v >> 32)};
    }
};

// The next free breakpoint id from the counter. Once the counter has wrapped, 0 and ids still in the list are
// passed over, so removing one id never removes two breakpoints. 0 means every id is taken.
inline uint16_t take_breakpoint_id(const std::vector<MachineBreakpoint>& list, uint16_t& next) {
    if (list.size() >= 0xFFFF) return 0;
    for (;;) {
        const uint16_t id = next++;
        if (id == 0) continue;
        bool used = false;
        for (const MachineBreakpoint& bp : list) used |= bp.id == id;
        if (!used) return id;
    }
}
