// A repeating LDIR or LDDR run iteration by iteration without the core, up to the step that would reach the
// hardware's next event: each bus cycle's wait asked at its own time, each byte moved through the hardware, the
// registers, R, flags and clock left as the core's steps leave them. Owns nothing; the chassis calls it where it
// would run the next step, and only while no breakpoint or watch could see the steps.
#pragma once

#include <cstdint>

#include "machines/poll_loop.h"
#include "z80/cpu.h"
#include "z80_record.h"

// Hardware opts in when its reads and fetches have no side effects and a step between events needs nothing but
// its place (replayed_step), as for a poll loop's replayed passes.
template <class Hw>
inline constexpr bool kBlockCopies = false;

namespace block_copy {

inline constexpr uint8_t kEd = 0xED, kLdir = 0xB0, kLddr = 0xB8;
// An iteration that repeats takes at least this long: two fetches, a read, a write and seven internal T-states.
inline constexpr uint32_t kRepeatTstates = 21;
// Fewer repeats left than this are stepped: taking the core's state and giving it back costs more.
inline constexpr uint16_t kMinRepeats = 8;
inline constexpr uint8_t kFetch = static_cast<uint8_t>(BusCycle::OpcodeFetch);
inline constexpr uint8_t kMemory = static_cast<uint8_t>(BusCycle::Memory);
inline constexpr uint8_t kInternal = static_cast<uint8_t>(BusCycle::Internal);
// F after an iteration: S, Z and C kept, P/V set while BC is not zero, bits 3 and 5 from bits 3 and 1 of the
// byte plus A.
inline constexpr uint8_t kKeptFlags = 0xC1, kPvFlag = 0x04, kXFlag = 0x08;

inline bool is_repeat(uint8_t op) { return op == kLdir || op == kLddr; }

}  // namespace block_copy

// After a step that began at step_pc and took tstates: whether it was an LDIR or LDDR iteration that repeats, with
// enough repeats left to be worth running in one go. Cheap: its length and memory first, then the core's PC and
// BC, no state pulled.
template <class Hw>
[[gnu::always_inline]] inline bool block_copy_ahead(const Cpu& cpu, Hw& hw, uint32_t step_pc, uint32_t tstates) {
    using namespace block_copy;
    if (tstates < kRepeatTstates || step_pc == PollLoop::kNoPc) return false;
    if (hw.peek(static_cast<uint16_t>(step_pc)) != kEd) return false;
    if (!is_repeat(hw.peek(static_cast<uint16_t>(step_pc + 1)))) return false;
    return cpu.pc() == step_pc && cpu.bc() >= kMinRepeats;
}

// Runs the iterations of the LDIR or LDDR at the PC that end before hw.next_event(); false when none ran (an
// interrupt to take, a prefix pending, devices that need each step, or the next iteration reaching the event).
// effects counts the writes that changed something, as the bus callbacks count them.
template <class Hw>
bool run_block_copy(Cpu& cpu, Hw& hw, uint64_t& effects) {
    using namespace block_copy;
    if (!hw.steps_can_be_replayed()) return false;
    cpu.pull_state();
    Z80 s = cpu.inner;
    // The core would take the interrupt before the next iteration.
    if (s.halt || s.prefix != kNoPrefix || (cpu.int_active && s.iff1)) return false;
    const uint16_t pc = s.pc;
    const uint16_t next_pc = static_cast<uint16_t>(pc + 1);
    const uint8_t op = hw.fetch(next_pc);
    if (hw.fetch(pc) != kEd || !is_repeat(op)) return false;
    const uint16_t dir = op == kLdir ? 1 : 0xFFFF;
    const uint32_t horizon = hw.next_event();
    uint32_t ts = cpu.frame_ts;
    uint32_t last_start = ts;
    uint32_t iterations = 0;
    bool repeated = false;
    uint16_t bc = s.regs.bc, de = s.regs.de, hl = s.regs.hl;
    uint8_t r = s.r;
    const uint8_t a = static_cast<uint8_t>(s.af >> 8);
    uint8_t f = static_cast<uint8_t>(s.af);
    for (;;) {
        const uint16_t left = static_cast<uint16_t>(bc - 1);
        uint32_t t = ts;
        t += hw.wait(pc, kFetch, t) + 4;
        t += hw.wait(next_pc, kFetch, t) + 4;
        t += hw.wait(hl, kMemory, t) + 3;
        t += hw.wait(de, kMemory, t) + 3;
        const uint32_t write_ts = t;
        t += hw.wait(de, kInternal, t) + 2;
        if (left != 0) t += hw.wait(de, kInternal, t) + 5;
        if (t >= horizon) break;  // that step brings the beam up to date: the core runs it
        const uint8_t v = hw.read(hl);
        effects += hw.write(de, v, write_ts);
        const uint8_t n = static_cast<uint8_t>(v + a);
        f = static_cast<uint8_t>((f & kKeptFlags) | (n & kXFlag) | ((n & 0x02) << 4) | (left != 0 ? kPvFlag : 0));
        r = static_cast<uint8_t>(r + 2);  // two opcode fetches
        if constexpr (Hw::kStepWork) hw.replayed_step(ts, t - ts);
        last_start = ts;
        ts = t;
        ++iterations;
        const uint16_t written = de;
        hl = static_cast<uint16_t>(hl + dir);
        de = static_cast<uint16_t>(de + dir);
        bc = left;
        if (left == 0) {
            s.pc = static_cast<uint16_t>(pc + 2);
            break;
        }
        repeated = true;
        // A write onto the LDIR itself: the core fetches the two bytes again for the next iteration.
        if (static_cast<uint16_t>(written - pc) < 2 && (hw.fetch(pc) != kEd || hw.fetch(next_pc) != op)) break;
    }
    if (iterations == 0) return false;
    s.regs = RegPairs{bc, de, hl};
    s.r = r;
    s.af = static_cast<uint16_t>(a << 8 | f);
    if (repeated) s.memptr = next_pc;
    s.lastEi = false;
    // Every iteration writes F, so from the second on the previous instruction has written it too.
    s.flavour.lastFlagsModified = iterations > 1 || s.flavour.flagsModified;
    s.flavour.flagsModified = true;
    cpu.state_mut() = s;
    cpu.frame_ts = ts;
    if constexpr (!Hw::kStepWork) hw.replayed_step(last_start, ts - last_start);
    return true;
}
