// The Next's device record: everything a savestate carries, field by field in saved order, and the sub-records
// of memory, registers and the devices the register file and the frame loop reach. Records only; behaviour is
// in next/next_hardware.h and the device files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/enum_variants.h"
#include "next/ctc.h"
#include "next/dma.h"
#include "next/im2_device.h"
#include "next/rtc.h"
#include "next/uart.h"
#include "sdcard/spi_controller.h"
#include "spectrum/ay.h"
#include "spectrum/dac.h"
#include "spectrum/joystick.h"
#include "spectrum/ula.h"

inline constexpr size_t kNextMemorySize = 4 * 1024 * 1024;
inline constexpr size_t kNextPageSize = 0x2000;
inline constexpr uint32_t kNextRamBase = 0x40000;  // physical address of MMU page 0
inline constexpr uint8_t kMmuRom = 224;            // MMU values from here on show the ROM
inline constexpr size_t kBootRomSize = 0x2000;
// The MMU after a reset, slot by slot: the ROM, then 8 KiB pages 10-11, 4-5 and 0-1 (the 48K's banks 5, 2 and 0).
inline constexpr std::array<uint8_t, 8> kResetMmu{0xFF, 0xFF, 10, 11, 4, 5, 0, 1};

enum class MemoryConfig : uint32_t { OneMb = 0, TwoMb = 1, FourMb = 2 };
template <>
struct EnumVariants<MemoryConfig> {
    static constexpr uint32_t count = 3;
    static constexpr std::array<std::string_view, 3> names{"OneMb", "TwoMb", "FourMb"};
};

struct MemoryNext {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kNextMemorySize, 0);  // the whole physical memory, ROMs too
    uint8_t rom_bank = 0;                                                 // 16 KiB ROM bank at 0x0000
    std::array<uint8_t, 8> mmu = kResetMmu;
    MemoryConfig config = MemoryConfig::FourMb;
    uint8_t last_ram_byte = 0xFF;  // what ROM-marked slots above 0x4000 read back; not saved

    // Physical reads and writes, bounded by the memory's length.
    uint8_t read_phys(uint32_t a) const { return a < ram.size() ? ram[a] : 0xFF; }
    void write_phys(uint32_t a, uint8_t v) {
        if (a < ram.size()) ram[a] = v;
    }
    // The 8 KiB page n and the 16 KiB from page n on, of the whole physical memory; empty beyond it.
    std::span<uint8_t> page8(uint32_t n) { return pages(n, 1); }
    std::span<uint8_t> bank16(uint32_t n) { return pages(n, 2); }
    std::span<uint8_t> pages(uint32_t n, uint32_t count) {
        const uint64_t at = uint64_t{n} * kNextPageSize;
        if (at + count * kNextPageSize > ram.size()) return {};
        return {ram.data() + at, count * kNextPageSize};
    }
};

template <class V>
void visit_fields(V& v, MemoryNext& r) {
    v("ram", r.ram);
    v("rom_bank", r.rom_bank);
    v("mmu.slots", r.mmu);
    v("config", r.config);
}

struct NextRegs {
    std::array<uint8_t, 256> regs{};
    uint8_t register_latch = 0;
    uint8_t reset_type = 0;
    std::array<std::array<uint8_t, 4>, 4> clip{};  // Layer 2, sprites, ULA, tilemap
    std::array<uint8_t, 4> clip_idx{};

    // The store rules alone: read-only registers, the clip rotation and its reset.
    void store(uint8_t reg, uint8_t value);
    void write_selected(uint8_t value) { register_latch = value; }
    // The masked read-back of every register whose value is not computed from live state.
    uint8_t read_raw(uint8_t reg) const;
};

template <class V>
void visit_fields(V& v, NextRegs& r) {
    v("regs", r.regs);
    v("register_latch", r.register_latch);
    v("reset_type", r.reset_type);
    v("clip", r.clip);
    v("clip_idx", r.clip_idx);
}

enum class RetnState : uint32_t { Waiting = 0, SeenEd = 1 };
template <>
struct EnumVariants<RetnState> {
    static constexpr uint32_t count = 2;
    static constexpr std::array<std::string_view, 2> names{"Waiting", "SeenEd"};
};

struct DivMMC {
    bool conmem = false;
    bool mapram = false;
    uint8_t ram_bank = 0;
    bool automap = false;
    bool automap_hold_on = false;
    bool automap_hold_off = false;
    RetnState retn_state = RetnState::Waiting;
    bool nmi_active = false;
    std::vector<uint8_t> rom = std::vector<uint8_t>(0x2000, 0);
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x20000, 0);
};

