// A poll loop's passes (machines/poll_loop.h) replayed without the core: once a recorded pass has come back to
// where it began with nothing changed, the passes that fit before the hardware's next event only move the clock.
// Owns nothing; the chassis passes its loop record, its CPU and its hardware after each step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "machines/poll_loop.h"
#include "machines/spectrum_hardware.h"
#include "z80/cpu.h"

// After a step outside a recording (step_pc: where it first fetched): the next step begins a recorded pass when
// the loop has repeated itself and the hardware lets its steps be replayed.
template <SpectrumHardware Hw>
[[gnu::always_inline]] inline void follow_step(PollLoop& loop, Cpu& cpu, Hw& hw, uint32_t step_pc, uint64_t effects) {
    if (!loop.follow(step_pc, effects) || !hw.steps_can_be_replayed()) return;
    cpu.pull_state();
    loop.begin_recording(cpu.inner, effects);
    hw.poll_pass_started(cpu.frame_ts);
}

// The same for hardware without per-step work, over the folded pass: the hardware sees the same waits and the
// same place of each pass's last step.
template <SpectrumHardware Hw>
uint32_t run_folded_passes(PollLoop& loop, Cpu& cpu, Hw& hw, uint32_t horizon) {
    loop.fold_cycles();
    const PollLoop::Folded* const first = loop.folded.data();
    const PollLoop::Folded* const end = first + loop.folded.size();
    const PollLoop::Folded* const mark = first + loop.last_step_mark;
    const uint32_t tail = loop.folded_tail;
    // A pass without waits, and where its last step begins in it.
    uint32_t plain = tail, mark_offset = 0;
    for (const PollLoop::Folded* e = first; e != end; ++e) {
        plain += e->lead;
        if (e == mark) mark_offset = plain;
        if (e->kind != PollLoop::kPlain) plain += e->length;
    }
    // With no cycle that can wait or act, every pass takes as long as the recorded one.
    const bool fixed = hw.replay_waits_fixed();
    uint32_t ts = cpu.frame_ts;
    uint32_t passes = 0;
    for (;;) {
        // Passes that end before the next T-state where a cycle may wait are counted at once.
        if (const uint32_t free = fixed ? horizon : hw.waits_free_until(ts); plain > 0 && free > ts && horizon > ts) {
            const uint32_t run = std::min((free - ts) / plain, (horizon - ts - 1) / plain);
            if (run > 0) {
                // Counted past the event, the clock would skip what the event does, or wrap and never reach it.
                if (uint64_t{ts} + uint64_t{run} * plain >= horizon) [[unlikely]]
                    fatal("poll-loop replay: {} passes of {} T-states from T-state {} run past the event at {}", run,
                          plain, ts, horizon);
                ts += run * plain;
                hw.replayed_step(ts - plain + mark_offset, plain - mark_offset);
                passes += run;
                continue;
            }
        }
        if (fixed) break;  // one pass more would reach the horizon
        uint32_t t = ts, begin = ts;
        for (const PollLoop::Folded* e = first; e != end; ++e) {
            t += e->lead;
            if (e == mark) begin = t;
            if (e->kind != PollLoop::kPlain) t += hw.wait(e->addr, e->kind, t) + e->length;
        }
        t += tail;
        if (t >= horizon) break;  // that pass would reach the interrupt or the frame's end: run it for real
        hw.replayed_step(begin, t - begin);
        ts = t;
        ++passes;
    }
    cpu.frame_ts = ts;
    return passes;
}

// The passes that end before `horizon`, one by one, each cycle's wait asked at its own time, each step handed to
// hardware with per-step work; hardware without it takes the folded pass.
template <SpectrumHardware Hw>
uint32_t run_replayed_passes(PollLoop& loop, Cpu& cpu, Hw& hw, uint32_t horizon) {
    if constexpr (!Hw::kStepWork) return run_folded_passes(loop, cpu, hw, horizon);
    const size_t steps = loop.step_ends.size();
    uint32_t passes = 0;
    for (;;) {
        uint32_t ts = cpu.frame_ts;
        size_t cycle = 0;
        for (size_t s = 0; s < steps; ++s) {
            const uint32_t begin = ts;
            for (; cycle < loop.step_cycle_ends[s]; ++cycle) {
                const PollLoop::Cycle& c = loop.cycles[cycle];
                ts += (c.kind == PollLoop::kPlain ? 0 : hw.wait(c.addr, c.kind, ts)) + c.length;
            }
            loop.replayed[s] = ts - begin;
        }
        if (ts >= horizon) break;  // that pass would reach the interrupt or the frame's end: run it for real
        uint32_t begin = cpu.frame_ts;
        for (size_t s = 0; s < steps; ++s) {
            hw.replayed_step(begin, loop.replayed[s]);
            begin += loop.replayed[s];
        }
        cpu.frame_ts = ts;
        ++passes;
    }
    return passes;
}

// After a step of a pass being recorded (step_pc: where it first fetched; step_start: the frame clock it began
// at): at the pass's end, checks it and replays the passes that follow it up to the next event.
template <SpectrumHardware Hw>
void follow_recording(PollLoop& loop, Cpu& cpu, Hw& hw, uint32_t step_pc, uint32_t step_start, uint64_t effects) {
    if (!loop.end_recorded_step(step_pc, step_start) || effects != loop.effects_before) {
        loop.restart();
        return;
    }
    if (!loop.pass_recorded()) return;
    cpu.pull_state();
    Z80 after = cpu.inner;
    const uint8_t refreshes = static_cast<uint8_t>(after.r - loop.before.r);
    after.r = loop.before.r;
    loop.restart();
    // Only a pass that came back to where it began, with nothing changed, repeats itself exactly.
    // A raised interrupt line must reach the core at the next step.
    if (!(after == loop.before) || cpu.int_active || !hw.steps_can_be_replayed()) return;
    if (!hw.replay_begin(cpu.frame_ts)) return;
    loop.take_cycles(cpu.frame_ts, [](uint16_t a, uint8_t kind) { return Hw::may_wait(a, kind); });
    const uint32_t horizon = hw.next_event();
    loop.replayed.resize(loop.step_ends.size());
    const uint32_t passes = run_replayed_passes(loop, cpu, hw, horizon);
    hw.replay_end(passes);
    if (passes > 0) {
        Z80& state = cpu.state_mut();
        state.r = static_cast<uint8_t>(state.r + passes * refreshes);
    }
}
