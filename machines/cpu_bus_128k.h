// The CpuBus table of the 128K and the +2A/+3, pointing at one machine object.
#pragma once

#include "cpucore.h"

template <class M>
CpuBus cpu_bus_128k(M& machine);
