// The Next's two SD card slots on the SPI ports: attaching, ejecting and reformatting images, their status, the
// chip-select and data ports, and the SD-command reports to the debugger. The cards are the record's; owns where
// the host's mounts are looked up and the chassis's command watch.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/result.h"
#include "machines/media_status.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "sdcard/sd_card.h"

class NextSdSlots {
public:
    NextSdSlots(SpectrumNextBus& bus, NextDebugHooks& debug) : bus_(bus), debug_(debug) {}
    NextSdSlots(const NextSdSlots&) = delete;
    NextSdSlots& operator=(const NextSdSlots&) = delete;

    Result<void> attach(uint8_t slot, const std::filesystem::path& path, bool read_only);
    void eject(uint8_t slot);
    Result<void> reformat(uint8_t slot);
    std::array<std::optional<SdCardStatus>, 2> status() const;
    // Port 0xE7: the select bits for the written byte, slots swapped by NextReg 0x0A bit 5.
    void chip_select_write(uint8_t v);
    // Port 0xEB: one exchange, then the command the card took reported to the hook and the watch.
    void data_write(uint8_t v);

    HostPaths host;                          // where the host's loop devices and mounts are looked up
    bool watch_armed = false;                // set by the chassis: an SD-command watch may latch
    std::optional<uint8_t> watched_command;  // the command the chassis's watch has still to see
    std::optional<uint8_t> take_command() { return std::exchange(watched_command, std::nullopt); }

private:
    SpectrumNextBus& bus_;
    NextDebugHooks& debug_;
};
