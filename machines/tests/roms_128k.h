// ROM sets of the 128K and +2A/+3 for tests: one program copied into every ROM image (so paging never moves
// the code under the PC), and the real ROM files from the shared folder.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "machines/classic_machines.h"
#include "spectrum/rom_file.h"

template <class M>
typename M::Roms roms_with(std::initializer_list<uint8_t> program, std::initializer_list<uint8_t> at_0556 = {}) {
    typename M::Roms roms{};
    for (auto& rom : roms) {
        std::copy(program.begin(), program.end(), rom.begin());
        std::copy(at_0556.begin(), at_0556.end(), rom.begin() + 0x0556);
    }
    return roms;
}

inline const std::filesystem::path kSharedRoms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";

// The model's ROM files, or the name of the first one missing.
template <class M>
std::optional<typename M::Roms> real_roms(std::string& missing) {
    const std::vector<std::string> names =
        std::tuple_size_v<typename M::Roms> == 2
            ? std::vector<std::string>{"128-0.rom", "128-1.rom"}
            : std::vector<std::string>{"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"};
    typename M::Roms roms{};
    for (size_t i = 0; i < names.size(); ++i) {
        auto rom = read_rom(kSharedRoms / names[i]);
        if (!rom) {
            missing = (kSharedRoms / names[i]).string();
            return std::nullopt;
        }
        roms[i] = *rom;
    }
    return roms;
}

// LD BC,port; LD A,value; OUT (C),A for each pair, then JR $: three steps an OUT.
inline std::vector<uint8_t> out_program(std::initializer_list<std::pair<uint16_t, uint8_t>> outs) {
    std::vector<uint8_t> code;
    for (auto [port, value] : outs)
        code.insert(code.end(),
                    {0x01, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0x3E, value, 0xED, 0x79});
    code.insert(code.end(), {0x18, 0xFE});
    return code;
}

template <class M>
typename M::Roms roms_with(const std::vector<uint8_t>& program) {
    typename M::Roms roms{};
    for (auto& rom : roms) std::copy(program.begin(), program.end(), rom.begin());
    return roms;
}

// Runs the OUTs of out_program.
template <class M>
void run_outs(M& m, size_t count) {
    for (size_t i = 0; i < 3 * count; ++i) m.step_instruction();
}
