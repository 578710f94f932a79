// Savestates as the program restores them. The first byte picks the machine and how the rest arrives: as a
// whole file (envelope included), or as a payload the target wraps in a raw or a compressed envelope, so that
// mutations reach the payload's fields past the envelope's checks.
#pragma once

#include <vector>

#include "fuzz/fuzz_support.h"
#include "machines/savestate.h"

// The savestate markers of g_machines, in their order.
inline std::vector<uint8_t> g_markers;

// The machine the state went into, or none when it was refused (and the machine checked unchanged).
inline Machine* restore_fuzzed_state(const uint8_t* data, size_t size) {
    const auto [selector, rest] = select_first(data, size);
    const size_t pick = (selector >> 2) % g_machines.size();
    struct {
        FuzzMachine* machine;
        uint8_t marker;
    } t{g_machines[pick].get(), g_markers[pick]};
    std::vector<uint8_t> file;
    if ((selector & 3) == 0) {
        file.assign(rest.begin(), rest.end());
    } else {
        auto wrapped = write_savestate_envelope(t.marker, rest, (selector & 3) == 2);
        if (!wrapped) return nullptr;
        file = std::move(*wrapped);
    }
    t.machine->restore();
    const Result<void> loaded = t.machine->machine->load_state(file);
    t.machine->check_unchanged(loaded, "a refused savestate changed the machine");
    return loaded ? t.machine->machine.get() : nullptr;
}
