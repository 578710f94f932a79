// The 128K and +2A/+3 CpuBus: the classic trampolines over the paged memory map, with the 128K's contention.
#include "machines/cpu_bus_128k.h"

#include "machines/cpu_bus_trampolines.h"
#include "machines/paged_spectrum.h"
#include "spectrum/contention.h"

template <class M>
CpuBus cpu_bus_128k(M& m) {
    return classic_bus::table<M, &wait_states_128k>(m);
}

template CpuBus cpu_bus_128k(Spectrum128KMachine&);
template CpuBus cpu_bus_128k(SpectrumPlus2AMachine&);
