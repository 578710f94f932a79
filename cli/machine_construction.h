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
#include "ui/audio_output.h"

// The audio output is held while the machine should sound; empty when no output runs.
struct BuiltMachine {
    std::unique_ptr<Machine> machine;
    std::optional<AudioOutput> audio;
};

// Connects the machine's sound to the host: the default device's stream at its default rate (44100 Hz without
// one), or with `dump_only` no device at all, the --wav dump written at 44100 Hz. Before any savestate load,
// since a fresh ring comes with a fresh sound chip. Empty when no output starts; the machine then runs silent.
std::optional<AudioOutput> connect_audio(Machine& machine, MachineKind kind,
                                         const std::optional<std::filesystem::path>& wav, bool dump_only);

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
