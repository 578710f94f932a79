#include "next/next_state_checks.h"

#include <cstdint>
#include <string_view>

namespace {

struct Limit {
    std::string_view field;
    uint64_t value;
    uint64_t below;
};

}  // namespace

Result<void> check_restored_indexes(const SpectrumNextBus& b) {
    const NextRegs& nr = b.next_regs;
    const Layer2& l2 = b.layer2;
    const Limit limits[] = {
        {"ay_select", b.ay_select, 3},
        {"ula_clip_idx", b.ula_clip_idx, 4},
        {"sprite_clip_idx", b.sprite_clip_idx, 4},
        {"next_regs.clip_idx[0]", nr.clip_idx[0], 4},
        {"next_regs.clip_idx[1]", nr.clip_idx[1], 4},
        {"next_regs.clip_idx[2]", nr.clip_idx[2], 4},
        {"next_regs.clip_idx[3]", nr.clip_idx[3], 4},
        {"layer2.clip_idx", l2.clip_idx, 4},
        {"tilemap.clip_idx", b.tilemap.clip_idx, 4},
        {"layer2.palette_sel", l2.palette_sel, 2},
        {"layer2.ula_palette_sel", l2.ula_palette_sel, 2},
        {"layer2.sprite_palette_sel", l2.sprite_palette_sel, 2},
        {"layer2.palette_write_sel", l2.palette_write_sel, 8},
        {"layer2.palette_sub_idx", l2.palette_sub_idx, 2},
        {"memory.rom_bank", b.memory.rom_bank, 4},
        {"divmmc.ram_bank", b.divmmc.ram_bank, 16},
        {"sprites.attr_index", b.sprites.attr_index, 1024},
        {"sprites.pattern_index", b.sprites.pattern_index, 16384},
        {"sprites.mirror_index", b.sprites.mirror_index, 8},
        {"copper.exec_addr", b.copper.exec_addr, 1024},
        {"copper.write_addr", b.copper.write_addr, 2048},
        {"rtc.reg", b.rtc.reg, 64},
        {"reset_request", b.reset_request, 4},
        {"nmi_pending", b.nmi_pending, 4},
    };
    for (const Limit& l : limits) {
        if (l.value >= l.below)
            return Error::make("savestate field {} holds {}, beyond its range 0 to {}", l.field, l.value, l.below - 1);
    }
    return success();
}
