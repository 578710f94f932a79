// The Next's answers to the chassis's tape and disk hooks: it has neither, so loading a tape is an error and the
// rest answer as an empty drive would. Spelt out so that the chassis calls every hook directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "machines/media_status.h"

struct NextNoMedia {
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
};
