// The Next's memory map: the overlays of the lower 16 KiB, the Layer 2 mapping, the MMU, and the legacy paging
// ports translated into MMU contents.
#include <algorithm>
#include <cstring>

#include "next/next_memory.h"
#include "next/next_regs.h"

namespace {

// The Layer 2 bank register the mapping uses.
uint8_t layer2_bank(const SpectrumNextBus& bus) {
    return bus.next_regs.regs[bus.layer2.map_shadow ? 0x13 : 0x12] & 0x7F;
}

// The physical address of a 16 KiB Layer 2 bank (counted from RAM bank 0) at addr's 8 KiB half.
uint32_t layer2_address(uint32_t bank, uint16_t a) {
    return ((kNextRamBase + bank * 0x4000u) & 0x3FC000u) | (a & 0x2000u) | (a & 0x1FFFu);
}

// The alternate ROM chosen by NextReg 0x8C, or by the 128K ROM bit when it names none.
unsigned altrom_select(const SpectrumNextBus& bus) {
    const uint8_t r = bus.next_regs.regs[0x8C];
    return (r & 0x30) ? (r >> 5 & 1) : bus.port_7ffd_rom_bit;
}

}  // namespace

uint8_t NextMemoryMap::read_mem(uint16_t a) {
    MemoryNext& m = bus_.memory;
    const unsigned slot = a >> 13;
    const uint32_t off = a & 0x1FFF;
    if (overlay_active_) {
        const Layer2& l2 = bus_.layer2;
        if (a < 0x4000) {
            if (bus_.bootrom_active) return bus_.bootloader_rom[off];
            if (bus_.multiface.mf_enable) return m.read_phys(a < 0x2000 ? 0x14000u + a : 0x16000u + (a - 0x2000u));
            if (bus_.divmmc.conmem || bus_.divmmc.automap) {
                const uint32_t page =
                    a < 0x2000 ? (bus_.divmmc.mapram ? 19u : 8u) : (16u + bus_.divmmc.ram_bank) & 0x1FF;
                return m.read_phys(page * kNextPageSize + off);
            }
            if (l2.map_rd_en) {
                const uint32_t s = l2.segment == 3 ? 0 : l2.segment;
                const uint32_t page = (((layer2_bank(bus_) + s + l2.paging_offset) * 2u + 32u) & 0x1FE) | slot;
                return m.read_phys(page * kNextPageSize + off);
            }
            const uint8_t mmu = m.mmu[slot];
            if (bus_.nr_03_config_mode && mmu == 0xFF)
                return m.read_phys((slot | bus_.nr_04_romram_bank * 2u) * kNextPageSize + off);
            const uint8_t r8c = bus_.next_regs.regs[0x8C];
            if ((r8c & 0xC0) == 0x80 && mmu == 0xFF)
                return m.read_phys((12u + 2 * altrom_select(bus_) + (a >= 0x2000)) * kNextPageSize + off);
        } else if (a < 0xC000 && l2.map_rd_en && l2.segment == 3) {
            return m.read_phys(layer2_address(layer2_bank(bus_) + l2.paging_offset + a / 0x4000u, a));
        }
    }
    const uint8_t p = m.mmu[slot];
    if (p < kMmuRom) {
        const uint32_t at = kNextRamBase + p * uint32_t{kNextPageSize} + off;
        m.last_ram_byte = m.read_phys(at);
        return m.last_ram_byte;
    }
    if (a >= 0x4000) return m.last_ram_byte;  // nothing drives the bus: the last RAM byte read lingers
    return m.read_phys(m.rom_bank * 0x4000u + a);
}

void NextMemoryMap::mmu_write(uint16_t a, uint8_t v) {
    MemoryNext& m = bus_.memory;
    const uint8_t p = m.mmu[a >> 13];
    if (p >= kMmuRom || (m.config == MemoryConfig::OneMb && p >= 108)) return;
    m.write_phys(kNextRamBase + p * uint32_t{kNextPageSize} + (a & 0x1FFF), v);
}

