// Operations on the CPU that every model shares, the Next's too: the debugger's register access, the reset
// values, the registers a snapshot sets, a whole-instruction debugger step, and disassembly through a model's
// memory map.
// Owns nothing; the machine passes its Cpu, its CpuBus and its side-effect-free memory read.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/result.h"
#include "debugger/disassembler.h"
#include "machines/machine.h"
#include "z80/cpu.h"

// A fresh read of the core, without changing the Cpu's sync flags.
RegisterSnapshot register_snapshot(const Cpu& cpu);
// Index 0 PC, 1 SP, 2 AF, 3-5 BC DE HL, 6-7 IX IY, 8 AF', 9-11 BC' DE' HL', 12 I, 13 R, 14 IM (low byte 0-2);
// other indexes are ignored.
void set_cpu_register(Cpu& cpu, uint8_t index, uint16_t value);
// The debugger's register ids: 0 A, 1 F, 2 B, 3 C, 4 D, 5 E, 6 H, 7 L, 8 AF, 9 BC, 10 DE, 11 HL, 12 IX, 13 IY,
// 14 SP, 15 PC, 16 I, 17 R, 18 AF', 19 BC', 20 DE', 21 HL'; others read 0.
uint16_t read_cpu_register(const Z80& s, uint8_t id);
// 0 S, 1 Z, 2 H, 3 P/V, 4 N, 5 C; 6 and 7 read C too.
bool read_cpu_flag(const Z80& s, uint8_t id);
// Power-on registers and frame clock 0; the Z80N switch and the interrupt line stay.
void reset_cpu(Cpu& cpu);

// The registers of a Snapshot48K or Snapshot128K (the two records name them alike).
template <class Snapshot>
void apply_snapshot_registers(Cpu& cpu, const Snapshot& snap) {
    Z80& s = cpu.state_mut();
    s.af = snap.af, s.regs = {snap.bc, snap.de, snap.hl};
    s.afAlt = snap.af_alt, s.regsAlt = {snap.bc_alt, snap.de_alt, snap.hl_alt};
    s.index = {snap.ix, snap.iy};
    s.sp = snap.sp, s.pc = snap.pc;
    s.ir = static_cast<uint16_t>(snap.i << 8 | snap.r);
    s.r = snap.r;
    s.iff1 = snap.iff1, s.iff2 = snap.iff2, s.im = snap.im;
    // Left set, these would skip the snapshot's first byte or hold off its interrupts.
    s.halt = false, s.lastEi = false, s.prefix = kNoPrefix;
}

// A run of DD/FD bytes is one core step per prefix; memory full of them must not hang a debugger step.
inline constexpr int kMaxPrefixSteps = 64;

// One instruction with its prefixes; after_step(t) moves the model's beam and devices after each core step.
template <class AfterStep>
uint32_t step_whole_instruction(Cpu& cpu, const CpuBus& bus, AfterStep&& after_step) {
    uint32_t total = 0;
    for (int i = 0; i < kMaxPrefixSteps; ++i) {
        const uint32_t t = cpu.step(bus);
        total += t;
        after_step(t);
        if (!cpu.prefix_pending()) break;
    }
    return total;
}

// `length` bytes from `address` on, wrapping at the top of the address space, as the debugger reads them.
template <class Peek>
std::vector<uint8_t> read_through(Peek&& peek, uint16_t address, uint16_t length) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = peek(static_cast<uint16_t>(address + i));
    return out;
}

// Remote clients choose the count; it is capped before anything is decoded.
template <class Peek>
Result<std::vector<DisasmLine>> disassemble_through(Peek&& peek, uint16_t address, size_t count, bool z80n = false) {
    if (count > kMaxDisassemblyLines)
        return Error::make("cannot disassemble {} lines; at most {} at a time", count, kMaxDisassemblyLines);
    std::vector<DisasmLine> lines;
    lines.reserve(count);
    uint16_t a = address;
    for (size_t i = 0; i < count; ++i) {
        const std::array<uint8_t, 4> bytes{peek(a), peek(static_cast<uint16_t>(a + 1)),
                                           peek(static_cast<uint16_t>(a + 2)), peek(static_cast<uint16_t>(a + 3))};
        DisasmLine line = disassemble_one(bytes, z80n);
        line.address = a;
        a = static_cast<uint16_t>(a + line.length);
        lines.push_back(std::move(line));
    }
    return lines;
}
