// The picture's NextRegs written into the device record: scroll, control and clip windows of the layers, the
// sprite registers, and the palettes' index, selection and colour writes.
#include "next/next_picture_regs.h"

#include "next/next_video_types.h"

void NextPictureRegs::on_nextreg(uint8_t reg, uint8_t value) {
    switch (reg) {
        case 0x15: bus_.lores.enabled = value >> 7; break;
        case 0x16: bus_.layer2.scroll_x = static_cast<uint16_t>((bus_.layer2.scroll_x & 0x100) | value); break;
        case 0x17: bus_.layer2.scroll_y = value; break;
        case 0x18: {
            Layer2& l2 = bus_.layer2;
            *l2.clip_byte(l2.clip_idx) = value;
            l2.clip_idx = (l2.clip_idx + 1) & 3;
            break;
        }
        case 0x19:
            bus_.sprite_clip[bus_.sprite_clip_idx & 3] = value;
            bus_.sprite_clip_idx = (bus_.sprite_clip_idx + 1) & 3;
            break;
        case 0x1A:
            bus_.ula_clip[bus_.ula_clip_idx & 3] = value;
            bus_.ula_clip_idx = (bus_.ula_clip_idx + 1) & 3;
            break;
        case 0x1B:
            bus_.tilemap.clip[bus_.tilemap.clip_idx & 3] = value;
            bus_.tilemap.clip_idx = (bus_.tilemap.clip_idx + 1) & 3;
            break;
        case 0x1C:
            if (value & 1) bus_.layer2.clip_idx = 0;
            if (value & 2) bus_.sprite_clip_idx = 0;
            if (value & 4) bus_.ula_clip_idx = 0;
            if (value & 8) bus_.tilemap.clip_idx = 0;
            break;

        case 0x2F:
            bus_.tilemap.scroll_x = static_cast<uint16_t>((bus_.tilemap.scroll_x & 0xFF) | (value & 3) << 8);
            break;
        case 0x30: bus_.tilemap.scroll_x = static_cast<uint16_t>((bus_.tilemap.scroll_x & 0x300) | value); break;
        case 0x31: bus_.tilemap.scroll_y = value; break;
        case 0x32: bus_.lores.scroll_x = value; break;
        case 0x33: bus_.lores.scroll_y = value; break;
        case 0x4B: sprite_engine_.set_transparent_index(bus_.sprites, value); break;
        case 0x4C: bus_.tilemap.transp_index = value & 0x0F; break;
        case 0x69:
            bus_.layer2.enabled = value >> 7;
            bus_.shadow_screen = value >> 6 & 1;
            bus_.port_ff = static_cast<uint8_t>((bus_.port_ff & 0xC0) | (value & 0x3F));
            break;
        case 0x6A:
            bus_.lores.palette_offset = value & 0x0F;
            bus_.lores.radastan = value >> 5 & 1;
            bus_.lores.radastan_xor = value >> 4 & 1;
            break;
        case 0x6B: bus_.tilemap.control = value; break;
        case 0x6C: bus_.tilemap.default_attr = value; break;
        case 0x6E: bus_.tilemap.map_base = value; break;
        case 0x6F: bus_.tilemap.tile_base = value; break;
        case 0x70:
            bus_.layer2.palette_offset = value & 0x0F;
            bus_.layer2.resolution = value >> 4 & 3;
            break;
        case 0x71:
            bus_.layer2.scroll_x = static_cast<uint16_t>((bus_.layer2.scroll_x & 0xFF) | (value & 1) << 8);
            break;
        case 0x34: sprite_engine_.select_sprite(bus_.sprites, value); break;
        case 0x35:
        case 0x36:
        case 0x37:
        case 0x38:
        case 0x39:
        case 0x75:
        case 0x76:
        case 0x77:
        case 0x78:
        case 0x79: sprite_engine_.write_attr_reg(bus_.sprites, reg, value); break;
        case 0x40:
        case 0x41:
        case 0x43:
        case 0x44: palette_write(reg, value); break;

        default: break;
    }
}

// The palette registers: 0x40 the index, 0x41 an 8-bit colour, 0x43 the selections, 0x44 a 9-bit colour in two
// writes; every write but a first 0x44 byte drops a pending one.
void NextPictureRegs::palette_write(uint8_t reg, uint8_t value) {
    Layer2& l2 = bus_.layer2;
    const auto store = [&](uint16_t entry) {
        l2.indexed_entry(l2.palette_write_sel & 7u) = entry;
        if (l2.palette_autoinc) ++l2.palette_idx;
    };
    const auto drop_pending = [&] {
        l2.palette_first_byte.reset();
        l2.palette_sub_idx = 0;
    };
    switch (reg) {
        case 0x40:
            l2.palette_idx = value;
            drop_pending();
            break;
        case 0x41:
            store(next_colour_of_byte(value));
            drop_pending();
            break;
        case 0x43:
            l2.palette_write_sel = value >> 4 & 7;
            l2.sprite_palette_sel = value >> 3 & 1;
            l2.palette_sel = value >> 2 & 1;
            l2.ula_palette_sel = value >> 1 & 1;
            l2.palette_autoinc = !(value & 0x80);
            drop_pending();
            break;
        default:  // 0x44
            if (!l2.palette_first_byte) {
                l2.palette_first_byte = value;
                l2.stored_palette_value = value;
                l2.palette_sub_idx = 1;
            } else {
                store(static_cast<uint16_t>(*l2.palette_first_byte << 1 | (value & 1) | ((value >> 6) & 3) << 9));
                drop_pending();
            }
            break;
    }
}
