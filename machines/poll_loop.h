// A program waiting for something (a key, the next frame) spins in a short loop that only reads memory. Once a
// pass of such a loop has been seen to leave the CPU exactly as it found it (R apart) and to change nothing, the
// following passes can only repeat it, so their time is worked out from the recorded bus cycles without running
// the core. Owns the loop's record; the machine counts side effects, records a pass and replays it.
#pragma once

#include <cstdint>
#include <vector>

#include "z80_record.h"

struct PollLoop {
    static constexpr uint32_t kNoPc = 0x10000;
    static constexpr uint32_t kMaxSteps = 64;
    static constexpr size_t kMaxCycles = 1024;
    static constexpr uint32_t kStablePasses = 2;  // passes alike before one is recorded

    enum class Phase : uint8_t { Watching, Counting, Recording };

    struct Wait {
        uint16_t addr;
        uint8_t kind;
        uint32_t ts;
        uint32_t result;
    };
    struct Cycle {
        uint16_t addr;
        uint8_t kind;     // kPlain: cycles that never wait, run together
        uint32_t length;  // the cycle's own T-states, the wait excluded
    };
    static constexpr uint8_t kPlain = 0xFF;

    Phase phase = Phase::Watching;
    uint32_t anchor = kNoPc;  // the PC a pass starts at
    uint32_t steps = 0;       // steps since the last one at the anchor
    uint32_t period = 0;      // steps of the last pass
    uint32_t stable = 0;      // passes in a row of that length and without side effects
    uint64_t effects_at_anchor = 0;
    uint32_t countdown = 0;  // steps until the next pass begins

    // The pass being recorded, then replayed.
    Z80 before{};
    uint64_t effects_before = 0;
    std::vector<Wait> waits;
    std::vector<uint32_t> step_ends;   // the end of each step's cycles in `cycles`
    std::vector<uint32_t> step_start;  // frame T-state at which each recorded step began
    std::vector<Cycle> cycles;
    std::vector<uint32_t> step_cycle_ends;  // the end of each step's entries in `cycles`
    std::vector<uint32_t> replayed;         // T-states of each step of the pass being replayed

    // The pass folded for hardware without per-step work: each cycle that can wait with the plain time before
    // it, a mark (kind kPlain, no length) where the last step begins, and the plain time after the last one.
    struct Folded {
        uint16_t addr;
        uint8_t kind;
        uint32_t lead;    // plain T-states since the previous entry
        uint32_t length;  // the cycle's own T-states, the wait excluded
    };
    std::vector<Folded> folded;
    size_t last_step_mark = 0;  // the entry that marks where the last step begins
    uint32_t folded_tail = 0;

    void restart() {
        phase = Phase::Watching;
        anchor = kNoPc;
        steps = 0;
        stable = 0;
    }

    // After a step outside a recording, that began at `pc` (kNoPc: it fetched nothing, as an interrupt's or a
    // halted CPU's). True when the next step begins a pass worth recording.
    [[gnu::always_inline]] bool follow(uint32_t pc, uint64_t effects) {
        if (pc == kNoPc) {
            restart();
            return false;
        }
        if (phase == Phase::Counting) {
            if (--countdown > 0) return false;
            if (effects != effects_at_anchor) {
                restart();
                return false;
            }
            return true;
        }
        if (pc == anchor) {
            stable = steps == period && effects == effects_at_anchor ? stable + 1 : 0;
            period = steps;
            steps = 1;
            effects_at_anchor = effects;
            if (stable >= kStablePasses) {
                phase = Phase::Counting;
                countdown = period - 1;
                if (countdown == 0) return true;
            }
            return false;
        }
        if (++steps > kMaxSteps) {
            anchor = pc;
            steps = 1;
            stable = 0;
            effects_at_anchor = effects;
        }
        return false;
    }

    void begin_recording(const Z80& cpu, uint64_t effects) {
        phase = Phase::Recording;
        before = cpu;
        effects_before = effects;
        waits.clear();
        step_ends.clear();
        step_start.clear();
    }

    // A recorded step ended at frame T-state `end`; false when the recording failed.
    bool end_recorded_step(uint32_t pc, uint32_t start) {
        if (pc == kNoPc || waits.size() > kMaxCycles) return false;
        step_ends.push_back(static_cast<uint32_t>(waits.size()));
        step_start.push_back(start);
        return true;
    }
    bool pass_recorded() const { return step_ends.size() == period; }

    // The pass as cycles with their own lengths (each wait call's T-state tells where the previous cycle ended),
    // those that can never wait (may_wait false) folded together within each step.
    template <class MayWait>
    void take_cycles(uint32_t end, MayWait&& may_wait) {
        cycles.clear();
        step_cycle_ends.clear();
        size_t step = 0;
        for (size_t i = 0; i < waits.size(); ++i) {
            while (step < step_ends.size() && step_ends[step] <= i) ++step;
            const bool first_of_step = i == (step == 0 ? 0 : step_ends[step - 1]);
            const bool last_of_step = i + 1 == step_ends[step];
            const uint32_t next =
                last_of_step ? (step + 1 < step_start.size() ? step_start[step + 1] : end) : waits[i + 1].ts;
            const uint32_t length = next - waits[i].ts - waits[i].result;
            if (may_wait(waits[i].addr, waits[i].kind)) {
                cycles.push_back({waits[i].addr, waits[i].kind, length});
            } else if (!first_of_step && cycles.back().kind == kPlain) {
                cycles.back().length += length;
            } else {
                cycles.push_back({0, kPlain, length});
            }
            if (last_of_step) step_cycle_ends.push_back(static_cast<uint32_t>(cycles.size()));
        }
    }

    // `folded` from `cycles`, in the same order, so a replayed pass asks the same waits at the same T-states.
    void fold_cycles() {
        folded.clear();
        uint32_t plain = 0;
        size_t cycle = 0;
        for (size_t step = 0; step < step_cycle_ends.size(); ++step) {
            if (step + 1 == step_cycle_ends.size()) {
                last_step_mark = folded.size();
                folded.push_back({0, kPlain, plain, 0});
                plain = 0;
            }
            for (; cycle < step_cycle_ends[step]; ++cycle) {
                const Cycle& c = cycles[cycle];
                if (c.kind == kPlain) {
                    plain += c.length;
                } else {
                    folded.push_back({c.addr, c.kind, plain, c.length});
                    plain = 0;
                }
            }
        }
        folded_tail = plain;
    }
};
