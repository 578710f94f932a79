#include "next/next_debug_access.h"

uint16_t NextDebugAccess::read_register(uint8_t id) const {
    const Z80 s = state();
    const auto hi = [](uint16_t w) { return static_cast<uint16_t>(w >> 8); };
    const auto lo = [](uint16_t w) { return static_cast<uint16_t>(w & 0xFF); };
    switch (id) {
        case 0: return hi(s.af);
        case 1: return lo(s.af);
        case 2: return hi(s.regs.bc);
        case 3: return lo(s.regs.bc);
        case 4: return hi(s.regs.de);
        case 5: return lo(s.regs.de);
        case 6: return hi(s.regs.hl);
        case 7: return lo(s.regs.hl);
        case 8: return s.af;
        case 9: return s.regs.bc;
        case 10: return s.regs.de;
        case 11: return s.regs.hl;
        case 12: return s.index.ix;
        case 13: return s.index.iy;
        case 14: return s.sp;
        case 15: return s.pc;
        case 16: return hi(s.ir);
        case 17: return static_cast<uint16_t>((s.ir & 0x80) | (s.r & 0x7F));  // bit 7 as last loaded
        case 18: return s.afAlt;
        case 19: return s.regsAlt.bc;
        case 20: return s.regsAlt.de;
        case 21: return s.regsAlt.hl;
        default: return 0;
    }
}

uint8_t NextDebugAccess::read_ram_page_byte(uint16_t page, uint16_t offset) const {
    return hw_.bus.memory.read_phys(kNextRamBase + uint32_t{page} * kNextPageSize + (offset & 0x1FFF));
}

uint8_t NextDebugAccess::read_sram_byte(uint16_t page, uint16_t offset) const {
    return hw_.bus.memory.read_phys(uint32_t{page} * kNextPageSize + (offset & 0x1FFF));
}

bool NextDebugAccess::read_flag(uint8_t id) const {
    static constexpr uint8_t kBits[8] = {7, 6, 4, 2, 1, 0, 0, 0};
    return state().af >> kBits[id & 7] & 1;
}

uint64_t NextDebugAccess::divmmc_state() const {
    const DivMMC& d = hw_.bus.divmmc;
    return uint64_t{d.automap} | uint64_t{d.conmem} << 8 | uint64_t{d.mapram} << 16 |
           uint64_t{d.automap_hold_on} << 24 | uint64_t{d.ram_bank} << 32 | uint64_t{d.automap_hold_off} << 40;
}

uint64_t NextDebugAccess::rom_paging_state() const {
    const SpectrumNextBus& b = hw_.bus;
    return uint64_t{b.port_1ffd_rom_bit} | uint64_t{b.port_7ffd_rom_bit} << 8 | uint64_t{b.nr_03_config_mode} << 16 |
           uint64_t{b.memory.rom_bank} << 24 | uint64_t{b.next_regs.regs[0x8C] >> 7 & 1u} << 32;
}

uint64_t NextDebugAccess::copper_state() const {
    const Copper& c = hw_.bus.copper;
    return uint64_t{c.exec_addr} | uint64_t{c.mode} << 16 | uint64_t{c.write_addr} << 32;
}
