// Memory and I/O contention of the 16K and 48K: the extra T-states the ULA holds the CPU while it fetches
// the screen. Stateless; the caller passes the cycle's frame T-state.
#pragma once

#include <cstdint>

// The bus_wait_states callback: kind is the bus cycle (0 opcode fetch, 1 memory, 2 I/O, 3 internal,
// 4 interrupt acknowledge). Fetches and memory cycles at 0x4000-0x7FFF and I/O on even ports are contended.
uint32_t wait_states_48k(uint16_t address, uint8_t kind, uint32_t ts);
