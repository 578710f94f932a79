// The Next's reports to the debugger: the events the script hooks read with the mask and memory watch that choose
// them, the instruction history, and the count of picture register writes. Owns them all; none is saved. The
// devices say what happened; the machine says where the beam was.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/fixed_ring.h"
#include "debugger/debug_event.h"

// Instruction history: (pc, sp) pairs, pc in bits 0-15 and sp in 16-31, the oldest dropped when full.
struct PcHistory : FixedRing<uint32_t, 16384> {
    void push(uint16_t pc, uint16_t sp) { FixedRing::push(uint32_t{pc} | uint32_t{sp} << 16); }
};

class NextDebugHooks {
public:
    void set_hook_mask(HookMask mask, MemWatchRange watch) {
        mask_ = mask;
        watch_ = watch;
        if (mask == 0) events_.clear();
    }
    bool wants(HookMask bits) const { return (mask_ & bits) != 0; }
    bool any_wanted() const { return mask_ != 0; }
    // Some wanted event could happen inside a quiet stretch unseen. A port write leaves the stretch before it is
    // recorded, so port writes alone leave the stretches to run.
    bool watches_steps() const { return (mask_ & ~kHookPortWrite) != 0; }
    // A memory write at a is wanted.
    bool watches(uint16_t a) const {
        return (mask_ & kHookMemWrite) && watch_ && watch_->first <= a && a <= watch_->second;
    }
    // Stops recording some kinds until resume gets the mask this returns, with the queue kept.
    HookMask suspend(HookMask bits) { return std::exchange(mask_, static_cast<HookMask>(mask_ & ~bits)); }
    void resume(HookMask saved) { mask_ = saved; }

    void queue(DebugEventKind kind, std::initializer_list<uint32_t> fields) {
        events_.push_back(DebugEvent{static_cast<uint8_t>(kind), std::vector<uint32_t>(fields)});
    }
    bool has_events() const { return !events_.empty(); }
    std::vector<DebugEvent> take_events() { return std::exchange(events_, {}); }
    void clear_events() { events_.clear(); }

    void set_pc_history_enabled(bool enabled) {
        pc_history_enabled_ = enabled;
        if (!enabled) pc_history_.clear();
    }
    bool pc_history_enabled() const { return pc_history_enabled_; }
    void record_pc(uint16_t pc, uint16_t sp) { pc_history_.push(pc, sp); }
    const PcHistory& pc_history() const { return pc_history_; }

    // The register-change log: on from the first hard reset after construction, counting this frame's writes
    // to the picture's registers and ports.
    void count_change() {
        if (change_log_on) ++change_log_count;
    }
    void start_frame() { change_log_count = 0; }
    uint32_t changes() const { return change_log_on ? change_log_count : 0; }
    bool change_log_on = false;
    uint32_t change_log_count = 0;

private:
    HookMask mask_ = 0;
    MemWatchRange watch_;
    std::vector<DebugEvent> events_;
    PcHistory pc_history_;
    bool pc_history_enabled_ = false;
};
