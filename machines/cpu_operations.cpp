#include "machines/cpu_operations.h"

RegisterSnapshot register_snapshot(const Cpu& cpu) {
    const Z80 s = cpu.fresh_state();
    return RegisterSnapshot{s.af,
                            s.regs.bc,
                            s.regs.de,
                            s.regs.hl,
                            s.index.ix,
                            s.index.iy,
                            s.sp,
                            s.pc,
                            s.afAlt,
                            s.regsAlt.bc,
                            s.regsAlt.de,
                            s.regsAlt.hl,
                            static_cast<uint8_t>(s.ir >> 8),
                            static_cast<uint8_t>((s.ir & 0x80) | (s.r & 0x7F)),
                            s.im,
                            static_cast<uint8_t>((s.iff1 ? 1 : 0) | (s.iff2 ? 2 : 0))};
}

uint16_t read_cpu_register(const Z80& s, uint8_t id) {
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

bool read_cpu_flag(const Z80& s, uint8_t id) {
    static constexpr uint8_t kBits[8] = {7, 6, 4, 2, 1, 0, 0, 0};
    return s.af >> kBits[id & 7] & 1;
}

void set_cpu_register(Cpu& cpu, uint8_t index, uint16_t value) {
    if (index > 14 || (index == 14 && (value & 0xFF) > 2)) return;
    Z80& s = cpu.state_mut();
    uint16_t* const words[] = {&s.pc,       &s.sp,       &s.af,    &s.regs.bc,    &s.regs.de,    &s.regs.hl,
                               &s.index.ix, &s.index.iy, &s.afAlt, &s.regsAlt.bc, &s.regsAlt.de, &s.regsAlt.hl};
    if (index < 12) {
        *words[index] = value;
    } else if (index == 12) {
        s.ir = static_cast<uint16_t>((value & 0xFF) << 8 | (s.ir & 0xFF));
    } else if (index == 13) {
        s.ir = static_cast<uint16_t>((s.ir & 0xFF00) | (value & 0xFF));
        s.r = value & 0xFF;
    } else {
        s.im = static_cast<uint8_t>(value & 0xFF);
    }
}

void reset_cpu(Cpu& cpu) {
    Z80& s = cpu.state_mut();
    const bool z80n = s.z80n;
    s = Z80{};
    s.z80n = z80n;
    cpu.frame_ts = 0;
}
