// The records through which a machine reports events to the script hooks: which kinds to record
// (HookMask, MemWatchRange) and the events themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Bit n switches the recording of one event kind; 0 records nothing.
using HookMask = uint16_t;

// The Next's event kinds, one bit each.
inline constexpr HookMask kHookNextRegWrite = 0x01;
inline constexpr HookMask kHookPortWrite = 0x02;
inline constexpr HookMask kHookMemoryWrite = 0x04;  // inside the MemWatchRange only
inline constexpr HookMask kHookSdCommand = 0x08;
inline constexpr HookMask kHookPortRead = 0x10;
inline constexpr HookMask kHookDma = 0x20;
inline constexpr HookMask kHookInterrupt = 0x40;  // acknowledges and RETIs
inline constexpr HookMask kHookPaging = 0x80;
inline constexpr HookMask kHookRst = 0x100;
inline constexpr HookMask kHookDivMmc = 0x200;

// Memory-write events are recorded only for start <= address <= end.
using MemWatchRange = std::optional<std::pair<uint16_t, uint16_t>>;

struct DebugEvent {
    uint8_t kind = 0;
    std::vector<uint32_t> fields;  // the kind's fields in their documented order
    bool operator==(const DebugEvent&) const = default;
};
