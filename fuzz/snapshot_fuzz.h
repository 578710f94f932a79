// A snapshot file loaded into each machine that takes its kind; a refused one must leave the machine as it was,
// an accepted one runs a frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

inline void load_snapshot_into(const std::vector<std::unique_ptr<FuzzMachine>>& machines, const std::string& name,
                               std::span<const uint8_t> bytes) {
    const auto path = scratch_file(name, bytes);
    for (const auto& fm : machines) {
        fm->restore();
        const Result<void> loaded = fm->machine->load_snapshot(path);
        fm->check_unchanged(loaded, "a refused snapshot changed the machine");
        if (loaded) fm->machine->run_frame();
    }
}
