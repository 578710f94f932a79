// The Spectrum Next as a Machine: the chassis over the Next's hardware.
#pragma once

#include "machines/spectrum_machine.h"
#include "next/next_hardware.h"

using SpectrumNextMachine = SpectrumMachine<NextHardware>;
extern template class SpectrumMachine<NextHardware>;
