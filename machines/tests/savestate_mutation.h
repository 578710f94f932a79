// Damaged savestate files for the fuzz-style load tests: case i % 4 truncates, flips bytes, writes a huge
// length after the header, or inserts a byte, each at places drawn from `rng`.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> mutate_savestate(std::vector<uint8_t> bad, int i, std::mt19937& rng) {
    switch (i % 4) {
        case 0: bad.resize(rng() % bad.size()); break;
        case 1:
            for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 2: {
            const size_t at = 16 + rng() % (bad.size() - 24);
            for (int k = 0; k < 8; ++k) bad[at + k] = 0xFF;
            break;
        }
        default: bad.insert(bad.begin() + static_cast<long>(rng() % bad.size()), static_cast<uint8_t>(rng()));
    }
    return bad;
}
