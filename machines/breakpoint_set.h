// The debugger's items every classic model holds: the breakpoint list with its next id and master switch, the
// latched first hit, and the frame run's resume rule. Owns only those; the machine tests PC breakpoints before
// each instruction and calls `check` from its bus callbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "machines/machine_breakpoint.h"

struct BreakpointSet {
    std::vector<MachineBreakpoint> list;
    uint16_t next_id = 1;
    bool enabled = false;
    bool watch_armed = false;         // switch on, nothing latched, and at least one entry
    bool skip_pc_check_once = false;  // resume past the PC breakpoint the last frame stopped on
    BreakpointHit hit;

    uint16_t add(uint16_t kind, uint16_t address);  // 0 when every id is taken
    void remove(uint16_t id);
    void set_enabled(bool on);
    BreakpointHit take_hit();
    // The first PC breakpoint at pc latches its hit, replacing whatever was latched. With the 8 KiB page that
    // pc's slot holds, kind-1 entries (that page, offset within it) are tested too.
    bool pc_hit(uint16_t pc, std::optional<uint16_t> page = std::nullopt);
    // A watch record of this kind at this address latches the first hit; inline, the bus callbacks call it.
    void check(uint8_t kind, uint16_t address) {
        if (watch_armed) watch(kind, address);
    }
    // The first SD-command watch record (kind 6) for that command number latches the first hit.
    void sd_command(uint8_t command);
    bool stopped() const { return hit.kind != kNoHit; }
    // After a savestate load: the list, ids and switch stay, nothing is latched and the next frame checks PC.
    void restart();

private:
    void watch(uint8_t kind, uint16_t address);
    void update_armed() { watch_armed = enabled && hit.kind == kNoHit && !list.empty(); }
};
