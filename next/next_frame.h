// The Next's frame loop as the chassis drives it: each step's setup and work, the quiet stretches' start and end
// over one advance of time, the copper's hand-over, the frame's start and end, and the acknowledge and RETI. Owns
// the stretch, the speed of the instruction under way and the cycle count; the machine serves resets and NextRegs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "next/copper_engine.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "next/next_dma.h"
#include "next/next_frame_state.h"
#include "next/next_interrupts.h"
#include "next/next_memory.h"
#include "next/next_quiet.h"
#include "next/next_regs.h"
#include "next/next_sound.h"
#include "next/next_time.h"
#include "next/next_traces.h"
#include "next/next_video.h"
#include "next/next_video_types.h"
#include "next/next_waits.h"
#include "z80/cpu.h"

// What the frame loop leaves to the machine: a reset a step requested, and a copper MOVE's NextReg write.
class NextFrameHooks {
public:
    virtual void serve_reset(Cpu& cpu, uint8_t request) = 0;  // bit 1: hard
    virtual void copper_write(uint8_t reg, uint8_t value, NextTime now) = 0;

protected:
    ~NextFrameHooks() = default;
};

// The devices the frame moves on.
struct NextFrameParts {
    SpectrumNextBus& bus;
    NextFrameState& state;
    NextWaits& waits;
    NextInterrupts& interrupts;
    NextMemoryMap& memory_map;
    NextVideo& video;
    NextSound& sound;
    NextDmaBus& dma;
    NextDebugHooks& debug;
    NextTraces& traces;
};

class NextFrame {
public:
    static constexpr uint32_t kHaltStep = 4;  // a halted CPU's idle step, in CPU T-states

    NextFrame(const NextFrameParts& parts, NextFrameHooks& hooks) : p_(parts), hooks_(hooks) {}

    // "Now" for the CPU's accesses: the time its step began, its frame position kept in the record. Devices see
    // whole frame T-states, so the turbo remainder stays with the clock. Only the frame loop's clock moves it.
    NextTime now() const { return {p_.bus.frame_ts, 0, shift()}; }
    // Where the devices stand: the frame position the last advance left, with the turbo remainder.
    NextTime clock() const { return {p_.state.frame_pos, p_.state.turbo_acc, shift()}; }
    uint8_t shift() const { return static_cast<uint8_t>(shift_); }
    void set_now(NextTime t) { p_.bus.frame_ts = t.frame_ts; }

    // False when the last call left the frame's end to do: it is done now and nothing runs.
    bool begin(Cpu& cpu);
    // Inline: while nothing but the CPU can change anything (see enter_quiet), a step only moves the clock, and
    // the beam and the frame position are brought up to date when something looks at them.
    void before_step(Cpu& cpu, const CpuBus& cpu_bus) {
        if (quiet.active()) {
            set_now(quiet.step_begins(p_.bus.frame_ts, cpu.frame_ts));
            return;
        }
        step_setup(cpu, cpu_bus);
    }
    void after_step(Cpu& cpu, uint32_t tstates) {
        if (quiet.active()) {
            if (quiet.step_stays_inside(cpu.frame_ts, p_.waits.sram_wait)) return;
            // This step reaches the frame interrupt or the frame's end: it runs the whole way.
            leave_quiet();
        }
        step_work(cpu, tstates);
    }
    bool done() const { return step_ends_; }
    // The frame has completed and its end work is still to do. The beam's own flag says so while the frame is in
    // progress, so a savestate taken at that moment carries it.
    bool end_due() const { return p_.state.frame_in_progress && p_.bus.ula.frame_complete; }
    // stopped: a breakpoint fired; the frame then stays in progress.
    void end(Cpu& cpu, bool stopped);
    // A restored state's frame end, if due, comes with the frame and beam records.
    void restored() {
        quiet.drop();
        step_ends_ = false;
        copper_lookahead.valid = false;
        copper_clock_ = {};
    }
    void reset_copper_clock() { copper_clock_ = {}; }

