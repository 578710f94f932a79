// The Next's answers to the chassis's hooks for what it lacks: no tape or disk (loading a tape is an error, the
// rest answer as an empty drive would), no classic joystick interface, no ROM traps, no 16 KiB banks and no
// samples outside its own mixer. Spelt out so that the chassis calls every hook directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "machines/media_status.h"
#include "spectrum/joystick.h"
#include "z80/cpu.h"

struct NextNeutralHooks {
    static std::vector<std::string> disk_extensions() { return {}; }
    static Result<void> load_tape(const std::filesystem::path&) {
        return Error::make("load_tape not supported by {}", "ZX Spectrum Next");
    }
    static void set_tape_playing(bool) {}
    static Result<void> rewind_tape() { return success(); }
    static void set_tape_real_time(bool) {}
    static std::optional<bool> tape_real_time() { return std::nullopt; }
    static std::optional<TapeStatus> tape_status() { return std::nullopt; }
    static std::vector<DriveStatus> disk_drive_status() { return {}; }
    static bool flip_disk() { return false; }
    static std::optional<Result<void>> insert_media(uint8_t, const std::filesystem::path&) { return std::nullopt; }
    static void eject_media(uint8_t) {}
    static bool rom_trap(Cpu&) { return false; }
    static std::optional<uint8_t> paged_bank_at(uint16_t) { return std::nullopt; }  // pages are 8 KiB here
    static std::vector<int16_t> take_samples() { return {}; }                       // the mixer has its own ring
    static void set_kempston_enabled(bool) {}
    static void set_classic_interface(ClassicInterface) {}
};