template <class V>
void visit_fields(V& v, DivMMC& r) {
    v("conmem", r.conmem);
    v("mapram", r.mapram);
    v("ram_bank", r.ram_bank);
    v("automap", r.automap);
    v("automap_hold_on", r.automap_hold_on);
    v("automap_hold_off", r.automap_hold_off);
    v("retn_state", r.retn_state);
    v("nmi_active", r.nmi_active);
    v("rom", r.rom);
    v("ram", r.ram);
}

struct Multiface {
    uint8_t mode = 0;  // NextReg 0x0A bits 7-6
    bool nmi_active = false;
    bool invisible = true;
    bool mf_enable = false;
    bool port_io_dly = false;
    RetnState retn_state = RetnState::Waiting;
};

template <class V>
void visit_fields(V& v, Multiface& r) {
    v("mode", r.mode);
    v("nmi_active", r.nmi_active);
    v("invisible", r.invisible);
    v("mf_enable", r.mf_enable);
    v("port_io_dly", r.port_io_dly);
    v("retn_state", r.retn_state);
}

struct KempstonMouse {
    uint8_t x = 0, y = 0, buttons = 0, wheel = 0;
};

template <class V>
void visit_fields(V& v, KempstonMouse& r) {
    v("x", r.x);
    v("y", r.y);
    v("buttons", r.buttons);
    v("wheel", r.wheel);
}

inline constexpr size_t kPaletteEntries = 2048;  // eight palettes of 256 9-bit colours

// Layer 2's registers, which also carry the palette memory and its selection registers.
struct Layer2 {
    bool enabled = false;
    bool map_wr_en = false;
    bool map_rd_en = false;
    bool map_shadow = false;
    uint8_t segment = 0;
    uint8_t paging_offset = 0;
    uint8_t resolution = 0;
    uint8_t palette_offset = 0;
    uint16_t scroll_x = 0;
    uint8_t scroll_y = 0;
    uint8_t clip_x1 = 0, clip_x2 = 255, clip_y1 = 0, clip_y2 = 191;
    uint8_t clip_idx = 0;
    std::vector<uint16_t> palettes = std::vector<uint16_t>(kPaletteEntries, 0);
    uint8_t palette_idx = 0;
    uint8_t palette_write_sel = 0;
    uint64_t palette_sel = 0;
    uint64_t ula_palette_sel = 0;
    uint64_t sprite_palette_sel = 0;
    bool palette_autoinc = true;
    std::optional<uint8_t> palette_first_byte;
    uint8_t palette_sub_idx = 0;
    uint8_t stored_palette_value = 0;

    // The entry the palette index picks in palette 0-7 (a savestate guarantees the store's size).
    uint16_t& indexed_entry(unsigned palette) { return palettes[(palette * 256u + palette_idx) % kPaletteEntries]; }
    uint16_t indexed_entry(unsigned palette) const {
        return palettes[(palette * 256u + palette_idx) % kPaletteEntries];
    }

    uint8_t* clip_byte(unsigned i) {
        uint8_t* bytes[4] = {&clip_x1, &clip_x2, &clip_y1, &clip_y2};
        return bytes[i & 3];
    }
};

template <class V>
void visit_fields(V& v, Layer2& r) {
    v("enabled", r.enabled);
    v("map_wr_en", r.map_wr_en);
    v("map_rd_en", r.map_rd_en);
    v("map_shadow", r.map_shadow);
    v("segment", r.segment);
    v("paging_offset", r.paging_offset);
    v("resolution", r.resolution);
    v("palette_offset", r.palette_offset);
    v("scroll_x", r.scroll_x);
    v("scroll_y", r.scroll_y);
    v("clip_x1", r.clip_x1);
    v("clip_x2", r.clip_x2);
    v("clip_y1", r.clip_y1);
    v("clip_y2", r.clip_y2);
    v("clip_idx", r.clip_idx);
    v("palettes", r.palettes);
    v("palette_idx", r.palette_idx);
    v("palette_write_sel", r.palette_write_sel);
    v("palette_sel", r.palette_sel);
    v("ula_palette_sel", r.ula_palette_sel);
    v("sprite_palette_sel", r.sprite_palette_sel);
    v("palette_autoinc", r.palette_autoinc);
    v("palette_first_byte", r.palette_first_byte);
    v("palette_sub_idx", r.palette_sub_idx);
    v("stored_palette_value", r.stored_palette_value);
}

struct LoRes {
    bool enabled = false, radastan = false, radastan_xor = false;
    uint8_t palette_offset = 0, scroll_x = 0, scroll_y = 0;
};

