#include "next/next_frame.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"
#include "next/next_beam.h"
#include "next/next_timing.h"

uint8_t NextFrame::int_data(bool breakpoints_enabled) {
    leave_quiet();
    const NextInterrupts::Acknowledge ack = p_.interrupts.acknowledge(breakpoints_enabled);
    if (p_.debug.wants(kHookInterrupt))
        p_.debug.queue(DebugEventKind::Interrupt, {ack.source, ack.vector, p_.bus.im2_mode, p_.memory_map.fetch_pc(),
                                                   instr_sp, event_line(p_.bus, now()), p_.bus.frame_ts});
    return ack.vector;
}

void NextFrame::reti() {
    leave_quiet();
    p_.interrupts.reti();
    if (p_.debug.wants(kHookInterrupt))
        p_.debug.queue(DebugEventKind::Reti, {p_.memory_map.fetch_pc(), event_line(p_.bus, now())});
}

bool NextFrame::begin(Cpu& cpu) {
    if (end_due()) {
        // The step that completed the frame also stopped it (events or a breakpoint); its end comes first.
        finish(cpu);
        return false;
    }
    if (!p_.state.frame_in_progress) {
        p_.bus.ula.frame_complete = false;  // served: the new frame is not due before its own end
        p_.bus.ula_port.start_frame();
        p_.video.start_frame();
        copper_frame_start(p_.bus.copper);
        p_.debug.start_frame();
        p_.state.frame_pos = 0;
        p_.state.frame_in_progress = true;
    }
    step_ends_ = false;
    return true;
}

void NextFrame::step_setup(Cpu& cpu, const CpuBus& cpu_bus) {
    // The esxDOS log watches before the instruction runs; here, after the breakpoint check, so an instruction
    // a breakpoint stopped at is logged once, when it runs.
    if (p_.traces.esxdos_on()) {
        p_.traces.before_instruction_esxdos(
            p_.bus.ula.frame, cpu.pc(), cpu.sp(), [this](uint16_t a) { return p_.memory_map.peek_quietly(a); },
            [&cpu] { return cpu.fresh_state(); });
    }
    const unsigned shift = std::min<uint8_t>(cpu_speed(p_.bus.next_regs), max_speed);
    if (shift != shift_) {
        shift_ = shift;
        speed_mult = 1u << shift;
        update_wait_mode();
    }
    p_.interrupts.update_int_line(cpu);
    set_now(clock());
    // Only the acknowledge event and the history report the SP an instruction started with.
    if (p_.debug.pc_history_enabled() || p_.debug.wants(kHookInterrupt)) instr_sp = cpu.sp();
    if (p_.debug.pc_history_enabled()) p_.debug.record_pc(cpu.pc(), instr_sp);
    if (p_.traces.pc_trace_due(p_.bus.ula.frame)) {
        const uint16_t pc = cpu.pc();
        p_.traces.pc_trace_instruction(p_.bus.ula.frame, pc, cpu.sp(), p_.memory_map.peek_quietly(pc));
    }
    p_.interrupts.deliver_nmi(cpu, cpu_bus);
}

void NextFrame::step_work(Cpu& cpu, uint32_t tstates) {
    // In 64 bits: a DMA hold alone can take the whole 32-bit range.
    const uint64_t total = uint64_t{tstates} + p_.interrupts.nmi_tstates() + p_.dma.stall + p_.waits.sram_wait;
    p_.dma.stall = p_.waits.sram_wait = 0;
    p_.interrupts.shorten_pulse(total);
    p_.interrupts.track_handler(cpu);
    advance_time(clock(), total, p_.state.frame_pos, Advance::Step, true);
    if (p_.bus.reset_request) {
        hooks_.serve_reset(cpu, std::exchange(p_.bus.reset_request, 0));
        p_.bus.ula.frame_complete = true;  // a served reset ends the frame
    }
    step_ends_ = end_due() || p_.debug.has_events();
    if (!step_ends_) enter_quiet(cpu);
}

void NextFrame::run_copper(uint32_t ticks) {
    const Ula& u = p_.bus.ula;
    NextTime line_time = now();
    copper_hand_over(
        p_.bus.copper, ticks, CopperBeam{u.vc, u.hc, u.timing.vc_max, u.timing.hc_max, p_.bus.copper_last_vc},
        [this](uint16_t vc) { return display_line_of(p_.bus, vc); }, [&](uint32_t ts) { line_time = now().at(ts); },
        [&](uint8_t reg, uint8_t value) {
            copper_move_ = picture_point_of(p_.bus, copper_clock_.move_at);
            hooks_.copper_write(reg, value, line_time);
            copper_move_.reset();
        },
        &copper_clock_);
}

void NextFrame::advance_time(NextTime from, uint64_t run, uint32_t step_start, Advance kind, bool copper) {
    // In 64 bits: a DMA hold alone can take the whole 32-bit range.
    const uint64_t sum = run + from.turbo_acc;
    const uint64_t to = uint64_t{from.frame_ts} + (sum >> from.shift);
    if (kind == Advance::Debugger) {
        // A debugger's step ends no frame: what is due stays due, and a wrap here is not served as a frame end.
        const bool due = end_due();
        p_.bus.ula.advance_clocks(2 * (to - from.frame_ts));
        if (p_.state.frame_in_progress) p_.bus.ula.frame_complete = due;
        return;
    }
    p_.state.turbo_acc = static_cast<uint32_t>(sum & ((1u << from.shift) - 1));
    cycle_count += run;
    const uint64_t elapsed = to - p_.state.frame_pos;
    const bool stretch = kind == Advance::Stretch;
    if (stretch && elapsed == 0) return;
    advance_devices(elapsed, std::min(to - step_start, elapsed), stretch, copper);
}

