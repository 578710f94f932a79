// The 16K/48K CpuBus: static trampolines (one cast, one call) and the memory map and port decoding behind them.
#include "machines/cpu_bus_48k.h"

#include "machines/flat_spectrum.h"
#include "spectrum/contention.h"

namespace {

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
uint32_t wait_states(void*, uint16_t address, uint8_t kind, uint32_t ts) { return wait_states_48k(address, kind, ts); }
uint8_t int_data(void*) { return 0xFF; }
void reti(void*) {}
void nextreg_write(void*, uint8_t, uint8_t) {}
bool retn_override(void*, uint16_t*) { return false; }
bool nmi_stackless(void*) { return false; }
void nmi_store_return(void*, uint16_t) {}

}  // namespace

template <class M>
CpuBus cpu_bus_48k(M& m) {
    return CpuBus{&m,        &read<M>, &fetch<M>,      &write<M>,      &in<M>,         &out<M>,          &wait_states,
                  &int_data, &reti,    &nextreg_write, &retn_override, &nmi_stackless, &nmi_store_return};
}

template CpuBus cpu_bus_48k(Spectrum16KMachine&);
template CpuBus cpu_bus_48k(Spectrum48KMachine&);
