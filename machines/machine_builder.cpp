#include "machines/machine_builder.h"

#include <array>

#include "machines/classic_machines.h"
#include "spectrum/rom_file.h"

namespace {

constexpr std::array<const char*, 4> kPlus3Roms = {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"};

}  // namespace

Result<std::unique_ptr<Machine>> create_machine(MachineKind kind, const std::filesystem::path& roms_dir) {
    switch (kind) {
        case MachineKind::Spectrum16K:
        case MachineKind::Spectrum48K: {
            // The 16K runs the 48K's ROM.
            auto rom = read_rom(roms_dir / "48.rom");
            if (!rom) return rom.error();
            if (kind == MachineKind::Spectrum16K) return std::unique_ptr<Machine>(new Spectrum16KMachine(*rom));
            return std::unique_ptr<Machine>(new Spectrum48KMachine(*rom));
        }
        case MachineKind::Spectrum128K: {
            Spectrum128KMachine::Roms roms;
            for (size_t i = 0; i < roms.size(); ++i) {
                auto rom = read_rom(roms_dir / (i == 0 ? "128-0.rom" : "128-1.rom"));
                if (!rom) return rom.error();
                roms[i] = *rom;
            }
            return std::unique_ptr<Machine>(new Spectrum128KMachine(roms));
        }
        case MachineKind::SpectrumPlus2A:
        case MachineKind::SpectrumPlus3: {
            const bool plus3 = kind == MachineKind::SpectrumPlus3;
            SpectrumPlus2AMachine::Roms roms;
            for (size_t i = 0; i < roms.size(); ++i) {
                auto rom = read_rom(roms_dir / kPlus3Roms[i]);
                if (!rom)
                    return Error::make("Spectrum +{} requires four ROM files: plus3-0.rom through plus3-3.rom\n{}",
                                       plus3 ? "3" : "2A", rom.error().chain().front());
                roms[i] = *rom;
            }
            if (plus3) return std::unique_ptr<Machine>(new SpectrumPlus3Machine(roms));
            return std::unique_ptr<Machine>(new SpectrumPlus2AMachine(roms));
        }
        case MachineKind::SpectrumNext: break;
    }
    return Error("the ZX Spectrum Next is not supported by this build yet");
}

void apply_classic_settings(Machine& machine, std::string_view classic_interface, bool kempston_enabled) {
    machine.set_classic_interface(classic_interface_from_setting(classic_interface));
    machine.set_kempston_enabled(kempston_enabled);
}
