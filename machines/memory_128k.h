// The paged memory of the 128K and the +2A/+3: four ROM images, eight RAM banks and the two paging bytes.
// Owns the bytes and the paging state; the port decoders call write_7ffd and write_1ffd, and the attribute-write
// log of the picture is the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr size_t kBankSize = 0x4000;
inline constexpr size_t kRomImages128K = 4;
inline constexpr size_t kRamBanks128K = 8;

struct Memory128K {
    std::vector<uint8_t> rom = std::vector<uint8_t>(kRomImages128K * kBankSize);  // image n at n * 16 KiB
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamBanks128K * kBankSize);   // bank n at n * 16 KiB
    uint8_t port_7ffd = 0;                                                        // last value accepted on port 0x7FFD
    bool paging_locked = false;  // bit 5 of an accepted 0x7FFD write; only reset unlocks
    uint8_t port_1ffd = 0;       // +2A/+3 only; stays 0 on the 128K

    // Banks of slots 0x0000, 0x4000, 0x8000 and 0xC000 in the +2A/+3's four all-RAM configurations.
    static constexpr std::array<std::array<uint8_t, 4>, 4> kSpecialBanks{
        {{0, 1, 2, 3}, {4, 5, 6, 7}, {4, 5, 6, 3}, {4, 7, 6, 3}}};
    static constexpr int kRom = -1;

    bool special_paging() const { return port_1ffd & 0x01; }
    // Computed as in normal paging even while special paging is on (the tape trap asks for it then too).
    uint8_t rom_index() const { return static_cast<uint8_t>((port_1ffd >> 1 & 2) | (port_7ffd >> 4 & 1)); }
    uint8_t screen_bank() const { return port_7ffd & 0x08 ? 7 : 5; }

    // The RAM bank behind a CPU address, or kRom.
    int bank_at(uint16_t address) const {
        const unsigned slot = address >> 14;
        if (special_paging()) return kSpecialBanks[port_1ffd >> 1 & 3][slot];
        switch (slot) {
            case 0: return kRom;
            case 1: return 5;
            case 2: return 2;
            default: return port_7ffd & 7;
        }
    }

    // The one paging rule of the port decoders and the snapshot loader: nothing changes while locked or in
    // special paging.
    void write_7ffd(uint8_t value) {
        if (paging_locked || special_paging()) return;
        port_7ffd = value;
        if (value & 0x20) paging_locked = true;
    }
    void write_1ffd(uint8_t value) { port_1ffd = value; }

    std::span<uint8_t> bank(unsigned n) { return {ram.data() + n * kBankSize, kBankSize}; }
    std::span<const uint8_t> bank(unsigned n) const { return {ram.data() + n * kBankSize, kBankSize}; }
};

template <class V>
void visit_fields(V& v, Memory128K& r) {
    v("rom", r.rom);
    v("ram", r.ram);
    v("port_7ffd", r.port_7ffd);
    v("paging_locked", r.paging_locked);
    v("port_1ffd", r.port_1ffd);
}
