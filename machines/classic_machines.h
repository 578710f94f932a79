// The classic models: the machine chassis over each model's hardware.
#pragma once

#include "machines/classic_hardware.h"
#include "machines/spectrum_machine.h"

using Spectrum16KMachine = SpectrumMachine<ClassicHardware<Model16K>>;
using Spectrum48KMachine = SpectrumMachine<ClassicHardware<Model48K>>;
using Spectrum128KMachine = SpectrumMachine<ClassicHardware<Model128K>>;
using SpectrumPlus2AMachine = SpectrumMachine<ClassicHardware<ModelPlus2A>>;
using SpectrumPlus3Machine = SpectrumMachine<ClassicHardware<ModelPlus3>>;

extern template class SpectrumMachine<ClassicHardware<Model16K>>;
extern template class SpectrumMachine<ClassicHardware<Model48K>>;
extern template class SpectrumMachine<ClassicHardware<Model128K>>;
extern template class SpectrumMachine<ClassicHardware<ModelPlus2A>>;
extern template class SpectrumMachine<ClassicHardware<ModelPlus3>>;
