// The Next's copper: the program upload and mode control of NextRegs 0x60-0x63, and the run that waits for beam
// positions and writes NextRegs at them. Works on the Copper record of the bus; the caller owns the cycle budget,
// the display line of a beam line, the frame T-state the writes see, and the register write itself.
#pragma once

#include <cstdint>

#include "next/next_bus.h"

inline constexpr uint16_t kCopperRamSize = 2048;
inline constexpr uint16_t kCopperAddrMask = 0x7FF;  // byte address of the upload
inline constexpr uint16_t kCopperExecMask = 0x3FF;  // instruction index of the run

// NextReg side effects, after the register file has stored the value.
void copper_write_data8(Copper& c, uint8_t v);    // 0x60: one program byte
void copper_write_addr_lo(Copper& c, uint8_t v);  // 0x61
void copper_write_control(Copper& c, uint8_t v);  // 0x62: address bits 10-8, mode bits 7-6
void copper_write_data16(Copper& c, uint8_t v);   // 0x63: the first byte of a pair waits for the second
uint8_t copper_read_addr_lo(const Copper& c);     // 0x61 read-back
uint8_t copper_read_control(const Copper& c);     // 0x62 read-back

// Frame start: restart-each-frame goes back to the first instruction.
void copper_frame_start(Copper& c);

// Restored addresses are masked here, and a short restored program reads as NOPs, so no index leaves `ram`.
inline uint16_t copper_instruction(const Copper& c, uint16_t index) {
    const size_t at = size_t{static_cast<uint16_t>(index & kCopperExecMask)} * 2;
    if (at + 1 >= c.ram.size()) return 0;
    return static_cast<uint16_t>(c.ram[at] << 8 | c.ram[at + 1]);
}

// WAIT (first byte bit 7): line in bit 0 of the first byte and the second byte, horizontal position in bits 6-1
// times 8; met on that copper line from 12 pixel clocks past the position.
inline bool copper_is_wait(uint16_t ins) { return ins & 0x8000; }
struct CopperWaitAt {
    uint16_t line = 0;  // the copper line
    uint32_t hpos = 0;  // the first horizontal position (pixel clocks) at which it is met
};
inline CopperWaitAt copper_wait(uint16_t ins) {
    return {static_cast<uint16_t>(ins & 0x1FF), uint32_t{(ins >> 9) & 0x3Fu} * 8 + 12};
}
inline bool copper_wait_met(uint16_t ins, uint16_t line, uint16_t hpos) {
    const CopperWaitAt w = copper_wait(ins);
    return line == w.line && hpos >= w.hpos;
}
// MOVE (first byte bit 7 clear): the register in bits 6-0 of the first byte, the value in the second.
inline uint8_t copper_move_register(uint16_t ins) { return static_cast<uint8_t>(ins >> 8 & 0x7F); }

// Where the copper stands in beam time, which places its MOVEs in the picture: its cycles (four a pixel clock)
// counted from where it met its last WAIT, so a MOVE lands at the same place however the beam's time was handed
// over. Not saved; a frame counts from its start.
struct CopperClock {
    uint32_t line_start = 0;  // beam position (pixel clocks from the frame's start) of the line being run
    uint32_t anchor = 0;      // beam position of the last WAIT met
    uint32_t cycles = 0;      // cycles used since
    uint32_t move_at = 0;     // where the MOVE being written was made
    uint32_t now() const { return anchor + cycles / 4; }
};

// Runs copper line `line` up to horizontal position `hpos` (pixel clocks) while `budget` (28 MHz cycles, shared by
// every line of one hand-over) lasts and no WAIT holds it. A WAIT met, a NOP and an idle stopped cycle cost one
// cycle, a MOVE two; an unmet WAIT costs nothing. Each MOVE to a register other than 0 calls move(reg, value) in
// its first cycle, with `clock`, when given, telling where; the caller's write handles read-only registers, the
// picture catch-up and the debug event.
template <class Move>
void copper_run(Copper& c, uint32_t& budget, uint16_t line, uint16_t hpos, Move&& move, CopperClock* clock = nullptr) {
    CopperClock unused;
    CopperClock& k = clock ? *clock : unused;
    for (;;) {
        // A mode change is seen before the WAIT test, so a program parked at an unmet WAIT still restarts.
        const bool changed = c.mode != c.prev_mode;
        if (!changed && c.mode != 0 && !c.dout_pending) {
            const uint16_t ins = copper_instruction(c, c.exec_addr);
            if (copper_is_wait(ins) && !copper_wait_met(ins, line, hpos)) return;
        }
        if (budget == 0) return;
        --budget;
        const uint32_t at = k.now();
        ++k.cycles;
        if (changed) {
            c.prev_mode = c.mode;
            if (c.mode == 1 || c.mode == 3) {
                c.exec_addr = 0;
                c.dout_pending = false;
            }
        }
        if (c.mode == 0) continue;
        if (c.dout_pending) {
            c.dout_pending = false;
            continue;
        }
        const uint16_t ins = copper_instruction(c, c.exec_addr);
        if (copper_is_wait(ins)) {
            if (!copper_wait_met(ins, line, hpos)) continue;
            c.exec_addr = (c.exec_addr + 1) & kCopperExecMask;
            // Met when the beam reached its position, or on arrival when the copper came later.
            const uint32_t due = k.line_start + copper_wait(ins).hpos;
            if (due > at) k = {k.line_start, due, 1, k.move_at};
            continue;
        }
        c.exec_addr = (c.exec_addr + 1) & kCopperExecMask;
        const uint8_t reg = copper_move_register(ins);
        if (reg == 0) continue;
        c.dout_pending = true;
        k.move_at = at;
        move(reg, static_cast<uint8_t>(ins));
    }
}

