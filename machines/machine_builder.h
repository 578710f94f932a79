// Builds machine objects in their construction state, with their ROM images read from the ROM folder,
// and applies the settings that every classic model takes right after it is built.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "machines/machine.h"

Result<std::unique_ptr<Machine>> create_machine(MachineKind kind, const std::filesystem::path& roms_dir);

// `classic_interface` is the settings text ("sinclair1", "sinclair2", "cursor", anything else none).
void apply_classic_settings(Machine& machine, std::string_view classic_interface, bool kempston_enabled);
