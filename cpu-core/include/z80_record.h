// The Z80/Z80N register record as both deliverables see it, and the bus-cycle kinds announced to wait_states.
// Field names follow the state blob's documentation so the codec reads like its layout table.
#pragma once

#include <cstdint>

enum class BusCycle : uint8_t { OpcodeFetch = 0, Memory = 1, Io = 2, Internal = 3, InterruptAck = 4 };

// The blob's tag; execution ignores it and encoders always write Nmos.
enum class CpuModel : uint8_t { Nmos, Cmos, Bm1 };

struct RegPairs {
    uint16_t bc = 0, de = 0, hl = 0;
    bool operator==(const RegPairs&) const = default;
};

struct IndexRegs {
    uint16_t ix = 0, iy = 0;
    bool operator==(const IndexRegs&) const = default;
};

// NMOS SCF/CCF: bits 3 and 5 depend on whether the previous instruction wrote F.
struct FlavourState {
    bool flagsModified = false;
    bool lastFlagsModified = false;
    bool operator==(const FlavourState&) const = default;
};

inline constexpr uint8_t kNoPrefix = 0xFE;

struct Z80 {
    uint16_t af = 0xFFFF;
    uint16_t afAlt = 0xFFFF;
    RegPairs regs{};
    RegPairs regsAlt{};
    IndexRegs index{};
    uint16_t pc = 0;
    uint16_t sp = 0xFFFF;
    uint16_t memptr = 0;
    bool lastEi = false;
    uint16_t ir = 0;  // I high; low byte keeps the last LD R,A value, of which only bit 7 is read
    uint8_t im = 0;
    bool iff1 = false;
    bool iff2 = false;
    bool halt = false;
    uint8_t prefix = kNoPrefix;  // 0xDD, 0xFD or kNoPrefix
    uint8_t r = 0;               // refresh counter; bits 0-6 count
    FlavourState flavour{};
    bool z80n = true;  // not part of the blob

    bool operator==(const Z80&) const = default;
};
