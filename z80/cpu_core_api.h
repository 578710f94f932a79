// The process-wide table of entry points bound from libcpucore at run time. Bound once, on first use,
// and never unbound; a missing library or symbol stops the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "cpucore.h"

struct CpuCoreApi {
    void* library = nullptr;  // dlopen handle, never closed once bound
    void* (*new_core)(void) = nullptr;
    void (*free_core)(void*) = nullptr;
    void (*load_state)(void*, const uint8_t*, size_t) = nullptr;
    size_t (*save_state)(void*, uint8_t*, size_t) = nullptr;
    void (*set_z80n)(void*, uint8_t) = nullptr;
    uint32_t (*execute_next)(void*, const CpuBus*, uint32_t, uint8_t) = nullptr;
    uint32_t (*nmi)(void*, const CpuBus*, uint32_t, uint8_t, bool*) = nullptr;
    uint16_t (*pc)(void*) = nullptr;
    uint16_t (*sp)(void*) = nullptr;
    uint16_t (*af)(void*) = nullptr;
    uint16_t (*bc)(void*) = nullptr;
    uint16_t (*de)(void*) = nullptr;
    uint16_t (*hl)(void*) = nullptr;
    uint8_t (*im)(void*) = nullptr;
};

// The bound table; binds on the first call (others wait), stops the program if binding fails.
const CpuCoreApi& load_cpu_core();

// Which file load_cpu_core opens: OL_Z80_DYLIB when set (and valid UTF-8; a bare file name is taken from the
// working directory), else the first existing of exe_dir/libcpucore.so, exe_dir/../lib/korvale/libcpucore.so,
// exe_dir/../lib/libcpucore.so, else exe_dir/../cpu-core/libcpucore.so; with no exe_dir, the bare file name.
std::filesystem::path choose_cpu_core_path(const std::optional<std::string>& env_value,
                                           const std::optional<std::filesystem::path>& exe_dir);

// Opens and binds one library file. On failure nothing stays open and the error holds the stop message.
Result<CpuCoreApi> bind_cpu_core(const std::filesystem::path& path);

// Looks up one of the seven register getters (pc, sp, af, bc, de, hl, im) as "cpucore_" + name.
Result<void*> bind_register_getter(void* library, const char* name);
