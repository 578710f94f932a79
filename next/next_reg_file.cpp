// The NextReg file's own rules: what a write stores (read-only registers, the clip windows' rotating index) and
// what a read gives back before any device computes its answer.
#include "next/next_bus.h"

void NextRegs::store(uint8_t reg, uint8_t value) {
    if (reg <= 0x01 || reg == 0x0E || reg == 0x0F) return;
    if (reg == 0x1C) {
        for (unsigned n = 0; n < 4; ++n) {
            if (value >> n & 1) clip_idx[n] = 0;
        }
    } else if (reg >= 0x18 && reg <= 0x1B) {
        const unsigned n = reg - 0x18;
        uint8_t& idx = clip_idx[n];
        clip[n][idx & 3] = value;
        idx = (idx + 1) & 3;
    }
    regs[reg] = value;
}

uint8_t NextRegs::read_raw(uint8_t reg) const {
    const uint8_t v = regs[reg];
    switch (reg) {
        case 0x04:
        case 0x21:
        case 0x24:
        case 0x25:
        case 0xA9:
        case 0xCA: return 0;
        case 0x07: return static_cast<uint8_t>((v & 3) * 17);
        case 0x09: return v & 0xF7;
        case 0x0A: return v & 0xFB;
        case 0x0B: return v & 0xB1;
        case 0x10: return static_cast<uint8_t>((v & 0x1F) << 2);
        case 0x11: return v & 7;
        case 0x2F: return v & 3;
        case 0x4C: return v & 0x0F;
        case 0x68: return v & 0xFD;
        case 0x6A: return v & 0x3F;
        case 0x6E:
        case 0x6F: return v & 0xBF;
        case 0x70: return v & 0x3F;
        case 0x71: return v & 1;
        case 0x85: return v & 0x8F;
        case 0x89: return v & 0x8F;
        case 0x8F: return v & 3;
        case 0xA0: return static_cast<uint8_t>((((v >> 3) << 2) & 0x1F) | (v & 1));
        case 0xA2: return static_cast<uint8_t>((v & 0xDF) | 0x02);
        case 0xA8: return v & 1;
        case 0xC0: return v & 0xE9;
        case 0xD8: return v & 1;
        case 0xF8: return v & 0x7F;
        default:
            if (reg >= 0x35 && reg <= 0x3F) return 0;
            return v;
    }
}
