// NEX programs, the Next's own executable format: the header fields the loader uses and where each 16 KiB
// bank lies in the file. Decoding is pure; NextHardware::load_nex and load_snapshot (nex_loader.cpp) apply it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

inline constexpr size_t kNexHeaderSize = 512;
inline constexpr size_t kNexBankCount = 112;
inline constexpr size_t kNexBankSize = 0x4000;

struct NexBank {
    uint8_t bank = 0;   // 16 KiB bank number, 0-111
    size_t offset = 0;  // where its 16,384 bytes start in the file
    bool operator==(const NexBank&) const = default;
};

struct NexProgram {
    uint8_t screen_flags = 0;  // byte 10: the loading screens in the file, bit 7 no palette
    uint8_t border = 0;        // 0-7
    uint16_t sp = 0;
    uint16_t pc = 0;  // 0 leaves PC at 0
    uint8_t port_ff = 0;
    uint8_t entry_bank = 0;       // mapped at 0xC000
    std::vector<NexBank> banks;   // in file order: 5, 2, 0, 1, 3, 4, 6, 7, ...
};

// At least a header's length and the magic "Next".
bool is_nex(std::span<const uint8_t> bytes);

// Where the banks start: after the header, the palette block and the loading screens the flags name.
size_t nex_bank_data_offset(uint8_t screen_flags);

// Every present bank must lie wholly inside the file, so a short file is refused before anything is loaded.
Result<NexProgram> decode_nex(std::span<const uint8_t> bytes);
