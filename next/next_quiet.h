// The Next's quiet stretches: while nothing but the CPU can change anything, a step only moves the CPU's clock,
// and the frame position is worked out from it when something looks. Owns the stretch's bookkeeping and the
// record of a poll loop's pass; the machine decides when a stretch may begin and moves the devices at its end.
#pragma once

#include <algorithm>
#include <cstdint>

#include "next/next_time.h"

class NextQuiet {
public:
    bool active() const { return active_; }
    // In a stretch, the copper's MOVEs of the lines passed are still to run: whatever looks at the picture or
    // changes memory ends the stretch.
    bool copper_late() const { return copper_late_; }
    // A stretch from the CPU's frame clock cpu_ts and the machine's clock `clock` (the devices' time), whose last
    // step began at frame position step_start, that must end before the beam moves `distance` clocks;
    // copper_late: the copper's MOVEs of the lines passed are to run at its end.
    void begin(uint32_t cpu_ts, NextTime clock, uint32_t step_start, uint32_t distance, bool copper_late) {
        active_ = true;
        ++serial_;
        base_cpu_ = cpu_ts;
        base_ = clock;
        extra_ = 0;
        // The frame position must move (distance + 1) / 2.
        until_ = cpu_ts + clock.cpu_tstates_for((distance + 1) / 2);
        step_cpu_ = cpu_ts;
        prev_pos_ = step_start;
        copper_late_ = copper_late;
    }
    // A reset or a restored state: no stretch.
    void drop() {
        active_ = false;
        copper_late_ = false;
    }

    // The time after the quiet steps up to the CPU's frame clock cpu_ts.
    NextTime at(uint32_t cpu_ts) const { return at_with(cpu_ts, extra_); }
    // Before a quiet step, the one before it having begun at frame position `prev`: the time its accesses see.
    NextTime step_begins(uint32_t prev, uint32_t cpu_ts) {
        prev_pos_ = prev;
        step_cpu_ = cpu_ts;
        return at(cpu_ts);
    }
    // After a quiet step with its 28 MHz memory waits: false when it reaches the stretch's end, and must then
    // run the whole way.
    bool step_stays_inside(uint32_t cpu_ts, uint32_t& sram_wait) {
        if (cpu_ts + extra_ + sram_wait >= until_) return false;
        extra_ += sram_wait;
        sram_wait = 0;
        return true;
    }

    // How many halted idle steps of `length` T-states and `wait` memory waits each fit in the stretch from the
    // CPU's frame clock cpu_ts, each passing the check step_stays_inside makes.
    uint32_t halted_steps(uint32_t cpu_ts, uint32_t length, uint32_t wait) const {
        const uint64_t used = uint64_t{cpu_ts} + extra_;
        if (used >= until_) return 0;
        return static_cast<uint32_t>((until_ - used - 1) / (length + wait));
    }
    // `steps` such steps from cpu_ts, the step before them having begun at frame position `prev`, leaving what
    // running them one by one would: the time of the last one's start, the step marks, and their waits counted.
    NextTime skip_halted(uint32_t prev, uint32_t cpu_ts, uint32_t steps, uint32_t length, uint32_t wait) {
        prev_pos_ = steps > 1 ? at_with(cpu_ts + (steps - 2) * length, extra_ + (steps - 2) * wait).frame_ts : prev;
        step_cpu_ = cpu_ts + (steps - 1) * length;
        const NextTime last = at_with(step_cpu_, extra_ + (steps - 1) * wait);
        extra_ += steps * wait;
        return last;
    }
    // What ending the stretch at cpu_ts leaves the machine's clock to do: `run` CPU T-states from the time the
    // stretch began, the step under way having begun at frame position step_start.
    struct End {
        NextTime from;
        uint64_t run = 0;  // CPU T-states the stretch took, waits included
        uint32_t step_start = 0;
        bool copper_late = false;
    };
    End end(uint32_t cpu_ts, uint32_t step_start) {
        active_ = false;
        const End e{base_, uint64_t{cpu_ts - base_cpu_} + extra_, step_start, copper_late_};
        copper_late_ = false;
        return e;
    }
    // In the middle of a step: everything as it stood when the step began.
    End end_in_step() { return end(step_cpu_, prev_pos_); }

    // A poll loop's passes are replayed only inside one stretch: the pass recorded there tells the 28 MHz memory
    // waits each pass adds, and the replay stops short of the stretch's end with them counted.
    void poll_pass_started(uint32_t cpu_ts) {
        pass_serial_ = serial_;
        pass_cpu_start_ = cpu_ts;
        pass_extra_start_ = extra_;
    }
    bool replay_begin(uint32_t cpu_ts);
    uint32_t replay_horizon() const { return replay_horizon_; }
    NextTime replayed_step(uint32_t prev, uint32_t start) { return step_begins(prev, start); }
    void replay_end(uint32_t passes) { extra_ += passes * pass_extra_; }

private:
    NextTime at_with(uint32_t cpu_ts, uint32_t extra) const {
        return base_.after(uint64_t{cpu_ts - base_cpu_} + extra);
    }

    bool active_ = false;
    bool copper_late_ = false;  // the copper's MOVEs of the lines passed in this stretch are still to run
    uint32_t serial_ = 0;       // counts the stretches begun
    uint32_t pass_serial_ = ~0u;
    uint32_t pass_cpu_start_ = 0;
    uint32_t pass_extra_start_ = 0;
    uint32_t pass_extra_ = 0;  // memory waits of the recorded pass
    uint32_t replay_horizon_ = 0;
    uint32_t base_cpu_ = 0;  // the CPU's frame clock and the machine's clock when the stretch began
    NextTime base_;
    uint32_t extra_ = 0;     // 28 MHz memory waits of the quiet steps so far
    uint32_t until_ = 0;     // CPU T-states (clock plus waits) at which a step needs the whole work again
    uint32_t step_cpu_ = 0;  // the CPU's frame clock when the current step began
    uint32_t prev_pos_ = 0;  // the frame position when the step before it began
};
