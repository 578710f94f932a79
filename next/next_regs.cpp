// The NextReg file: the store rules, the masked and computed read-backs, the one table that sends each side effect
// to the part owning the register, and the machine's own registers. Registers that only configure a device not yet
// emulated are stored and read back; their devices take them from the register file when they arrive.
#include "next/next_regs.h"

#include <algorithm>

#include "next/copper_engine.h"
#include "next/next_hardware.h"
#include "next/next_input.h"

const std::array<uint8_t, 256>& next_reg_reset_values() {
    static const std::array<uint8_t, 256> values = [] {
        std::array<uint8_t, 256> r{};
        r[0x00] = 0x0A, r[0x01] = 0x32, r[0x02] = 0x02, r[0x06] = 0xA0, r[0x08] = 0x10, r[0x0B] = 0x01;
        r[0x0E] = 0x04, r[0x0F] = 0x03, r[0x12] = 0x08, r[0x13] = 0x0B, r[0x14] = 0xE3, r[0x42] = 0x07;
        r[0x4A] = 0xE3, r[0x4B] = 0xE3, r[0x4C] = 0x0F;
        for (int i = 0; i < 8; ++i) r[0x50 + i] = kResetMmu[i];
        r[0x6E] = 0x2C, r[0x6F] = 0x0C, r[0x7F] = 0xFF;
        for (int i = 0x82; i <= 0x89; ++i) r[i] = 0xFF;
        r[0xB8] = 0x83, r[0xB9] = 0x01, r[0xBA] = 0x00, r[0xBB] = 0xCD, r[0xC4] = 0x80;
        return r;
    }();
    return values;
}

namespace {

// Which part takes a register's side effect, after the register file has stored the value.
enum class RegOwner : uint8_t { Machine, MemoryMap, Interrupts, Picture, Copper, Sound };
constexpr std::array<RegOwner, 256> kRegOwner = [] {
    std::array<RegOwner, 256> owner{};
    for (int reg : {0x04, 0x8C, 0x8E, 0x8F}) owner[reg] = RegOwner::MemoryMap;
    for (int reg = 0x50; reg <= 0x57; ++reg) owner[reg] = RegOwner::MemoryMap;
    for (int reg : {0x22, 0xC0, 0xC4, 0xC5}) owner[reg] = RegOwner::Interrupts;
    for (int reg = 0x15; reg <= 0x1C; ++reg) owner[reg] = RegOwner::Picture;
    for (int reg = 0x2F; reg <= 0x39; ++reg) owner[reg] = RegOwner::Picture;
    for (int reg : {0x40, 0x41, 0x43, 0x44, 0x4B, 0x4C, 0x69, 0x6A, 0x6B, 0x6C, 0x6E, 0x6F, 0x70, 0x71})
        owner[reg] = RegOwner::Picture;
    for (int reg = 0x75; reg <= 0x79; ++reg) owner[reg] = RegOwner::Picture;
    for (int reg = 0x60; reg <= 0x63; ++reg) owner[reg] = RegOwner::Copper;
    for (int reg : {0x06, 0x08, 0x2C, 0x2D, 0x2E}) owner[reg] = RegOwner::Sound;
    return owner;
}();

}  // namespace

bool is_video_register(uint8_t reg) {
    return (reg >= 0x12 && reg <= 0x1C) || reg == 0x26 || reg == 0x27 || (reg >= 0x2F && reg <= 0x33) ||
           (reg >= 0x40 && reg <= 0x44) || (reg >= 0x4A && reg <= 0x4C) || (reg >= 0x61 && reg <= 0x6C) ||
           (reg >= 0x6E && reg <= 0x71);
}

bool picture_only_register(uint8_t reg) {
    return (reg >= 0x14 && reg <= 0x1C) || reg == 0x26 || reg == 0x27 || (reg >= 0x2F && reg <= 0x33) ||
           (reg >= 0x40 && reg <= 0x44) || (reg >= 0x4A && reg <= 0x4C) || reg == 0x68 ||
           (reg >= 0x6A && reg <= 0x6C) || (reg >= 0x6E && reg <= 0x71);
}

