#include "machines/breakpoint_set.h"

#include <algorithm>

uint16_t BreakpointSet::add(uint16_t kind, uint16_t address) {
    const uint16_t id = take_breakpoint_id(list, next_id);
    if (id == 0) return 0;
    list.push_back({id, kind, address});
    update_armed();
    return id;
}

void BreakpointSet::remove(uint16_t id) {
    std::erase_if(list, [id](const MachineBreakpoint& bp) { return bp.id == id; });
    update_armed();
}

void BreakpointSet::set_enabled(bool on) {
    enabled = on;
    update_armed();
}

BreakpointHit BreakpointSet::take_hit() {
    const BreakpointHit taken = hit;
    hit.kind = kNoHit;
    update_armed();
    return taken;
}

bool BreakpointSet::pc_hit(uint16_t pc, std::optional<uint16_t> page) {
    for (const MachineBreakpoint& bp : list) {
        const uint8_t kind = bp.kind & 0xFF;
        const bool match =
            kind == kBreakPc ? bp.address == pc
                             : kind == kBreakPcInPage && page && (bp.kind >> 8) == *page && bp.address == (pc & 0x1FFF);
        if (!match) continue;
        hit = {kind, static_cast<uint8_t>(bp.kind >> 8), bp.address, bp.id};
        update_armed();
        return true;
    }
    return false;
}

void BreakpointSet::restart() {
    hit = BreakpointHit{};
    skip_pc_check_once = false;
    update_armed();
}

void BreakpointSet::sd_command(uint8_t command) {
    if (!watch_armed) return;
    for (const MachineBreakpoint& bp : list) {
        if ((bp.kind & 0xFF) != kBreakSdCommand || (bp.kind >> 8) != command) continue;
        hit = {kBreakSdCommand, command, bp.address, bp.id};
        watch_armed = false;
        return;
    }
}

void BreakpointSet::watch(uint8_t kind, uint16_t address) {
    for (const MachineBreakpoint& bp : list) {
        if ((bp.kind & 0xFF) != kind || bp.address != address) continue;
        hit = {kind, static_cast<uint8_t>(bp.kind >> 8), address, bp.id};
        watch_armed = false;
        return;
    }
}
