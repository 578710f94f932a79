// The records through which a machine reports events to the script hooks: which kinds to record
// (HookMask, MemWatchRange) and the events themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// Bit n switches the recording of one event kind; 0 records nothing.
using HookMask = uint16_t;

// The kinds of event, by the number a script sees.
enum class DebugEventKind : uint8_t {
    NextRegWrite = 0,  // reg, value, line
    PortWrite = 1,     // value, port, line
    PortRead = 2,      // value, port, line
    MemWrite = 3,      // value, address, pc, line
    SdCommand = 4,     // command
    Dma = 5,           // a transfer's start or end
    Interrupt = 6,     // an acknowledge: source, vector, mode, pc, sp, line, T-state
    Reti = 7,          // pc, line
    Paging = 8,        // slot, page, source, pc, line
    Rst = 9,           // an RST fetched: vector, divMMC paged, address, return address, line
    Divmmc = 10,       // the divMMC's paging changed: bank, active, conmem, mapram, address, line
};

// The mask's bits, with the kinds each records.
inline constexpr HookMask kHookNextRegWrite = 0x001;
inline constexpr HookMask kHookPortWrite = 0x002;
inline constexpr HookMask kHookMemWrite = 0x004;  // inside the watch range only
inline constexpr HookMask kHookSdCommand = 0x008;
inline constexpr HookMask kHookPortRead = 0x010;
inline constexpr HookMask kHookDma = 0x020;
inline constexpr HookMask kHookInterrupt = 0x040;  // acknowledges and RETIs
inline constexpr HookMask kHookPaging = 0x080;
inline constexpr HookMask kHookRst = 0x100;
inline constexpr HookMask kHookDivmmc = 0x200;

// Memory-write events are recorded only for start <= address <= end.
using MemWatchRange = std::optional<std::pair<uint16_t, uint16_t>>;

struct DebugEvent {
    uint8_t kind = 0;
    std::vector<uint32_t> fields;  // the kind's fields in their documented order
    bool operator==(const DebugEvent&) const = default;
};