uint8_t NextHardware::read_nextreg(uint8_t reg) const {
    const NextRegs& nr = bus.next_regs;
    const uint8_t v = nr.regs[reg];
    const bool frame_window_open = frame_window_now(bus.ula) && !(bus.port_ff & 0x40);
    switch (reg) {
        case 0x02:
            return static_cast<uint8_t>((nr.reset_type & 3) | (bus.iotrap_cause ? 0x10 : 0) | bus.nr02_gen_mf_nmi << 3 |
                                        bus.nr02_gen_divmmc_nmi << 2);
        case 0x03:
            return static_cast<uint8_t>(bus.nr_03_user_dt_lock << 3 | bus.nr_03_machine_timing << 4 |
                                        (bus.nr_03_machine_type & 7));
        case 0x08: {
            const bool mode3 = (nr.regs[0x8F] & 3) == 3;
            if (!bus.port_7ffd_locked) return static_cast<uint8_t>((v & 0x7F) | 0x80);
            if (mode3) return static_cast<uint8_t>((v & 0x7F) | (bus.port_eff7_reg_2 ? 0 : 0x80));
            return v & 0x7F;
        }
        // The windows read back as the layers hold them: a soft reset restores those, not the register copy.
        case 0x18: {
            const Layer2& l2 = bus.layer2;
            const uint8_t window[4] = {l2.clip_x1, l2.clip_x2, l2.clip_y1, l2.clip_y2};
            return window[l2.clip_idx & 3];
        }
        case 0x19: return bus.sprite_clip[bus.sprite_clip_idx & 3];
        case 0x1A: return bus.ula_clip[bus.ula_clip_idx & 3];
        case 0x1B: return bus.tilemap.clip[bus.tilemap.clip_idx & 3];
        case 0x1C:
            return static_cast<uint8_t>((bus.layer2.clip_idx & 3) | (bus.sprite_clip_idx & 3) << 2 |
                                        (bus.ula_clip_idx & 3) << 4 | (bus.tilemap.clip_idx & 3) << 6);
        case 0x1E: return static_cast<uint8_t>(display_line() >> 8 & 1);
        case 0x1F: return static_cast<uint8_t>(display_line() & 0xFF);
        case 0x20:
            return static_cast<uint8_t>((line_condition(bus) ? 0x80 : 0) | (frame_window_open ? 0x40 : 0) |
                                        (bus.ctc.pending_bits() & 0x0F));
        case 0x22:
            return static_cast<uint8_t>((v & 3) | ((frame_window_open || line_condition(bus)) ? 0x80 : 0) |
                                        ((bus.port_ff & 0x40) ? 0x04 : 0));
        case 0x28: return bus.layer2.palette_first_byte.value_or(0);
        case 0x34: return bus.sprites.mirror_sprite & 0x7F;
        case 0x41:
        case 0x44: {
            // The palette entry the 0x40 index and the 0x43 write selection pick.
            const uint16_t entry = bus.layer2.indexed_entry(bus.layer2.palette_write_sel & 7u);
            if (reg == 0x41) return static_cast<uint8_t>(entry >> 1);
            return static_cast<uint8_t>(((entry >> 9) & 3) << 6 | (entry & 1));
        }
        case 0x61: return copper_read_addr_lo(bus.copper);
        case 0x62: return copper_read_control(bus.copper);
        case 0x69: return static_cast<uint8_t>(bus.layer2.enabled << 7 | bus.shadow_screen << 6 | (bus.port_ff & 0x3F));
        case 0x8E:
            return static_cast<uint8_t>((bus.port_7ffd_bank_lo & 7) << 4 | (bus.port_dffd_bank_hi & 1) << 7 |
                                        bus.port_1ffd_rom_bit << 1 | bus.port_7ffd_rom_bit | 0x08);
        case 0xB0: {
            if (nr.regs[0x68] & 0x10) return 0;
            const uint16_t k = bus.extended_keys;
            return static_cast<uint8_t>((k >> 8 & 1) << 7 | (k >> 9 & 1) << 6 | (k >> 10 & 1) << 5 |
                                        (k >> 11 & 1) << 4 | (k >> 1 & 1) << 3 | (k >> 13 & 7));
        }
        case 0xB1: {
            if (nr.regs[0x68] & 0x10) return 0;
            const uint16_t k = bus.extended_keys;
            return static_cast<uint8_t>((k >> 12 & 1) << 7 | (k >> 2 & 0x3F) << 1 | (k & 1));
        }
        case 0xC4: return static_cast<uint8_t>(((v & 0x80) | (nr.regs[0x22] & 2) | (bus.port_ff >> 6 & 1)) ^ 1);
        case 0xC5: return bus.ctc.int_enables();
        case 0xC8: return static_cast<uint8_t>((line_condition(bus) ? 2 : 0) | (frame_window_open ? 1 : 0));
        case 0xC9: return bus.ctc.pending_bits() & 0x0F;
        case 0xDA: return bus.iotrap_cause & 3;
        default: return nr.read_raw(reg);
    }
}

