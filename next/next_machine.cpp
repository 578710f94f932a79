// The one instance of the chassis for the Next; the bus callbacks inline the hardware's accesses here.
#include "next/next_machine.h"

#include "machines/spectrum_machine_json.h"

template class SpectrumMachine<NextHardware>;
