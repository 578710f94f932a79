// The library's C entry points. Nothing here throws or logs; only new and free allocate.
#include <cstdlib>
#include <new>

#include "core.h"
#include "z80_blob.h"

using cpucore::Core;

namespace {
// Adapts the C interface to the core: a handle is a Core pointer, cast back here without a check,
// so it must come from cpucore_new and not have been freed. Stepping calls forward straight to the
// core, while save and load go through the Z80 record and its blob encoding.
Core& core(void* handle) { return *static_cast<Core*>(handle); }
}  // namespace

extern "C" {

void* cpucore_new(void) {
    Core* c = new (std::nothrow) Core();
    // Running out of memory ends the process, so callers never receive a null handle.
    if (!c) std::abort();
    return c;
}

void cpucore_free(void* handle) { delete static_cast<Core*>(handle); }

uint32_t cpucore_execute_next(void* handle, const CpuBus* bus, uint32_t ts_base, uint8_t irq) {
    return cpucore::execute_next(core(handle), bus, ts_base, irq);
}

uint32_t cpucore_nmi(void* handle, const CpuBus* bus, uint32_t ts_base, uint8_t, bool* accepted) {
    return cpucore::nmi(core(handle), bus, ts_base, accepted);
}

size_t cpucore_save_state(void* handle, uint8_t* buf, size_t cap) {
    uint8_t blob[kBlobMaxSize];
    const size_t n = encode_state(cpucore::to_record(core(handle)), blob);
    // A null or short buffer is left untouched, and the returned size tells the caller how much to
    // provide.
    if (buf && n <= cap) std::memcpy(buf, blob, n);
    return n;
}

// A blob that does not decode changes nothing, the Z80N switch included.
void cpucore_load_state(void* handle, const uint8_t* data, size_t len) {
    Z80 s = cpucore::to_record(core(handle));
    if (decode_state(data, len, s) != nullptr) return;
    // A successful load leaves the Z80N additions off, so a host that wants them must call
    // cpucore_set_z80n afterwards.
    s.z80n = false;
    cpucore::from_record(core(handle), s);
}

void cpucore_set_z80n(void* handle, uint8_t enabled) { core(handle).z80n = enabled != 0; }

uint16_t cpucore_pc(void* handle) { return core(handle).pc; }
uint16_t cpucore_sp(void* handle) { return cpucore::SP(core(handle)); }
uint16_t cpucore_af(void* handle) { return cpucore::AF(core(handle)); }
uint16_t cpucore_bc(void* handle) { return cpucore::BC(core(handle)); }
uint16_t cpucore_de(void* handle) { return cpucore::DE(core(handle)); }
uint16_t cpucore_hl(void* handle) { return cpucore::HL(core(handle)); }
uint8_t cpucore_im(void* handle) { return core(handle).im; }
void cpucore_set_pc(void* handle, uint16_t value) { core(handle).pc = value; }
void cpucore_set_sp(void* handle, uint16_t value) { cpucore::wr16(core(handle), cpucore::kSP, value); }

}  // extern "C"
