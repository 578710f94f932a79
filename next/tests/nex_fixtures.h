// NEX files built from the format's documented layout, for the Next's loader tests and the program's runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "spectrum/tests/snapshot_fixtures.h"

namespace nex_fixtures {

// A NEX file whose banks follow in the given order from `data_offset` on, bank b filled with
// pattern_block(16384, b); everything between the header and the banks is 0xEE.
struct NexFile {
    uint8_t flags = 0;
    uint8_t border = 0;
    uint16_t sp = 0xBFF0;
    uint16_t pc = 0x8000;
    uint8_t port_ff = 0;
    uint8_t entry_bank = 0;
    std::vector<uint8_t> banks{5};  // in file order
    size_t data_offset = 512;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f(data_offset, 0xEE);
        std::fill(f.begin(), f.begin() + 512, 0);
        std::copy_n("NextV1.2", 8, f.begin());
        f[10] = flags;
        f[11] = border;
        snapshot_fixtures::put16(f, 12, sp);
        snapshot_fixtures::put16(f, 14, pc);
        for (uint8_t b : banks) f[18 + b] = 1;
        f[138] = port_ff;
        f[139] = entry_bank;
        for (uint8_t b : banks) {
            const std::vector<uint8_t> data = snapshot_fixtures::pattern_block(0x4000, b);
            f.insert(f.end(), data.begin(), data.end());
        }
        return f;
    }

    // Where bank b's data starts in bytes(); b must be one of `banks`.
    size_t bank_offset(uint8_t b) const {
        const auto at = std::find(banks.begin(), banks.end(), b);
        return data_offset + static_cast<size_t>(at - banks.begin()) * 0x4000;
    }
};

}  // namespace nex_fixtures