template <class V>
void visit_fields(V& v, LoRes& r) {
    v("enabled", r.enabled);
    v("radastan", r.radastan);
    v("radastan_xor", r.radastan_xor);
    v("palette_offset", r.palette_offset);
    v("scroll_x", r.scroll_x);
    v("scroll_y", r.scroll_y);
}

struct Tilemap {
    uint8_t control = 0;
    uint8_t default_attr = 0;
    uint8_t transp_index = 0x0F;
    uint8_t map_base = 0x2C;
    uint8_t tile_base = 0x0C;
    uint16_t scroll_x = 0;
    uint8_t scroll_y = 0;
    std::array<uint8_t, 4> clip{0, 159, 0, 255};
    uint8_t clip_idx = 0;
};

template <class V>
void visit_fields(V& v, Tilemap& r) {
    v("control", r.control);
    v("default_attr", r.default_attr);
    v("transp_index", r.transp_index);
    v("map_base", r.map_base);
    v("tile_base", r.tile_base);
    v("scroll_x", r.scroll_x);
    v("scroll_y", r.scroll_y);
    v("clip", r.clip);
    v("clip_idx", r.clip_idx);
}

struct Sprites {
    std::vector<uint8_t> attr = std::vector<uint8_t>(1024, 0);
    std::vector<uint8_t> pattern = std::vector<uint8_t>(16384, 0);
    uint8_t transparent_index = 0xE3;
    uint16_t attr_index = 0;
    uint16_t pattern_index = 0;
    uint8_t mirror_index = 7;
    bool mirror_inc = false;
    uint8_t mirror_sprite = 0;
    bool mirror_tie = false;
};

template <class V>
void visit_fields(V& v, Sprites& r) {
    v("attr", r.attr);
    v("pattern", r.pattern);
    v("transparent_index", r.transparent_index);
    v("attr_index", r.attr_index);
    v("pattern_index", r.pattern_index);
    v("mirror_index", r.mirror_index);
    v("mirror_inc", r.mirror_inc);
    v("mirror_sprite", r.mirror_sprite);
    v("mirror_tie", r.mirror_tie);
}

struct Copper {
    std::vector<uint8_t> ram = std::vector<uint8_t>(2048, 0);
    uint16_t write_addr = 0;
    uint16_t exec_addr = 0;
    uint8_t mode = 0;
    uint8_t data_stored = 0;
    bool dout_pending = false;
    uint8_t prev_mode = 0;
};

template <class V>
void visit_fields(V& v, Copper& r) {
    v("ram", r.ram);
    v("write_addr", r.write_addr);
    v("exec_addr", r.exec_addr);
    v("mode", r.mode);
    v("data_stored", r.data_stored);
    v("dout_pending", r.dout_pending);
    v("prev_mode", r.prev_mode);
}

struct SpectrumNextBus {
    MemoryNext memory;
    UlaPort ula_port;
    Ula ula;
    NextRegs next_regs;
    SpiController spi;
    DivMMC divmmc;
    Multiface multiface;
    KempstonState kempston;
    KempstonState kempston2;
    KempstonMouse mouse;
    bool mouse_enabled = false;
    uint16_t extended_keys = 0;
    std::array<Ay, 3> ay;
    uint64_t ay_select = 0;
    bool turbosound_en = false;
    Dac dac;
    Ctc ctc;
    Copper copper;
    uint16_t copper_last_vc = 0xFFFF;
    bool im2_mode = false;
    uint8_t im2_vector_base = 0xFF;
    Dma dma;
    uint32_t frame_ts = 0;  // 3.5 MHz T-states into the frame where the CPU's step under way began
    DmaStream dma_stream;
    std::array<uint8_t, 4> ula_clip{0, 255, 0, 191};
    uint8_t ula_clip_idx = 0;
    std::array<uint8_t, 4> sprite_clip{0, 255, 0, 191};
    uint8_t sprite_clip_idx = 0;
    uint8_t border = 0;
    bool port_7ffd_rom_bit = false;
    uint8_t port_7ffd_bank_lo = 0;
    uint8_t port_7ffd_hi = 0;
    uint8_t port_dffd_bank_hi = 0;
    bool port_7ffd_locked = false;
    bool altrom_en = false;
    bool port_eff7_reg_2 = false;
    bool port_eff7_reg_3 = false;
    bool port_1ffd_rom_bit = false;
    bool port_1ffd_special = false;
    bool port_1ffd_page = false;
    bool bootrom_active = false;
    bool nr_03_config_mode = true;
    uint8_t nr_03_machine_type = 3;
    uint8_t nr_03_machine_timing = 3;
    bool nr_03_user_dt_lock = false;
    uint8_t nr_pre = 0;
    uint8_t nr_05_joy0 = 1;
    uint8_t nr_05_joy1 = 0;
    uint8_t nr_04_romram_bank = 0;
    std::vector<uint8_t> bootloader_rom = std::vector<uint8_t>(kBootRomSize, 0xFF);
    bool shadow_screen = false;
    uint8_t port_bf3b_ulap_mode = 0;
    uint8_t port_bf3b_ulap_index = 0;
    Layer2 layer2;
    LoRes lores;
    Sprites sprites;
    Tilemap tilemap;
    uint8_t reset_request = 0;  // bit 0 soft, bit 1 hard
    uint8_t nmi_pending = 0;    // bit 0 divMMC, bit 1 Multiface
    bool nr02_gen_mf_nmi = false;
    bool nr02_gen_divmmc_nmi = false;
    uint8_t iotrap_cause = 0;
    bool stackless_retn_pending = false;
    Ds1307 rtc;
    UartSet uart;
    Im2Device im2;
    uint8_t port_ff = 0;  // Timex port 0xFF; bit 6 also holds off the frame interrupt
};

