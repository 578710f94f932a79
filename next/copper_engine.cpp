#include "next/copper_engine.h"

#include "next/next_regs.h"

namespace {

// A short restored program takes no bytes beyond its end.
void put(Copper& c, uint16_t at, uint8_t v) {
    if (at < c.ram.size()) c.ram[at] = v;
}

uint16_t next_addr(uint16_t a) { return static_cast<uint16_t>((a + 1) & kCopperAddrMask); }

}  // namespace

void copper_write_data8(Copper& c, uint8_t v) {
    const uint16_t at = c.write_addr & kCopperAddrMask;
    put(c, at, v);
    c.write_addr = next_addr(at);
}

void copper_write_addr_lo(Copper& c, uint8_t v) { c.write_addr = static_cast<uint16_t>((c.write_addr & 0x700) | v); }

void copper_write_control(Copper& c, uint8_t v) {
    c.write_addr = static_cast<uint16_t>((c.write_addr & 0xFF) | (v & 7) << 8);
    c.mode = v >> 6;
    // The stop is taken at once: the machine does not run a stopped copper, and a later run-from-0 must then be
    // seen as a change even when it was the mode before the stop.
    if (c.mode == 0) c.prev_mode = 0;
}

void copper_write_data16(Copper& c, uint8_t v) {
    const uint16_t at = c.write_addr & kCopperAddrMask;
    if (at & 1) {
        put(c, at - 1, c.data_stored);
        put(c, at, v);
    } else {
        c.data_stored = v;
    }
    c.write_addr = next_addr(at);
}

uint8_t copper_read_addr_lo(const Copper& c) { return static_cast<uint8_t>(c.write_addr & 0xFF); }

uint8_t copper_read_control(const Copper& c) {
    return static_cast<uint8_t>((c.mode & 3) << 6 | (c.write_addr >> 8 & 7));
}

void copper_frame_start(Copper& c) {
    if (c.mode == 3) {
        c.exec_addr = 0;
        c.dout_pending = false;
    }
}

CopperQuiet copper_quiet_until(const Copper& c, const CopperQuietBeam& beam, CopperLookahead& k) {
    const uint32_t lines = beam.lines;
    if (c.mode != c.prev_mode || c.dout_pending) return {beam.vc, false};
    if (k.valid && k.exec_addr == c.exec_addr && k.mode == c.mode && k.top == beam.top && k.lines == lines &&
        k.hc_max == beam.hc_max && beam.vc < k.first_vc)
        return {k.end_vc, k.late};
    uint16_t at = c.exec_addr;
    uint32_t passed = beam.vc;  // the beam line of the last block run late
    uint32_t first_vc = 0;      // the first WAIT's beam line, once it lies ahead
    bool late = false;
    const auto answer = [&](uint32_t end_vc) {
        if (first_vc != 0) k = {true, c.exec_addr, c.mode, beam.top, lines, beam.hc_max, first_vc, end_vc, late};
        return CopperQuiet{end_vc, late};
    };
    for (unsigned block = 0; block < kCopperQuietBlocks; ++block) {
        const uint16_t ins = copper_instruction(c, at);
        if (!copper_is_wait(ins)) return answer(passed);  // only possible before the first block: the copper is busy
        const CopperWaitAt wait = copper_wait(ins);
        if (wait.line >= lines) return answer(lines);  // never met: nothing more this frame
        const uint32_t vc = (wait.line + lines - beam.top) % lines;
        if (vc < passed) return answer(lines);    // met only in the next frame
        if (vc == passed) return answer(passed);  // a second WAIT on one line: that line runs step by step
        if (block == 0) first_vc = vc;
        // The MOVEs after the WAIT, all done well inside its line.
        uint32_t moves = 0;
        for (at = (at + 1) & kCopperExecMask; moves <= kCopperQuietMoves; at = (at + 1) & kCopperExecMask) {
            const uint16_t move = copper_instruction(c, at);
            if (copper_is_wait(move)) break;
            const uint8_t reg = copper_move_register(move);
            if (reg != 0 && !picture_only_register(reg)) return answer(vc);
            ++moves;
        }
        if (moves > kCopperQuietMoves || wait.hpos + moves + 16 > beam.hc_max) return answer(vc);
        if (moves > 0) late = true;
        passed = vc;
    }
    return answer(passed + 1);
}

void copper_on_nextreg(Copper& c, CopperLookahead& cache, uint8_t reg, uint8_t value) {
    switch (reg) {
        case 0x60:
            copper_write_data8(c, value);
            cache.valid = false;
            break;
        case 0x61: copper_write_addr_lo(c, value); break;
        case 0x62: copper_write_control(c, value); break;
        case 0x63:
            copper_write_data16(c, value);
            cache.valid = false;
            break;
        default: break;
    }
}