    // A halted CPU inside a quiet stretch idles to the stretch's end in one go: nothing else can wake it there
    // (the stretch ends before the frame interrupt, and every other source keeps it from beginning). Its idle
    // fetches must wait the same each time: no contention, no daisy chain following the cycles.
    uint32_t halted_steps_to_skip(const Cpu& cpu, uint16_t pc) const {
        if (!quiet.active() || p_.interrupts.daisy_watching(p_.bus) || p_.waits.contended(p_.bus, pc)) return 0;
        return quiet.halted_steps(cpu.frame_ts, kHaltStep, p_.waits.sram_counts(p_.bus, pc));
    }
    // The skipped steps' refresh cycles, clock and 28 MHz waits, as stepping them would leave them.
    void skip_halted(Cpu& cpu, uint32_t steps);
    // A poll loop's passes are replayed only inside one quiet stretch: the pass recorded there tells the 28 MHz
    // memory waits each pass adds, and the replay stops short of the stretch's end with them counted.
    // The divMMC's automatic paging reacts to fetches, which a replayed pass does not make.
    bool steps_can_be_replayed() const {
        return quiet.active() && !divmmc_automap_enabled(p_.bus.next_regs) && !p_.debug.wants(kHookRst | kHookDivmmc);
    }
    bool replay_begin(uint32_t cpu_ts) {
        if (!steps_can_be_replayed() || !quiet.replay_begin(cpu_ts)) return false;
        p_.waits.set_replaying(true);
        return true;
    }
    // While replaying, with nothing contended and the daisy chain idle, no cycle waits and none has an effect.
    bool replay_waits_fixed() const { return !p_.waits.contention_possible() && !p_.interrupts.daisy_watching(p_.bus); }
    // The same up to the first T-state from ts on where contention may delay a cycle.
    uint32_t waits_free_until(uint32_t ts) const {
        return p_.interrupts.daisy_watching(p_.bus) ? ts : p_.waits.wait_free_until(ts);
    }
    void replayed_step(uint32_t start) { set_now(quiet.replayed_step(p_.bus.frame_ts, start)); }
    void replay_end(uint32_t passes) {
        p_.waits.set_replaying(false);
        quiet.replay_end(passes);
    }
    // The debugger's single step: the beam moves, the frame clock and the devices stay.
    uint32_t step_instruction(Cpu& cpu, const CpuBus& cpu_bus);

    // The interrupt acknowledge's data byte and the RETI, each after the stretch has ended.
    uint8_t int_data(bool breakpoints_enabled);
    void reti();

    // In the middle of a step: everything as it stood when the step began.
    void leave_quiet() {
        if (quiet.active()) finish_quiet(quiet.end_in_step());
    }
    // Before the picture changes: the copper's late MOVEs of the lines passed come first, on their own lines.
    void leave_quiet_for_picture() {
        if (quiet.active() && quiet.copper_late()) leave_quiet();
    }
    // While a copper MOVE is written: where the copper stands.
    const std::optional<PicturePoint>& copper_move() const { return copper_move_; }
    void set_quiet_allowed(bool allowed) { quiet_allowed_ = allowed; }
    void update_wait_mode() { p_.waits.update(speed_mult, mem_wait); }

    NextQuiet quiet;
    CopperLookahead copper_lookahead;
    uint32_t speed_mult = 1;
    uint8_t max_speed = 3;
    bool mem_wait = true;
    uint16_t instr_sp = 0;
    uint64_t cycle_count = 0;

private:
    void step_setup(Cpu& cpu, const CpuBus& cpu_bus);
    void step_work(Cpu& cpu, uint32_t tstates);
    void finish(Cpu& cpu);
    // Whose time an advance is: a step's moves the beam, the frame clock and the devices; a quiet stretch's the
    // same, and nothing when it reached no new frame position; the debugger's step moves the beam alone.
    enum class Advance : uint8_t { Step, Stretch, Debugger };
    // The one way the Next's time moves on: `run` CPU T-states from `from`, the step under way having begun at
    // frame position step_start. The step path, a quiet stretch's end and the debugger's step all come here.
    void advance_time(NextTime from, uint64_t run, uint32_t step_start, Advance kind, bool copper);
    // The beam and the devices moved on by `elapsed` 3.5 MHz T-states, the last `last` of them the current step's
    // (the beam's record of its last advance is that step's).
    void advance_devices(uint64_t elapsed, uint64_t last, bool stretch, bool copper);
    // The copper's share of one instruction's time: the lines the beam crossed, then the current one, each MOVE
    // at its own line's time.
    void run_copper(uint32_t ticks);
    // After a step with every device idle, at 3.5 MHz, away from the frame interrupt: the steps up to the
    // next beam event need nothing but the CPU.
    void enter_quiet(Cpu& cpu);
    // How far the beam may move before a device needs the whole step work again; distance 0 when one needs it now.
    struct QuietHorizon {
        uint32_t distance = 0;  // beam clocks
        bool copper_late = false;
    };
    QuietHorizon quiet_horizon();
    // The beam, the frame position, the turbo remainder and the cycle count brought to the stretch's end.
    void finish_quiet(const NextQuiet::End& end) {
        advance_time(end.from, end.run, end.step_start, Advance::Stretch, end.copper_late);
    }
    void log_boot_rom_text(Cpu& cpu);

    NextFrameParts p_;
    NextFrameHooks& hooks_;
    CopperClock copper_clock_;
    std::optional<PicturePoint> copper_move_;
    bool quiet_allowed_ = true;
    bool step_ends_ = false;  // the last step completed the frame, served a reset or queued events
    unsigned shift_ = 0;      // the speed multiplier of the instruction being run, as a shift
};
