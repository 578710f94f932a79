// Built twice: as the spy core, and with SPY_WITHOUT_IM as a library that lacks cpucore_im.
#include "spy_core.h"

#include <cstring>

#include "cpucore.h"
#include "z80_blob.h"

namespace {

// One set of counters for all handles, so a test with several Cpus sees their sum.
SpyStats g_stats;

Z80& regs(void* handle) { return *static_cast<Z80*>(handle); }

}  // namespace

extern "C" {

CPUCORE_API SpyStats* spy_stats() { return &g_stats; }

CPUCORE_API void* cpucore_new(void) {
    ++g_stats.new_calls;
    return new Z80{};
}

CPUCORE_API void cpucore_free(void* handle) {
    // A null handle is not counted, so free_calls is the number of cores really deleted.
    if (!handle) return;
    ++g_stats.free_calls;
    delete static_cast<Z80*>(handle);
}

// Each step is a 4-T-state instruction one byte long; an NMI always lands at 0x0066.
CPUCORE_API uint32_t cpucore_execute_next(void* handle, const CpuBus*, uint32_t ts_base, uint8_t irq) {
    g_stats.last_ts_base = ts_base;
    g_stats.last_irq = irq;
    ++regs(handle).pc;
    return 4;
}

// The irq byte is ignored here, so last_irq still holds what the latest step passed.
CPUCORE_API uint32_t cpucore_nmi(void* handle, const CpuBus*, uint32_t ts_base, uint8_t, bool* accepted) {
    g_stats.last_ts_base = ts_base;
    regs(handle).pc = 0x0066;
    *accepted = true;
    return 11;
}

// Returns the blob's full size even when cap is too small, in which case buf is left untouched;
// the caller must compare the two.
CPUCORE_API size_t cpucore_save_state(void* handle, uint8_t* buf, size_t cap) {
    ++g_stats.save_state_calls;
    uint8_t blob[kBlobMaxSize];
    const size_t n = encode_state(regs(handle), blob);
    if (n <= cap) std::memcpy(buf, blob, n);
    return n;
}

CPUCORE_API void cpucore_load_state(void* handle, const uint8_t* data, size_t len) {
    ++g_stats.load_state_calls;
    // decode_state returns null on success. A good load turns z80n off because the blob does not
    // carry it, so the host has to call cpucore_set_z80n after each load, not before.
    if (!decode_state(data, len, regs(handle))) regs(handle).z80n = false;
}

CPUCORE_API void cpucore_set_z80n(void* handle, uint8_t enabled) {
    ++g_stats.set_z80n_calls;
    // Keeps the raw byte, so a test can tell 0 from the 0xFF that means no call yet.
    g_stats.last_z80n = enabled;
    regs(handle).z80n = enabled != 0;
}

// The register reads count nothing, so a test can check pc or sp without changing
// save_state_calls.
CPUCORE_API uint16_t cpucore_pc(void* handle) { return regs(handle).pc; }
CPUCORE_API uint16_t cpucore_sp(void* handle) { return regs(handle).sp; }
CPUCORE_API uint16_t cpucore_af(void* handle) { return regs(handle).af; }
CPUCORE_API uint16_t cpucore_bc(void* handle) { return regs(handle).regs.bc; }
CPUCORE_API uint16_t cpucore_de(void* handle) { return regs(handle).regs.de; }
CPUCORE_API uint16_t cpucore_hl(void* handle) { return regs(handle).regs.hl; }
#ifndef SPY_WITHOUT_IM
CPUCORE_API uint8_t cpucore_im(void* handle) { return regs(handle).im; }
#endif
CPUCORE_API void cpucore_set_pc(void* handle, uint16_t value) { regs(handle).pc = value; }
CPUCORE_API void cpucore_set_sp(void* handle, uint16_t value) { regs(handle).sp = value; }

}  // extern "C"
