// The boot firmware's part in the Next's tests and benchmarks: 48K BASIC written into ROM bank 0 through the
// configuration-mode window of NextReg 0x04, then configuration mode left with a 48K machine type.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "next/next_machine.h"
#include "spectrum/rom_file.h"

inline std::filesystem::path next_test_rom_path() {
    return std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / "48.rom";
}

inline std::optional<std::array<uint8_t, 0x4000>> load_next_test_rom() {
    if (!std::filesystem::exists(next_test_rom_path())) return std::nullopt;
    auto rom = read_rom(next_test_rom_path());
    if (!rom) return std::nullopt;
    std::array<uint8_t, 0x4000> out;
    std::copy(rom->begin(), rom->end(), out.begin());
    return out;
}

// From the hard reset (configuration mode on, no boot ROM); nr07 picks the CPU speed.
inline void boot_48k_basic(SpectrumNextMachine& m, const std::array<uint8_t, 0x4000>& rom, uint8_t nr07) {
    NextHardware& hw = m.hardware();
    hw.nextreg_write(0x04, 0);  // ROM bank 0 at 0x0000 for reads and writes
    for (uint16_t a = 0; a < rom.size(); ++a) hw.write_mem(a, rom[a], 0);
    hw.nextreg_write(0x07, nr07);
    hw.nextreg_write(0x03, 0x91);  // 48K timing, machine type 1: configuration mode ends
}
