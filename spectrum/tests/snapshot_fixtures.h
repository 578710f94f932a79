// SNA and Z80 files built from their documented layouts, and a small Z80 run-length compressor, for the
// snapshot reader tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace snapshot_fixtures {

inline void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A byte that differs between neighbouring addresses and between banks, so that misplaced data shows.
inline uint8_t pattern(size_t address, uint8_t salt) {
    return static_cast<uint8_t>((address * 7 + (address >> 8)) ^ salt);
}

inline std::vector<uint8_t> pattern_block(size_t size, uint8_t salt) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = pattern(i, salt);
    return b;
}

// Runs of five or more, and of two or more ED bytes, become ED ED n v; the byte after a lone ED is written
// as it is, so that it cannot form a marker with it.
inline std::vector<uint8_t> z80_compress(std::span<const uint8_t> in) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < in.size()) {
        size_t run = 1;
        while (i + run < in.size() && in[i + run] == in[i] && run < 255) ++run;
        if (run >= 5 || (in[i] == 0xED && run >= 2)) {
            out.insert(out.end(), {0xED, 0xED, static_cast<uint8_t>(run), in[i]});
            i += run;
        } else if (in[i] == 0xED) {
            out.push_back(0xED);
            if (i + 1 < in.size()) out.push_back(in[i + 1]);
            i += 2;
        } else {
            out.push_back(in[i++]);
        }
    }
    return out;
}

// A 49,179-byte SNA: a zero header except SP, then the 48 KiB image.
inline std::vector<uint8_t> sna_48k(uint16_t sp, std::span<const uint8_t> ram) {
    std::vector<uint8_t> f(27 + ram.size());
    put16(f, 23, sp);
    std::copy(ram.begin(), ram.end(), f.begin() + 27);
    return f;
}

// A 128K SNA of `size` bytes whose bank b holds pattern_block(16384, 0x10 * b); the header is zero but for
// SP, and the bytes after the last bank are 0xEE.
inline std::vector<uint8_t> sna_128k(uint8_t port_7ffd, uint16_t pc, size_t size) {
    const auto bank = [](unsigned b) { return pattern_block(16384, static_cast<uint8_t>(0x10 * b)); };
    std::vector<uint8_t> f(27);
    put16(f, 23, 0x8123);
    for (unsigned b : {5u, 2u, port_7ffd & 7u}) {
        const auto data = bank(b);
        f.insert(f.end(), data.begin(), data.end());
    }
    f.insert(f.end(), {static_cast<uint8_t>(pc), static_cast<uint8_t>(pc >> 8), port_7ffd, 0});
    for (unsigned b = 0; b < 8 && f.size() < size; ++b) {
        if (b == 2 || b == 5 || b == (port_7ffd & 7u)) continue;
        const auto data = bank(b);
        f.insert(f.end(), data.begin(), data.end());
    }
    f.resize(size, 0xEE);
    return f;
}

// A Z80 version 2 (length 23) or 3 (54, 55) file up to its memory blocks: zero registers, PC 0 at offset 6.
inline std::vector<uint8_t> z80_v23(uint16_t extra_length, uint8_t hw, uint16_t pc, uint8_t port_7ffd = 0) {
    std::vector<uint8_t> f(std::max<size_t>(32 + extra_length, 36));
    put16(f, 30, extra_length);
    put16(f, 32, pc);
    f[34] = hw;
    f[35] = port_7ffd;
    f.resize(32 + extra_length);
    return f;
}

// Appends a memory block: compressed, or stored whole under the length 0xFFFF.
inline void add_block(std::vector<uint8_t>& f, uint8_t page, std::span<const uint8_t> data, bool compress) {
    const std::vector<uint8_t> body = compress ? z80_compress(data) : std::vector<uint8_t>(data.begin(), data.end());
    const uint16_t length = compress ? static_cast<uint16_t>(body.size()) : 0xFFFF;
    f.insert(f.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), page});
    f.insert(f.end(), body.begin(), body.end());
}

// Deterministic xorshift, so that every run mutates the same way.
struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    size_t below(size_t n) { return n == 0 ? 0 : next() % n; }
};

// Flips bytes, cuts the file short or lengthens it, as a damaged download would.
inline std::vector<uint8_t> mutate(std::vector<uint8_t> f, Rng& rng) {
    switch (rng.below(4)) {
        case 0: f.resize(rng.below(f.size() + 1)); break;
        case 1: f.resize(f.size() + 1 + rng.below(64), static_cast<uint8_t>(rng.next())); break;
        default: break;
    }
    const size_t flips = 1 + rng.below(8);
    for (size_t k = 0; k < flips && !f.empty(); ++k) {
        // Most flips land in the headers, where the decisions are made.
        const size_t at = rng.below(2) ? rng.below(std::min<size_t>(f.size(), 64)) : rng.below(f.size());
        f[at] = static_cast<uint8_t>(rng.below(3) ? rng.next() : (rng.below(2) ? 0xED : 0xFF));
    }
    return f;
}

}  // namespace snapshot_fixtures
