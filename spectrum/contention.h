// Memory and I/O contention of the 16K and 48K, and of the 128K and +2A/+3: the extra T-states the ULA holds the CPU
// while it fetches the screen. Stateless; the caller passes the cycle's frame T-state. Inline, because the core
// asks before every bus cycle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kFrameTstates48K = 69'888;
inline constexpr uint32_t kFrameTstates128K = 70'908;

// The delay of a contended cycle at each frame T-state; built once, at compile time.
extern const std::array<uint8_t, kFrameTstates48K> kContentionDelay48K;
extern const std::array<uint8_t, kFrameTstates128K> kContentionDelay128K;

// Fetches and memory cycles at 0x4000-0x7FFF and I/O on even ports are contended; kind is the bus cycle
// (0 opcode fetch, 1 memory, 2 I/O, 3 internal, 4 interrupt acknowledge).
inline bool contended_cycle(uint16_t address, uint8_t kind) {
    return kind <= 1 ? (address & 0xC000) == 0x4000 : kind == 2 && (address & 1) == 0;
}

// A debugger stepping between frames lets ts run past the frame; the pattern repeats every frame.
template <size_t Frame>
inline uint32_t contention_at(const std::array<uint8_t, Frame>& delay, uint32_t ts) {
    return delay[ts < Frame ? ts : ts % Frame];
}

// The bus_wait_states callback of the 16K and 48K.
inline uint32_t wait_states_48k(uint16_t address, uint8_t kind, uint32_t ts) {
    return contended_cycle(address, kind) ? contention_at(kContentionDelay48K, ts) : 0;
}

// The 128K's and +2A/+3's: only 0x4000-0x7FFF and even ports, never a bank paged at 0xC000; the 8-T-state
// pattern starts with 6 at T-state 64 of each of the 192 lines from line 64.
inline uint32_t wait_states_128k(uint16_t address, uint8_t kind, uint32_t ts) {
    return contended_cycle(address, kind) ? contention_at(kContentionDelay128K, ts) : 0;
}
