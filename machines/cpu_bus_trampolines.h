// The static CpuBus trampolines of the classic models: one cast of the user pointer, one call into the machine's
// inline bus callbacks. Only the files that build a model's table include it (cpu_bus_48k.cpp, cpu_bus_128k.cpp),
// so the callbacks inline there.
#pragma once

#include <cstdint>

#include "cpucore.h"

namespace classic_bus {

using WaitStates = uint32_t (*)(uint16_t address, uint8_t kind, uint32_t ts);

template <class M>
M& machine(void* user) {
    return *static_cast<M*>(user);
}

template <class M>
uint8_t read(void* user, uint16_t address) {
    return machine<M>(user).bus_read(address);
}
template <class M>
uint8_t fetch(void* user, uint16_t address) {
    return machine<M>(user).bus_fetch(address);
}
template <class M>
void write(void* user, uint16_t address, uint8_t value, uint32_t ts) {
    machine<M>(user).bus_write(address, value, ts);
}
template <class M>
uint8_t in(void* user, uint16_t port) {
    return machine<M>(user).bus_in(port);
}
template <class M>
void out(void* user, uint16_t port, uint8_t value) {
    machine<M>(user).bus_out(port, value);
}
template <WaitStates Wait>
uint32_t wait_states(void*, uint16_t address, uint8_t kind, uint32_t ts) {
    return Wait(address, kind, ts);
}
inline uint8_t int_data(void*) { return 0xFF; }
inline void reti(void*) {}
inline void nextreg_write(void*, uint8_t, uint8_t) {}
inline bool retn_override(void*, uint16_t*) { return false; }
inline bool nmi_stackless(void*) { return false; }
inline void nmi_store_return(void*, uint16_t) {}

template <class M, WaitStates Wait>
CpuBus table(M& m) {
    return CpuBus{
        &m,        &read<M>, &fetch<M>,      &write<M>,      &in<M>,         &out<M>,          &wait_states<Wait>,
        &int_data, &reti,    &nextreg_write, &retn_override, &nmi_stackless, &nmi_store_return};
}

}  // namespace classic_bus
