// Memory and I/O contention of the 16K and 48K, and of the 128K and +2A/+3: the extra T-states the ULA holds the CPU
// while it fetches the screen. Stateless; the caller passes the cycle's frame T-state.
#pragma once

#include <cstdint>

// The bus_wait_states callback: kind is the bus cycle (0 opcode fetch, 1 memory, 2 I/O, 3 internal,
// 4 interrupt acknowledge). Fetches and memory cycles at 0x4000-0x7FFF and I/O on even ports are contended.
uint32_t wait_states_48k(uint16_t address, uint8_t kind, uint32_t ts);

// The 128K's and +2A/+3's: only 0x4000-0x7FFF and even ports, never a bank paged at 0xC000; the 8-T-state
// pattern starts with 6 at T-state 64 of each of the 192 lines from line 64.
uint32_t wait_states_128k(uint16_t address, uint8_t kind, uint32_t ts);
