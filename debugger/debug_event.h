// The records through which a machine reports events to the script hooks: which kinds to record
// (HookMask, MemWatchRange) and the events themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Bit n switches the recording of one event kind; 0 records nothing.
using HookMask = uint16_t;

// Memory-write events are recorded only for start <= address <= end.
using MemWatchRange = std::optional<std::pair<uint16_t, uint16_t>>;

struct DebugEvent {
    uint8_t kind = 0;
    std::vector<uint32_t> fields;  // the kind's fields in their documented order
    bool operator==(const DebugEvent&) const = default;
};
