#include "next/next_debug_access.h"

uint8_t NextDebugAccess::read_ram_page_byte(uint16_t page, uint16_t offset) const {
    return hw_.bus.memory.read_phys(kNextRamBase + uint32_t{page} * kNextPageSize + (offset & 0x1FFF));
}

uint8_t NextDebugAccess::read_sram_byte(uint16_t page, uint16_t offset) const {
    return hw_.bus.memory.read_phys(uint32_t{page} * kNextPageSize + (offset & 0x1FFF));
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
