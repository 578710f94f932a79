#include "machines/machine_builder.h"

#include "machines/flat_spectrum.h"
#include "spectrum/rom_file.h"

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
        default: return Error("this machine model is not available yet");
    }
}

void apply_classic_settings(Machine& machine, std::string_view classic_interface, bool kempston_enabled) {
    machine.set_classic_interface(classic_interface_from_setting(classic_interface));
    machine.set_kempston_enabled(kempston_enabled);
}
