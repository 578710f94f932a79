// Snapshot records of a 48K or 128K machine (registers, RAM, border, paging) and the file-level readers.
// Pure decoding lives in sna_reader.h and z80_snapshot_reader.h; the machines apply the records themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "common/result.h"

inline constexpr size_t kSnapshotBankSize = 16384;
inline constexpr size_t kSnapshotRam48KSize = 3 * kSnapshotBankSize;
inline constexpr size_t kSnapshotRam128KSize = 8 * kSnapshotBankSize;

struct Snapshot48K {
    std::array<uint8_t, kSnapshotRam48KSize> ram{};  // addresses 0x4000 to 0xFFFF
    uint16_t af = 0, bc = 0, de = 0, hl = 0, ix = 0, iy = 0, sp = 0, pc = 0;
    uint16_t af_alt = 0, bc_alt = 0, de_alt = 0, hl_alt = 0;
    uint8_t i = 0;
    uint8_t r = 0;
    uint8_t border = 0;  // 0 to 7
    uint8_t im = 0;      // 0 to 2
    bool iff1 = false;
    bool iff2 = false;

    bool operator==(const Snapshot48K&) const = default;
};

struct Snapshot128K {
    std::array<uint8_t, kSnapshotRam128KSize> ram{};  // bank n at n * 16384
    uint16_t af = 0, bc = 0, de = 0, hl = 0, ix = 0, iy = 0, sp = 0, pc = 0;
    uint16_t af_alt = 0, bc_alt = 0, de_alt = 0, hl_alt = 0;
    uint8_t i = 0;
    uint8_t r = 0;
    uint8_t border = 0;     // 0 to 7
    uint8_t port_7ffd = 0;  // the last value written to port 0x7FFD
    uint8_t im = 0;         // 0 to 2
    bool iff1 = false;
    bool iff2 = false;

    bool operator==(const Snapshot128K&) const = default;
};

// Index 0 is the 48K record, index 1 the 128K record.
using LoadedSnapshot = std::variant<Snapshot48K, Snapshot128K>;

// Both formats keep the mode in the low two bits; the undefined mode 3 is read as 1.
constexpr uint8_t snapshot_interrupt_mode(uint8_t byte) { return (byte & 3) == 3 ? 1 : byte & 3; }

// The lower-cased (ASCII) text after the last "." of the path's last component; empty when there is none:
// no ".", only a leading ".", the name "..", or a name that is not valid UTF-8.
std::string snapshot_extension(const std::filesystem::path& path);

// By extension: sna and snx as a 49,179-byte SNA, z80 as a Z80 file with 48K hardware.
Result<Snapshot48K> read_snapshot_48k(const std::filesystem::path& path);
// By extension: sna and snx as a 128K SNA, z80 as a version 2 or 3 Z80 file with 128K hardware.
Result<Snapshot128K> read_snapshot_128k(const std::filesystem::path& path);
// SNA by file size, Z80 as 128K first and then as 48K; the reader the machines and the snapshot dump use.
Result<LoadedSnapshot> load_snapshot(const std::filesystem::path& path);