void NextFrame::advance_devices(uint64_t elapsed, uint64_t last, bool stretch, bool copper) {
    if (elapsed > last) p_.bus.ula.advance_clocks(2 * (elapsed - last));
    p_.bus.ula.advance_clocks(2 * last);
    if (copper && p_.bus.copper.mode != 0)
        run_copper(elapsed > 0x1FFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed) * 8);
    p_.bus.copper_last_vc = p_.bus.ula.vc;
    // A hold of many frames leaves the frame position at its end rather than wrapped.
    const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(elapsed, 0xFFFFFFFFu - p_.state.frame_pos));
    p_.state.frame_pos += t;
    p_.dma.run_to(clock());
    // The chips run with or without a listener, so what a savestate holds does not depend on one.
    p_.sound.run_chips(t, stretch);
    if (p_.bus.ctc.running_any()) p_.bus.ctc.advance(elapsed * 8);
    p_.sound.feed_beeper(now());
}

void NextFrame::enter_quiet(Cpu& cpu) {
    // A speed change (NEXTREG 0x07) takes effect at the next instruction's setup, which a quiet stretch skips.
    if (!quiet_allowed_ || std::min<uint8_t>(cpu_speed(p_.bus.next_regs), max_speed) != shift_) return;
    // Whatever watches every step, and time this step has still to count.
    if (p_.traces.active() || p_.debug.watches_steps() || p_.debug.pc_history_enabled() || p_.waits.sram_wait != 0 ||
        p_.dma.stall != 0 || p_.bus.reset_request)
        return;
    const QuietHorizon h = quiet_horizon();
    if (h.distance == 0) return;
    quiet.begin(cpu.frame_ts, clock(), p_.bus.frame_ts, h.distance, h.copper_late);
    p_.interrupts.lower_for_quiet(cpu);
}

// Each device says whether it is busy now and how long it stays out of the way: the frame's end, the frame
// interrupt, and the copper's next WAIT that matters.
NextFrame::QuietHorizon NextFrame::quiet_horizon() {
    if (!p_.bus.ctc.idle() || p_.bus.dma_stream.active || p_.sound.listening() || !p_.interrupts.idle()) return {};
    const Ula& u = p_.bus.ula;
    const uint32_t line = u.timing.hc_max + 1u;
    const uint32_t lines = u.timing.vc_max + 1u;
    const uint32_t pos = u.vc * line + u.hc;
    uint32_t distance = line * lines > pos ? line * lines - pos : 1;
    distance = std::min(distance, p_.interrupts.clocks_to_frame_int());
    if (p_.bus.copper.mode == 0) return {distance, false};
    const CopperQuiet c =
        copper_quiet_until(p_.bus.copper, {u.vc, lines, u.timing.hc_max, display_line_of(p_.bus, 0)}, copper_lookahead);
    if (c.end_vc == u.vc) return {};
    if (c.end_vc < lines) distance = std::min(distance, c.end_vc * line - pos);
    return {distance, c.late};
}

void NextFrame::skip_halted(Cpu& cpu, uint32_t steps) {
    if (steps == 0) return;
    const uint16_t pc = cpu.pc();
    set_now(quiet.skip_halted(p_.bus.frame_ts, cpu.frame_ts, steps, kHaltStep, p_.waits.sram_counts(p_.bus, pc)));
    Z80& s = cpu.state_mut();
    s.r = static_cast<uint8_t>(s.r + steps);  // each idle cycle is a refresh
    cpu.frame_ts += kHaltStep * steps;
}

void NextFrame::end(Cpu& cpu, bool stopped) {
    if (quiet.active()) finish_quiet(quiet.end(cpu.frame_ts, p_.bus.frame_ts));
    if (stopped || !end_due() || p_.debug.has_events()) return;
    finish(cpu);
}

void NextFrame::finish(Cpu& cpu) {
    p_.state.frame_in_progress = false;
    p_.dma.frame_end(p_.state.frame_pos);
    p_.sound.end_frame();
    p_.video.finish_frame();
    cpu.frame_ts = 0;
    set_now(now().at(0));
}

uint32_t NextFrame::step_instruction(Cpu& cpu, const CpuBus& cpu_bus) {
    if (cpu.pc() == 0x0103) log_boot_rom_text(cpu);
    p_.interrupts.update_int_line(cpu);
    p_.interrupts.deliver_nmi(cpu, cpu_bus);
    const uint32_t instr = cpu.step(cpu_bus);
    const uint32_t result = p_.interrupts.nmi_tstates() + instr + p_.waits.sram_wait;
    p_.waits.sram_wait = 0;
    p_.interrupts.shorten_pulse(result);
    // The beam moves a frame T-state for each of the step's, whatever the speed; the frame clock and the devices
    // stay where the frame's steps left them.
    advance_time(NextTime{p_.bus.frame_ts, 0, 0}, result, p_.bus.frame_ts, Advance::Debugger, false);
    return result;
}

void NextFrame::log_boot_rom_text(Cpu& cpu) {
    const uint16_t sp = cpu.sp();
    const uint8_t lo = p_.memory_map.read_mem(static_cast<uint16_t>(sp + 2));
    const uint8_t hi = p_.memory_map.read_mem(static_cast<uint16_t>(sp + 3));
    std::string text;
    for (uint32_t at = ((hi << 8) & 0x1FFF) | lo; at < kBootRomSize; ++at) {
        const uint8_t c = p_.bus.bootloader_rom[at];
        if (c == 0) break;
        if (c >= 32 && c <= 126) text.push_back(static_cast<char>(c));
    }
    if (!text.empty()) logger("machines::spectrum_next::machine")->info("[bootrom] {}", text);
}
