// A test host for the core: 64 KiB of RAM, no wait states, ports reading 0xFF; zeroed memory is a run of NOPs.
#pragma once

#include <cstdint>
#include <vector>

#include "cpucore.h"

struct FlatBus {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000, 0x00);
    CpuBus table{
        this,
        [](void* u, uint16_t a) -> uint8_t { return static_cast<FlatBus*>(u)->mem[a]; },
        [](void* u, uint16_t a) -> uint8_t { return static_cast<FlatBus*>(u)->mem[a]; },
        [](void* u, uint16_t a, uint8_t v, uint32_t) { static_cast<FlatBus*>(u)->mem[a] = v; },
        [](void*, uint16_t) -> uint8_t { return 0xFF; },
        [](void*, uint16_t, uint8_t) {},
        [](void*, uint16_t, uint8_t, uint32_t) -> uint32_t { return 0; },
        [](void*) -> uint8_t { return 0xFF; },
        [](void*) {},
        [](void*, uint8_t, uint8_t) {},
        [](void*, uint16_t*) { return false; },
        [](void*) { return false; },
        [](void*, uint16_t) {},
    };
};