namespace {

void write_machine_type(SpectrumNextBus& bus, uint8_t value) {
    bus.bootrom_active = false;
    if ((value & 0x88) == 0x80 && !bus.nr_03_user_dt_lock) {
        const uint8_t timing = value >> 4 & 7;
        bus.nr_03_machine_timing = timing == 0 ? 1 : timing;
    }
    if (value & 0x08) bus.nr_03_user_dt_lock = !bus.nr_03_user_dt_lock;
    const uint8_t t = value & 7;
    if (bus.nr_03_config_mode && t >= 1 && t <= 4) bus.nr_03_machine_type = t;
    if (t != 0) bus.nr_03_config_mode = t == 7;
    bus.ula.timing = derive_video_timing(bus.nr_03_machine_timing, bus.next_regs.regs[0x05] & 0x04);
}

// The machine's own registers: the reset and NMI requests, the machine type and timing, the divMMC and
// Multiface settings.
void machine_nextreg_write(SpectrumNextBus& bus, uint8_t reg, uint8_t value) {
    NextRegs& nr = bus.next_regs;
    const uint8_t pre = bus.nr_pre;
    switch (reg) {
        case 0x02:
            bus.reset_request |= value & 3;
            if ((value & 0x04) && (nr.regs[0x06] & 0x10)) bus.nmi_pending |= 1;
            if ((value & 0x08) && (nr.regs[0x06] & 0x08)) bus.nmi_pending |= 2;
            if (!(value & 0x08)) bus.nr02_gen_mf_nmi = false;
            if (!(value & 0x04)) bus.nr02_gen_divmmc_nmi = false;
            if (!(value & 0x10)) bus.iotrap_cause = 0;
            break;
        case 0x03: write_machine_type(bus, value); break;
        case 0x05:
            bus.ula.timing = derive_video_timing(bus.nr_03_machine_timing, value & 0x04);
            derive_joysticks(bus);
            break;
        case 0x09:
            if (value & 0x08) bus.divmmc.mapram = false;
            bus.sprites.mirror_tie = value & 0x10;
            break;
        case 0x0A: {
            uint8_t corrected;
            if (bus.nr_03_config_mode) {
                corrected = (value & 0x04) ? value : static_cast<uint8_t>((value & 0xDB) | (pre & 0x20));
            } else {
                corrected = static_cast<uint8_t>((value & 0x1F) | (pre & 0xE0));
            }
            nr.regs[0x0A] = corrected;
            bus.multiface.mode = corrected >> 6;
            break;
        }
        case 0x11:
            if (!bus.nr_03_config_mode) nr.regs[0x11] = static_cast<uint8_t>((value & 0xF8) | (pre & 7));
            break;
        default: break;
    }
}

}  // namespace

void NextHardware::nextreg_write(uint8_t reg, uint8_t value, NextTime now) {
    leave_quiet();
    NextRegs& nr = bus.next_regs;
    // The lines the beam has passed are drawn with the old value.
    if (is_video_register(reg)) catch_up_video_to_change(now);
    if (debug.wants(kHookNextRegWrite)) debug.queue(DebugEventKind::NextRegWrite, {reg, value, event_line(now)});
    bus.nr_pre = nr.regs[reg];
    nr.store(reg, value);
    if (is_video_register(reg)) debug.count_change();
    switch (kRegOwner[reg]) {
        case RegOwner::MemoryMap: memory_map.on_nextreg(reg, value, now); break;
        case RegOwner::Interrupts: interrupts.on_nextreg(reg, value); break;
        case RegOwner::Picture:
            if (NextPictureRegs::sprite_attribute_register(reg)) catch_up_video_to_change(now);
            picture_regs.on_nextreg(reg, value);
            break;
        case RegOwner::Copper: copper_on_nextreg(bus.copper, frame.copper_lookahead, reg, value); break;
        case RegOwner::Sound: sound.on_nextreg(reg, value, now); break;
        case RegOwner::Machine: machine_nextreg_write(bus, reg, value); break;
    }
    update_wait_mode();
}
