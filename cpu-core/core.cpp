// Steps, interrupt and NMI acceptance, and the conversion between the core's register file and the record.
#include "core.h"

namespace cpucore {

namespace {

// Runs the CPU one step at a time. execute_next stores the bus, time base and interrupt line in
// the core, then accepts an interrupt, idles in HALT, or fetches an opcode for execute. Step
// lengths are c.t minus c.t0, so both must be set before a bus cycle runs. nmi is a separate entry
// that bypasses execute and keeps the flag tracking itself. The record functions copy register
// state only, leaving bus and timing out.
[[gnu::noinline, gnu::cold]] uint32_t accept_interrupt(Core& c) {
    c.iff1 = c.iff2 = false;
    ++c.r;
    if (c.halt) {
        c.halt = false;
        // While halted pc stays put, so it is stepped here to make the pushed return address the
        // following instruction.
        ++c.pc;
    }
    c.t += wait(c, c.pc, BusCycle::InterruptAck) + 6;
    const uint8_t data = c.bus->bus_int_data ? c.bus->bus_int_data(c.bus->user) : 0xFF;
    switch (c.im) {
        case 0: return execute(c, data);
        case 1: return execute(c, 0xFF);
        default:
            internal(c, ir_addr(c), 1);
            push_word(c, c.pc);
            // With I = 0x80 and data 0xFF the vector is 0x80FF, and the jump reads its target from
            // 0x80FF and 0x8100. The old pc must be pushed before this overwrites it.
            c.pc = static_cast<uint16_t>(c.i << 8 | data);
            return execute(c, 0xC3);  // JP nn through the vector
    }
}

// The halted CPU's idle cycle: no fetch, and the flag tracking does not move.
[[gnu::noinline]] uint32_t halt_idle(Core& c) {
    ++c.r;
    c.t += wait(c, c.pc, BusCycle::OpcodeFetch) + 4;
    return c.t - c.t0;
}

}  // namespace

uint32_t execute_next(Core& c, const CpuBus* bus, uint32_t ts_base, uint8_t irq) {
    c.bus = bus;
    c.t = c.t0 = ts_base;
    c.irq = irq;
    // An interrupt waits out the instruction after EI, and never splits an index prefix from its
    // opcode.
    if (irq && c.iff1 && !c.last_ei && c.px == kPxNone) return accept_interrupt(c);
    if (c.halt) return halt_idle(c);
    ++c.r;
    const uint8_t op = fetch_cycle(c, c.pc++);
    return execute(c, op);
}

uint32_t nmi(Core& c, const CpuBus* bus, uint32_t ts_base, bool* accepted) {
    if (c.last_ei || c.px != kPxNone) {
        if (accepted) *accepted = false;
        return 0;
    }
    c.bus = bus;
    c.t = c.t0 = ts_base;
    c.irq = 0;
    ++c.r;
    c.last_ei = false;
    // iff2 is left alone so that RETN can restore iff1 from it.
    c.iff1 = false;
    uint16_t ret = c.pc;
    if (c.halt) {
        c.halt = false;
        ++ret;
    }
    c.t += wait(c, ret, BusCycle::OpcodeFetch) + 4;
    internal(c, ir_addr(c), 1);
    const bool stackless = bus->bus_nmi_stackless && bus->bus_nmi_stackless(bus->user);
    if (stackless) {
        if (bus->bus_nmi_store_return) bus->bus_nmi_store_return(bus->user, ret);
        const uint16_t sp = SP(c);
        // No memory is written here, but SP and timing move just as a real push would.
        internal(c, static_cast<uint16_t>(sp - 1), 3);
        internal(c, static_cast<uint16_t>(sp - 2), 3);
        wr16(c, kSP, static_cast<uint16_t>(sp - 2));
    } else {
        push_word(c, ret);
    }
    c.last_flags_modified = c.flags_modified;
    c.flags_modified = false;
    c.pc = 0x0066;
    if (accepted) *accepted = true;
    return c.t - ts_base;
}

Z80 to_record(const Core& c) {
    Z80 s;
    s.af = AF(c);
    s.afAlt = c.af_alt;
    s.regs = {BC(c), DE(c), HL(c)};
    s.regsAlt = {c.bc_alt, c.de_alt, c.hl_alt};
    s.index = {rd16(c, kIX), rd16(c, kIY)};
    s.pc = c.pc;
    s.sp = SP(c);
    s.memptr = c.memptr;
    s.lastEi = c.last_ei;
    s.ir = static_cast<uint16_t>(c.i << 8 | c.r_stored);
    s.im = c.im;
    s.iff1 = c.iff1;
    s.iff2 = c.iff2;
    s.halt = c.halt;
    s.prefix = c.px == kPxIX ? 0xDD : c.px == kPxIY ? 0xFD : kNoPrefix;
    s.r = c.r;
    s.flavour = {c.flags_modified, c.last_flags_modified};
    s.z80n = c.z80n;
    return s;
}

void from_record(Core& c, const Z80& s) {
    set_af(c, s.af);
    c.af_alt = s.afAlt;
    wr16(c, kBC, s.regs.bc);
    wr16(c, kDE, s.regs.de);
    wr16(c, kHL, s.regs.hl);
    c.bc_alt = s.regsAlt.bc;
    c.de_alt = s.regsAlt.de;
    c.hl_alt = s.regsAlt.hl;
    wr16(c, kIX, s.index.ix);
    wr16(c, kIY, s.index.iy);
    c.pc = s.pc;
    wr16(c, kSP, s.sp);
    c.memptr = s.memptr;
    c.last_ei = s.lastEi;
    c.i = s.ir >> 8;
    c.r_stored = s.ir & 0xFF;
    // Modes above 2 are clamped, matching the default branch of accept_interrupt.
    c.im = s.im <= 2 ? s.im : 2;
    c.iff1 = s.iff1;
    c.iff2 = s.iff2;
    c.halt = s.halt;
    c.px = s.prefix == 0xDD ? kPxIX : s.prefix == 0xFD ? kPxIY : kPxNone;
    c.r = s.r;
    c.flags_modified = s.flavour.flagsModified;
    c.last_flags_modified = s.flavour.lastFlagsModified;
    c.z80n = s.z80n;
}

}  // namespace cpucore
