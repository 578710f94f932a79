// The one place machines are made for a run: ROMs from the ROM folder, the power-on model, SD images
// (Next only), the command-line tape, and optionally the host's sound output.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "machines/machine.h"

// Held while the machine should sound; empty when no output runs.
struct AudioOutput {};

struct BuiltMachine {
    std::unique_ptr<Machine> machine;
    std::optional<AudioOutput> audio;
};

// Each SD slot has its own read-only flag: the run's --sd-ro or that slot's setting. On a machine switch,
// `replacing` is the machine the new one takes over from: its cards on the new machine's images are ejected
// before those images are opened again, since only one card at a time can hold an image writable.
Result<BuiltMachine> build_machine(MachineKind kind, const std::optional<std::filesystem::path>& tape, bool audio,
                                   const std::optional<std::filesystem::path>& wav,
                                   const std::filesystem::path& roms_dir,
                                   const std::optional<std::filesystem::path>& sd0,
                                   const std::optional<std::filesystem::path>& sd1, bool sd0_read_only,
                                   bool sd1_read_only, Machine* replacing = nullptr);

// The model's ROM file names whose entry in roms_dir cannot be stat'ed, in the model's order.
std::vector<std::string> machine_rom_files(MachineKind kind, const std::filesystem::path& roms_dir);