void NextMemoryMap::write_mem(uint16_t a, uint8_t v, NextTime now) {
    waits_.take_back_write_wait(bus_, a);
    if (watch_writes_ && range_ && range_->first <= a && a <= range_->second) hooks_.watched_write(a, v, now);
    MemoryNext& m = bus_.memory;
    const Layer2& l2 = bus_.layer2;
    if (bus_.multiface.mf_enable && a < 0x4000) {
        if (a >= 0x2000) m.write_phys(0x16000u + (a - 0x2000u), v);
        return;
    }
    if (a >= 0x4000) {
        if (l2.map_wr_en && l2.segment == 3 && a < 0xC000 && !bus_.bootrom_active) {
            m.write_phys(layer2_address(l2.paging_offset + a / 0x4000u + layer2_bank(bus_), a), v);
            return;
        }
        if (a < 0x5B00) hooks_.before_screen_write(now);
        mmu_write(a, v);
        return;
    }
    if (bus_.divmmc.conmem || bus_.divmmc.automap) {
        if (a >= 0x2000 && !(bus_.divmmc.mapram && bus_.divmmc.ram_bank == 3))
            m.write_phys(0x20000u + bus_.divmmc.ram_bank * uint32_t{kNextPageSize} + (a - 0x2000u), v);
        return;
    }
    if (l2.map_wr_en && !bus_.bootrom_active) {
        const uint32_t s = l2.segment == 3 ? a / 0x4000u : l2.segment;
        m.write_phys(layer2_address(s + l2.paging_offset + layer2_bank(bus_), a), v);
        return;
    }
    const unsigned slot = a >> 13;
    if (!bus_.bootrom_active && bus_.nr_03_config_mode && m.mmu[slot] == 0xFF) {
        m.write_phys((bus_.nr_04_romram_bank * 0x4000u | (a & 0xE000u)) + (a & 0x1FFF), v);
        return;
    }
    if ((bus_.next_regs.regs[0x8C] & 0xC0) == 0xC0 && m.mmu[slot] == 0xFF) {
        m.write_phys((6 + altrom_select(bus_)) * 0x4000u + (a >= 0x2000 ? 0x2000u : 0u) + (a & 0x1FFF), v);
        return;
    }
    mmu_write(a, v);
}

bool NextMemoryMap::set_mmu_slot(uint8_t slot, uint8_t page) {
    if (slot >= 8) return false;
    bus_.memory.mmu[slot] = page;
    bus_.next_regs.regs[0x50 + slot] = page;
    return true;
}

bool NextMemoryMap::write_bank(uint8_t page, std::span<const uint8_t> data) {
    if (page >= kMmuRom || data.size() != kNextPageSize) return false;
    const uint64_t at = kNextRamBase + uint64_t{page} * kNextPageSize;
    if (at + kNextPageSize > bus_.memory.ram.size()) return false;
    std::memcpy(bus_.memory.ram.data() + at, data.data(), kNextPageSize);
    return true;
}

void NextMemoryMap::set_mmu(uint8_t slot, uint8_t page, uint8_t source, NextTime now) {
    if (report_paging_ && bus_.memory.mmu[slot] != page) hooks_.paging_changed(slot, page, source, now);
    bus_.memory.mmu[slot] = page;
    bus_.next_regs.regs[0x50 + slot] = page;
}

void NextMemoryMap::set_mmu_pair(uint8_t slot, uint8_t page, uint8_t source, NextTime now) {
    set_mmu(slot, page, source, now);
    set_mmu(static_cast<uint8_t>(slot + 1), static_cast<uint8_t>(page + 1), source, now);
}

void NextMemoryMap::apply_special_paging(NextTime now) {
    static constexpr std::array<std::array<uint8_t, 4>, 4> kPages{{
        {0, 2, 4, 6},
        {8, 10, 12, 14},
        {8, 10, 12, 6},
        {8, 14, 12, 6},
    }};
    const auto& pages = kPages[(bus_.port_1ffd_rom_bit ? 2 : 0) + (bus_.port_1ffd_page & 1)];
    for (uint8_t i = 0; i < 4; ++i) set_mmu_pair(static_cast<uint8_t>(2 * i), pages[i], 2, now);
}

void NextMemoryMap::refresh_top(NextTime now) {
    const uint8_t mode = paging_mode(bus_.next_regs);
    unsigned b7;
    if (mode == 2) {
        b7 = (bus_.port_7ffd_hi & 3u) * 8 + bus_.port_7ffd_bank_lo;
    } else if (mode == 3 && !bus_.port_eff7_reg_2) {
        b7 = bus_.port_7ffd_locked * 32u + (bus_.port_7ffd_hi & 3u) * 8 + bus_.port_7ffd_bank_lo;
    } else {
        b7 = ((bus_.port_dffd_bank_hi * 8u) & 0x7F) + bus_.port_7ffd_bank_lo;
    }
    set_mmu(6, static_cast<uint8_t>(2 * b7), 1, now);
    set_mmu(7, static_cast<uint8_t>(2 * b7 + 1), 1, now);
    if (bus_.port_1ffd_special) apply_special_paging(now);
}

