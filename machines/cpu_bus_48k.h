// The CpuBus table of the 16K and 48K, pointing at one machine object.
#pragma once

#include "cpucore.h"

template <class M>
CpuBus cpu_bus_48k(M& machine);
