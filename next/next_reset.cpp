// The Next's hard and soft resets, configuration mode's start, and the hotkey actions.
#include <algorithm>

#include "machines/cpu_operations.h"
#include "next/next_hardware.h"
#include "next/next_input.h"
#include "next/next_regs.h"

namespace {

constexpr std::array<uint8_t, 4> kScreenClip{0, 255, 0, 191};

// The registers and flags both resets clear; the others keep their values.
void restart_cpu(Z80& s) {
    s.pc = 0;
    s.memptr = 0;
    s.ir = 0;
    s.r = 0;
    s.im = 0;
    s.iff1 = s.iff2 = false;
    s.halt = false;
    s.lastEi = false;
    s.flavour = {};
    s.prefix = kNoPrefix;
}

bool boot_rom_present(const SpectrumNextBus& bus) { return bus.bootloader_rom[0] != 0xFF; }

void reset_beam_and_ula(NextHardware& hw, Cpu& cpu, const VideoTiming& timing) {
    SpectrumNextBus& bus = hw.bus;
    cpu.frame_ts = 0;
    hw.frame_state.turbo_acc = 0;
    const bool due = hw.frame_end_due();
    bus.ula.frame_complete = false;
    bus.ula.timing = timing;
    bus.ula.advance_clocks(256);
    // The reset's move of the beam ends no frame in progress, and leaves a due end due.
    if (hw.frame_state.frame_in_progress) bus.ula.frame_complete = due;
    bus.copper_last_vc = 0xFFFF;
    hw.frame.reset_copper_clock();
    bus.ula_port.reset();
    bus.ula_port.start_frame();
}

void reset_paging(NextHardware& hw) {
    SpectrumNextBus& bus = hw.bus;
    hw.memory_map.reset_mmu();
    bus.reset_request = 0;
    bus.nmi_pending = 0;
    bus.port_7ffd_bank_lo = bus.port_7ffd_hi = bus.port_dffd_bank_hi = 0;
    bus.port_7ffd_rom_bit = bus.port_7ffd_locked = bus.altrom_en = false;
    bus.port_eff7_reg_2 = bus.port_eff7_reg_3 = false;
    bus.port_1ffd_rom_bit = bus.port_1ffd_special = false;
    bus.port_1ffd_page = false;
    bus.memory.rom_bank = 0;
    bus.iotrap_cause = 0;
    bus.stackless_retn_pending = false;
    bus.shadow_screen = false;
    hw.frame.set_now(hw.now().at(0));
    bus.ula_clip = bus.sprite_clip = kScreenClip;
    bus.ula_clip_idx = bus.sprite_clip_idx = 0;

    DivMMC& d = bus.divmmc;
    d.conmem = d.mapram = d.automap = d.automap_hold_on = d.automap_hold_off = d.nmi_active = false;
    d.ram_bank = 0;
    d.retn_state = RetnState::Waiting;
    Multiface& mf = bus.multiface;
    mf.nmi_active = false;
    mf.invisible = true;
    mf.mf_enable = false;
    mf.port_io_dly = false;
    mf.retn_state = RetnState::Waiting;
}

void reset_palettes_and_layer2(SpectrumNextBus& bus) {
    // Bright magenta is 0xE7, one green step off the transparency colour 0xE3, so a magenta paper still shows.
    static constexpr uint8_t kUlaColours[16] = {0x00, 0x02, 0xA0, 0xA2, 0x14, 0x16, 0xB4, 0xB6,
                                                0x00, 0x03, 0xE0, 0xE7, 0x1C, 0x1F, 0xFC, 0xFF};
    // The ULA palettes repeat the 16 colours over all their entries; the others map entry i to colour i.
    Layer2& l2 = bus.layer2;
    l2.palettes.resize(kPaletteEntries);
    for (unsigned palette = 0; palette < 8; ++palette) {
        const bool ula = (palette & 3) == kUlaPalette;
        for (unsigned i = 0; i < 256; ++i)
            l2.palettes[palette * 256 + i] = next_colour_of_byte(static_cast<uint8_t>(ula ? kUlaColours[i & 15] : i));
    }
    l2.clip_x1 = 0, l2.clip_x2 = 255, l2.clip_y1 = 0, l2.clip_y2 = 191;
    l2.clip_idx = 0;
    l2.scroll_x = 0;
    l2.scroll_y = 0;
    l2.segment = 0;
    l2.paging_offset = 0;
    l2.resolution = 0;
    l2.palette_offset = 0;
    l2.enabled = l2.map_wr_en = l2.map_rd_en = l2.map_shadow = false;
    l2.palette_sel = l2.ula_palette_sel = l2.sprite_palette_sel = 0;
    l2.palette_idx = 0;
    l2.palette_write_sel = 0;
    l2.palette_first_byte.reset();
    l2.palette_sub_idx = 0;
    l2.stored_palette_value = 0;
    l2.palette_autoinc = true;
}

void reset_devices(NextHardware& hw) {
    SpectrumNextBus& bus = hw.bus;
    for (Ay& ay : bus.ay) ay.reset();
    bus.ay_select = 0;
    for (int ch = 0; ch < 4; ++ch) hw.sound.dac_write(ch, 0x80, hw.now());
    bus.ctc.reset();
    // A timed transfer stops too, rather than moving bytes into a machine that has started again.
    bus.dma = Dma{};
    bus.dma_stream.active = false;
    bus.copper.ram.assign(2048, 0);
    bus.copper.write_addr = 0;
    hw.frame.copper_lookahead.valid = false;
    Sprites& sp = bus.sprites;
    sp.attr.assign(1024, 0);
    sp.pattern.assign(16384, 0);
    sp.transparent_index = 0xE3;
    sp.mirror_index = 7;
    sp.attr_index = 0;
    sp.mirror_tie = false;
    hw.sprite_engine.invalidate();
    hw.video.invalidate_cache();  // the machine clears the frame after a reset
    bus.tilemap = Tilemap{};
    bus.lores = LoRes{};
}

// The device fields the register file drives follow its reset values, as on a newly built machine: a program
// that had switched the frame interrupt off must not reboot without it.
void reset_register_devices(SpectrumNextBus& bus) {
    const uint8_t* r = bus.next_regs.regs.data();
    bus.port_ff = 0;
    bus.border = 0;
    bus.nr_pre = 0;
    bus.turbosound_en = r[0x08] & 0x02;
    for (Ay& ay : bus.ay) ay.aymode_ay = r[0x06] & 1;
    bus.copper = Copper{};
    bus.sprites = Sprites{};
}

}  // namespace

