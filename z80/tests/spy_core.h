// A stand-in libcpucore for the binding and Cpu tests: it runs no code, it counts what the host asks of it.
#pragma once

#include <cstdint>

struct SpyStats {
    int new_calls = 0;
    int free_calls = 0;
    int load_state_calls = 0;
    int save_state_calls = 0;
    int set_z80n_calls = 0;
    uint8_t last_z80n = 0xFF;
    uint32_t last_ts_base = 0;
    uint8_t last_irq = 0xFF;
};

// Exported by the spy beside the cpucore_* functions; the tests find it with dlsym.
extern "C" SpyStats* spy_stats();