template <class V>
void visit_fields(V& v, SpectrumNextBus& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("next_regs", r.next_regs);
    v("spi", r.spi);
    v("divmmc", r.divmmc);
    v("multiface", r.multiface);
    v("kempston", r.kempston);
    v("kempston2", r.kempston2);
    v("mouse", r.mouse);
    v("mouse_enabled", r.mouse_enabled);
    v("extended_keys", r.extended_keys);
    v("ay", r.ay);
    v("ay_select", r.ay_select);
    v("turbosound_en", r.turbosound_en);
    v("dac", r.dac);
    v("ctc", r.ctc);
    v("copper", r.copper);
    v("copper_last_vc", r.copper_last_vc);
    v("im2_mode", r.im2_mode);
    v("im2_vector_base", r.im2_vector_base);
    v("dma", r.dma);
    v("frame_ts", r.frame_ts);
    v("dma_stream", r.dma_stream);
    v("ula_clip", r.ula_clip);
    v("ula_clip_idx", r.ula_clip_idx);
    v("sprite_clip", r.sprite_clip);
    v("sprite_clip_idx", r.sprite_clip_idx);
    v("border", r.border);
    v("port_7ffd_rom_bit", r.port_7ffd_rom_bit);
    v("port_7ffd_bank_lo", r.port_7ffd_bank_lo);
    v("port_7ffd_hi", r.port_7ffd_hi);
    v("port_dffd_bank_hi", r.port_dffd_bank_hi);
    v("port_7ffd_locked", r.port_7ffd_locked);
    v("altrom_en", r.altrom_en);
    v("port_eff7_reg_2", r.port_eff7_reg_2);
    v("port_eff7_reg_3", r.port_eff7_reg_3);
    v("port_1ffd_rom_bit", r.port_1ffd_rom_bit);
    v("port_1ffd_special", r.port_1ffd_special);
    v("port_1ffd_page", r.port_1ffd_page);
    v("bootrom_active", r.bootrom_active);
    v("nr_03_config_mode", r.nr_03_config_mode);
    v("nr_03_machine_type", r.nr_03_machine_type);
    v("nr_03_machine_timing", r.nr_03_machine_timing);
    v("nr_03_user_dt_lock", r.nr_03_user_dt_lock);
    v("nr_pre", r.nr_pre);
    v("nr_05_joy0", r.nr_05_joy0);
    v("nr_05_joy1", r.nr_05_joy1);
    v("nr_04_romram_bank", r.nr_04_romram_bank);
    v("bootloader_rom", r.bootloader_rom);
    v("shadow_screen", r.shadow_screen);
    v("port_bf3b_ulap_mode", r.port_bf3b_ulap_mode);
    v("port_bf3b_ulap_index", r.port_bf3b_ulap_index);
    v("layer2", r.layer2);
    v("lores", r.lores);
    v("sprites", r.sprites);
    v("tilemap", r.tilemap);
    v("reset_request", r.reset_request);
    v("nmi_pending", r.nmi_pending);
    v("nr02_gen_mf_nmi", r.nr02_gen_mf_nmi);
    v("nr02_gen_divmmc_nmi", r.nr02_gen_divmmc_nmi);
    v("iotrap_cause", r.iotrap_cause);
    v("stackless_retn_pending", r.stackless_retn_pending);
    v("rtc", r.rtc);
    v("uart", r.uart);
    v("im2", r.im2);
    v("port_ff", r.port_ff);
}
