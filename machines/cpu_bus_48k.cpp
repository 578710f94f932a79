// The 16K/48K CpuBus: the classic trampolines over the flat memory map, with the 48K's contention.
#include "machines/cpu_bus_48k.h"

#include "machines/cpu_bus_trampolines.h"
#include "machines/flat_spectrum.h"
#include "spectrum/contention.h"

template <class M>
CpuBus cpu_bus_48k(M& m) {
    return classic_bus::table<M, &wait_states_48k>(m);
}

template CpuBus cpu_bus_48k(Spectrum16KMachine&);
template CpuBus cpu_bus_48k(Spectrum48KMachine&);
