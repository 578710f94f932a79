// The Next's opcode fetch: the divMMC's automatic paging at its entry and exit points, the NMI pages of the
// divMMC and the Multiface, RETN tracking, and the port 0xE3 control.
#include "common/log.h"
#include "next/next_memory.h"
#include "next/next_regs.h"

bool rom3_paged(const Rom3Inputs& in) {
    const uint8_t c = in.nr_8c;
    const uint8_t e = c & 0x30;
    const uint8_t t = in.machine_type & 7;
    bool u, v;
    if (t <= 1) {
        u = true;
        v = e != 0x10;
    } else {
        v = e != 0 ? (c & 0x20) != 0 : in.port_7ffd_rom_bit;
        if (t == 2 || t == 4) {
            u = v;
        } else if (e != 0) {
            u = e == 0x30;
        } else {
            u = in.port_1ffd_rom_bit ? in.port_7ffd_rom_bit : false;
        }
    }
    if (!in.slot_rom || in.mf_enable || in.layer2_read || in.config_mode) return false;
    return (c >= 0x80 && c <= 0xBF) ? v : u;
}

namespace {

// Only these fetch addresses can be divMMC entry points that look at the ROM.
bool rom3_candidate(uint16_t a) {
    return a <= 0x003F || (a >= 0x3D00 && a <= 0x3DFF) || a == 0x04C6 || a == 0x04D7 || a == 0x0562 || a == 0x056A;
}

}  // namespace

uint8_t NextMemoryMap::fetch_full(uint16_t a, NextTime now) {
    fetch_pc_ = a;
    DivMMC& d = bus_.divmmc;
    Multiface& mf = bus_.multiface;
    const uint8_t* r = bus_.next_regs.regs.data();
    bool rom3 = false;
    if (rom3_candidate(a)) {
        rom3 =
            rom3_paged({r[0x8C], bus_.nr_03_machine_type, bus_.port_7ffd_rom_bit, bus_.port_1ffd_rom_bit,
                        bus_.memory.mmu[a >> 13] == 0xFF, mf.mf_enable, bus_.layer2.map_rd_en, bus_.nr_03_config_mode});
    }
    if (d.automap_hold_on) {
        d.automap = true;
        d.automap_hold_on = false;
    }
    bool active;
    if (d.automap_hold_off) {
        d.automap = false;
        d.automap_hold_off = false;
        active = false;
    } else {
        active = d.automap;
        if (active) d.nmi_active = false;
    }
    bool ports_done = false;  // the NMI page and the exit points settle the Multiface's port delay themselves
    if (divmmc_automap_enabled(bus_.next_regs) && !bus_.bootrom_active) {
        if ((a & 0xFFC7) == 0) {
            const uint8_t bit = static_cast<uint8_t>(1u << (a >> 3));
            if ((r[0xB8] & bit) && ((r[0xB9] & bit) ? !mf.mf_enable : rom3)) {
                if (r[0xBA] & bit) {
                    d.automap = active = true;
                } else {
                    d.automap_hold_on = true;
                }
            }
        } else if ((r[0xBB] & 0x80) && rom3 && a >= 0x3D00) {
            d.automap = active = true;
        } else if (rom3 && ((a == 0x04C6 && (r[0xBB] & 0x04)) || (a == 0x0562 && (r[0xBB] & 0x08)) ||
                            (a == 0x04D7 && (r[0xBB] & 0x10)) || (a == 0x056A && (r[0xBB] & 0x20)))) {
            d.automap_hold_on = true;
        } else if (a == 0x0066 && d.nmi_active) {
            if (r[0xBB] & 0x02) {
                d.automap = active = true;
            } else if (r[0xBB] & 0x01) {
                d.automap_hold_on = true;
            }
            mf.port_io_dly = false;
            if (mf.nmi_active) mf.mf_enable = true;
            ports_done = true;
        } else if (a >= 0x1FF8 && a <= 0x1FFF && (r[0xBB] & 0x40)) {
            mf.port_io_dly = false;
            d.automap_hold_off = true;
            ports_done = true;
        }
    }
    if (!ports_done) {
        mf.port_io_dly = false;
        if (a == 0x0066 && mf.nmi_active) mf.mf_enable = true;
    }
    if (report_divmmc_) {
        const std::array<uint8_t, 4> seen{active, d.conmem, d.mapram, d.ram_bank};
        if (seen != divmmc_seen_) {
            divmmc_seen_ = seen;
            hooks_.divmmc_paging(d.ram_bank, active, d.conmem, d.mapram, a, now);
        }
    }
    recompute_overlay();
    const uint8_t b = read(bus_, a);
    track_retn(b);
    recompute_overlay();
    if ((b & 0xC7) == 0xC7 && report_rst_) hooks_.rst_fetched(b & 0x38, d.automap || d.conmem, a, now);
    return b;
}

void NextMemoryMap::track_retn(uint8_t b) {
    DivMMC& d = bus_.divmmc;
    Multiface& mf = bus_.multiface;
    if (d.retn_state == RetnState::SeenEd) {
        if (b != 0x45) {
            d.retn_state = RetnState::Waiting;
            if (mf.retn_state == RetnState::SeenEd) {
                mf.retn_state = RetnState::Waiting;
            } else if (b == 0xED) {
                mf.retn_state = RetnState::SeenEd;
            }
        } else {
            d.nmi_active = d.automap = d.automap_hold_on = d.automap_hold_off = false;
            d.retn_state = RetnState::Waiting;
            if (mf.retn_state == RetnState::SeenEd) {
                mf.nmi_active = false;
                mf.mf_enable = false;
                mf.retn_state = RetnState::Waiting;
            }
        }
    } else if (b == 0xED) {
        d.retn_state = RetnState::SeenEd;
        mf.retn_state = mf.retn_state == RetnState::Waiting ? RetnState::SeenEd : RetnState::Waiting;
    } else if (mf.retn_state == RetnState::SeenEd) {
        if (b == 0x45) {
            mf.nmi_active = false;
            mf.mf_enable = false;
        }
        mf.retn_state = RetnState::Waiting;
    }
}

void NextMemoryMap::divmmc_control_write(uint8_t v) {
    DivMMC& d = bus_.divmmc;
    const bool conmem = v & 0x80;
    const uint8_t bank = v & 0x0F;
    if (conmem != d.conmem)
        logger("next::divmmc")->debug("[divmmc] CONMEM {} → {} (E3=${:02X})", d.conmem ? 1 : 0, conmem ? 1 : 0, v);
    if (bank != d.ram_bank) logger("next::divmmc")->trace("[divmmc] RAM bank {} → {}", d.ram_bank, bank);
    d.conmem = conmem;
    d.mapram = d.mapram || (v & 0x40);  // only NextReg 0x09 bit 3 or a reset clears it
    d.ram_bank = bank;
    recompute_overlay();
}
