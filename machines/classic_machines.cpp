// One instance of the chassis per classic model; the bus callbacks inline the hardware's accesses here.
#include "machines/classic_machines.h"
#include "machines/spectrum_machine_json.h"

template class SpectrumMachine<ClassicHardware<Model16K>>;
template class SpectrumMachine<ClassicHardware<Model48K>>;
template class SpectrumMachine<ClassicHardware<Model128K>>;
template class SpectrumMachine<ClassicHardware<ModelPlus2A>>;
template class SpectrumMachine<ClassicHardware<ModelPlus3>>;
