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