// The beam as one CPU instruction left it, and the line the copper last ran on (0xFFFF: none yet).
struct CopperBeam {
    uint16_t vc = 0;
    uint16_t hc = 0;
    uint16_t vc_max = 0;
    uint16_t hc_max = 0;
    uint16_t last_vc = 0xFFFF;
};

// One instruction's hand-over of `ticks` 28 MHz cycles: the lines crossed since the last run are run to their
// ends, then the current line to hc. Before each run set_frame_ts(ts) gives the frame T-state the run's writes
// see; display_line(v) gives the copper line of beam line v; `clock`, when given, follows the copper's place.
// Restoring the frame T-state and recording vc as the last line are the caller's.
template <class DisplayLine, class SetFrameTs, class Move>
void copper_hand_over(Copper& c, uint32_t ticks, const CopperBeam& b, DisplayLine&& display_line,
                      SetFrameTs&& set_frame_ts, Move&& move, CopperClock* clock = nullptr) {
    uint32_t budget = ticks;
    const uint32_t per = (uint32_t{b.hc_max} + 1) / 2;
    const auto run_line = [&](uint16_t v, uint16_t hpos) {
        if (clock) clock->line_start = v * (uint32_t{b.hc_max} + 1);
        copper_run(c, budget, display_line(v), hpos, move, clock);
    };
    auto to_line_end = [&](uint16_t v) {
        set_frame_ts(per * v + per - 1);
        run_line(v, b.hc_max);
    };
    if (b.last_vc != 0xFFFF) {
        if (b.last_vc < b.vc) {
            for (uint16_t j = b.last_vc; j < b.vc; ++j) to_line_end(j);
        } else if (b.vc < b.last_vc && b.last_vc <= b.vc_max) {
            for (uint32_t j = b.last_vc; j <= b.vc_max; ++j) to_line_end(static_cast<uint16_t>(j));
            if (clock) *clock = {};  // the new frame counts from its start
        }
    }
    set_frame_ts(per * b.vc + b.hc / 2);
    run_line(b.vc, b.hc);
}

// How far a quiet stretch may run with the copper on. A copper parked at a WAIT for a later line does nothing
// before that line begins. Past it, a short run of MOVEs to registers that only change the picture can wait until
// something looks: the picture catch-up and the end of the stretch run the copper over the lines passed, and the
// MOVEs land on the same lines. The copper's time in a line only shows through a port, which ends the stretch
// first.
inline constexpr unsigned kCopperQuietBlocks = 64;  // WAITs with their MOVEs looked at ahead
inline constexpr uint32_t kCopperQuietMoves = 8;    // MOVEs after one WAIT that may run late

// The beam as the look ahead sees it: its line, the frame's lines, the line's last clock, and display line 0's
// beam line.
struct CopperQuietBeam {
    uint32_t vc = 0, lines = 0, hc_max = 0, top = 0;
};
// The last look ahead and what it depends on; dropped when the copper's program is written or replaced.
struct CopperLookahead {
    bool valid = false;
    uint16_t exec_addr = 0;
    uint8_t mode = 0;
    uint32_t top = 0, lines = 0, hc_max = 0;
    uint32_t first_vc = 0;
    uint32_t end_vc = 0;
    bool late = false;
};
struct CopperQuiet {
    uint32_t end_vc = 0;  // the beam line whose start the stretch must not pass: lines for none, vc for no stretch
    bool late = false;    // MOVEs of the lines passed run at the stretch's end
};
// A program that ends the stretch often (a port a few steps) would look ahead each time: the cached answer holds
// while the program, the copper's place and the timing stay, and the beam has not reached the first WAIT's line.
CopperQuiet copper_quiet_until(const Copper& c, const CopperQuietBeam& beam, CopperLookahead& cache);
// NextRegs 0x60-0x63: the program's upload a byte or a word at a time, its address and the control. A new
// program drops the look ahead.
void copper_on_nextreg(Copper& c, CopperLookahead& cache, uint8_t reg, uint8_t value);