void NextHardware::hard_reset(Cpu& cpu) {
    frame.quiet.drop();
    reset_cpu(cpu);
    reset_beam_and_ula(*this, cpu, kNextResetTiming);

    NextRegs& nr = bus.next_regs;
    nr.regs = next_reg_reset_values();
    nr.register_latch = 0x24;
    nr.reset_type = 4;
    nr.clip = {kScreenClip, kScreenClip, kScreenClip, {0, 159, 0, 255}};
    nr.clip_idx = {};
    reset_paging(*this);

    bus.nr_05_joy0 = 1;
    bus.nr_05_joy1 = 0;
    bus.nr_03_machine_type = 3;
    bus.nr_03_machine_timing = 3;
    bus.nr_04_romram_bank = 0;
    bus.nr_03_config_mode = true;
    bus.nr_03_user_dt_lock = false;
    bus.bootrom_active = boot_rom_present(bus);
    // NextReg 0xC0 is back to 0, so the interrupt mode it mirrors and the daisy chain start over with it.
    bus.im2 = Im2Device{};
    bus.im2_mode = false;
    bus.im2_vector_base = 0xFF;
    interrupts.reset_chain();

    reset_palettes_and_layer2(bus);
    reset_register_devices(bus);
    reset_devices(*this);
    memory_map.assume_overlay();
    update_wait_mode();
    video.clear_frame();
    // Building the machine is a hard reset too, but the log starts with the first reset after it.
    if (constructed_) debug.change_log_on = true;
    constructed_ = true;
}

void NextHardware::soft_reset(Cpu& cpu) {
    frame.quiet.drop();
    NextRegs& nr = bus.next_regs;
    nr.register_latch = 0x24;
    nr.reset_type = static_cast<uint8_t>(((nr.reset_type >> 1) & 2) | ((nr.reset_type & 3) ? 1 : 0));
    restart_cpu(cpu.state_mut());
    // The machine timing survives a soft reset, so the beam keeps the timing it gives: the fixed set of the
    // hard reset would run a 48K-timed machine with 128K frames until NextReg 0x03 or 0x05 is written again.
    reset_beam_and_ula(*this, cpu, derive_video_timing(bus.nr_03_machine_timing, bus.next_regs.regs[0x05] & 0x04));
    reset_paging(*this);
    bus.bootrom_active = bus.nr_03_config_mode && boot_rom_present(bus);
    reset_palettes_and_layer2(bus);
    reset_devices(*this);
    memory_map.assume_overlay();
    update_wait_mode();
    video.clear_frame();
}

bool NextHardware::machine_action(Cpu& cpu, uint8_t code) {
    uint8_t* r = bus.next_regs.regs.data();
    switch (code) {
        case 0: hard_reset(cpu); return true;
        case 1: soft_reset(cpu); return true;
        case 2:
            if (r[0x06] & 0x20) {
                r[0x05] ^= 0x04;
                bus.ula.timing = derive_video_timing(bus.nr_03_machine_timing, r[0x05] & 0x04);
                derive_joysticks(bus);
                update_wait_mode();
            }
            return false;
        case 3:
            if (r[0x06] & 0x80) {
                r[0x07] = static_cast<uint8_t>((r[0x07] & ~3) | ((r[0x07] + 1) & 3));
                // Contention follows the register, and under a speed cap no step would notice the change.
                update_wait_mode();
            }
            return false;
        case 4: r[0x09] = static_cast<uint8_t>((r[0x09] & ~3) | ((r[0x09] + 1) & 3)); return false;
        case 5:
            if (r[0x06] & 0x08) bus.nmi_pending |= 2;
            return false;
        default:
            if (r[0x06] & 0x10) bus.nmi_pending |= 1;
            return false;
    }
}