void NextMemoryMap::refresh_bottom(NextTime now) {
    if (bus_.port_1ffd_special) return;
    const bool ram = bus_.port_eff7_reg_3;
    set_mmu(0, ram ? 0 : 0xFF, 1, now);
    set_mmu(1, ram ? 1 : 0xFF, 1, now);
}

void NextMemoryMap::refresh_rom() {
    const uint8_t r = bus_.next_regs.regs[0x8C];
    bus_.memory.rom_bank = (r & 0x30) ? static_cast<uint8_t>((r >> 5 & 1) * 2 + (r >> 4 & 1))
                                      : static_cast<uint8_t>(bus_.port_1ffd_rom_bit * 2 + bus_.port_7ffd_rom_bit);
}

namespace {

bool paging_unlocked(const SpectrumNextBus& bus) {
    return !bus.port_7ffd_locked || (paging_mode(bus.next_regs) == 3 && !bus.port_eff7_reg_2);
}

}  // namespace

void NextMemoryMap::write_7ffd(uint8_t v, NextTime now) {
    // The change log counts the write even when the lock then ignores it.
    hooks_.before_screen_switch(now);
    if (!paging_unlocked(bus_)) return;
    bus_.port_7ffd_bank_lo = v & 7;
    bus_.port_7ffd_hi = v >> 6;
    bus_.shadow_screen = v & 0x08;
    bus_.port_7ffd_rom_bit = v & 0x10;
    bus_.port_7ffd_locked = v & 0x20;
    refresh_top(now);
    refresh_rom();
    refresh_bottom(now);
}

void NextMemoryMap::write_dffd(uint8_t v, NextTime now) {
    if (!paging_unlocked(bus_)) return;
    bus_.port_dffd_bank_hi = v & 0x0F;
    refresh_top(now);
    refresh_bottom(now);
}

void NextMemoryMap::leave_special_paging(NextTime now) {
    // The all-RAM configurations rewrote slots 2-5; the normal map has banks 5 and 2 there.
    set_mmu_pair(2, 10, 1, now);
    set_mmu_pair(4, 4, 1, now);
}

void NextMemoryMap::write_1ffd(uint8_t v, NextTime now) {
    if (!paging_unlocked(bus_)) return;
    if (bus_.port_1ffd_special && !(v & 0x01)) leave_special_paging(now);
    bus_.port_1ffd_special = v & 0x01;
    bus_.port_1ffd_page = v >> 1 & 1;
    bus_.port_1ffd_rom_bit = v & 0x04;
    refresh_rom();
    refresh_top(now);
    refresh_bottom(now);
}

void NextMemoryMap::write_eff7(uint8_t v, NextTime now) {
    bus_.port_eff7_reg_2 = v & 0x04;
    bus_.port_eff7_reg_3 = v & 0x08;
    refresh_top(now);
    refresh_bottom(now);
}

void NextMemoryMap::on_nextreg(uint8_t reg, uint8_t value, NextTime now) {
    SpectrumNextBus& bus = bus_;
    switch (reg) {
        case 0x04: bus.nr_04_romram_bank = bus.memory.config == MemoryConfig::FourMb ? value : (value & 0x7F); break;
        case 0x50:
        case 0x51:
        case 0x52:
        case 0x53:
        case 0x54:
        case 0x55:
        case 0x56:
        case 0x57: set_mmu(static_cast<uint8_t>(reg - 0x50), value, 0, now); break;
        case 0x8C:
            bus.altrom_en = value & 0x80;
            refresh_rom();
            break;
        case 0x8E: {
            if (value & 0x08) {
                bus.port_7ffd_bank_lo = value >> 4 & 7;
                bus.port_dffd_bank_hi = value >> 7;
            }
            if (!(value & 0x04)) bus.port_7ffd_rom_bit = value & 1;
            const bool leaving = bus.port_1ffd_special && !(value & 0x04);
            if (leaving) leave_special_paging(now);
            bus.port_1ffd_page = value & 1;
            bus.port_1ffd_rom_bit = value & 0x02;
            bus.port_1ffd_special = value & 0x04;
            if ((value & 0x0C) || leaving) refresh_top(now);
            refresh_rom();
            refresh_bottom(now);
            break;
        }
        case 0x8F:
            refresh_top(now);
            refresh_rom();
            break;
        default: break;
    }
}
