// The Next's frame loop as the chassis drives it: the frame's start, each step's setup and work, the quiet
// stretches' start and end over one device advance, the copper's hand-over, the frame's end, and the
// acknowledge and RETI hooks, which end a quiet stretch first.
#include <algorithm>
#include <string>
#include <utility>

#include "common/log.h"
#include "next/copper_engine.h"
#include "next/next_hardware.h"
#include "next/next_regs.h"

uint8_t NextHardware::int_data(bool breakpoints_enabled) {
    leave_quiet();
    const NextInterrupts::Acknowledge ack = interrupts.acknowledge(breakpoints_enabled);
    if (debug.wants(kHookInterrupt))
        debug.queue(DebugEventKind::Interrupt, {ack.source, ack.vector, bus.im2_mode, memory_map.fetch_pc(), instr_sp,
                                                event_line(), bus.frame_ts});
    return ack.vector;
}

void NextHardware::reti() {
    leave_quiet();
    interrupts.reti();
    if (debug.wants(kHookInterrupt)) debug.queue(DebugEventKind::Reti, {memory_map.fetch_pc(), event_line()});
}

bool NextHardware::begin_frame(Cpu& cpu) {
    if (frame_end_due()) {
        // The step that completed the frame also stopped it (events or a breakpoint); its end comes first.
        finish_frame(cpu);
        return false;
    }
    if (!frame_state.frame_in_progress) {
        bus.ula.frame_complete = false;  // served: the new frame is not due before its own end
        bus.ula_port.start_frame();
        video.start_frame();
        copper_frame_start(bus.copper);
        debug.start_frame();
        frame_state.frame_pos = 0;
        frame_state.frame_in_progress = true;
    }
    step_ends_frame_ = false;
    return true;
}

void NextHardware::step_setup(Cpu& cpu, const CpuBus& cpu_bus) {
    // The esxDOS log watches before the instruction runs; here, after the breakpoint check, so an instruction
    // a breakpoint stopped at is logged once, when it runs.
    if (traces.esxdos_on()) {
        traces.before_instruction_esxdos(
            bus.ula.frame, cpu.pc(), cpu.sp(), [this](uint16_t a) { return peek_quietly(a); },
            [&cpu] { return cpu.fresh_state(); });
    }
    const unsigned shift = std::min<uint8_t>(cpu_speed(bus.next_regs), max_speed);
    if (shift != shift_) {
        shift_ = shift;
        speed_mult = 1u << shift;
        update_wait_mode();
    }
    interrupts.update_int_line(cpu);
    set_now(clock());
    // Only the acknowledge event and the history report the SP an instruction started with.
    if (debug.pc_history_enabled() || debug.wants(kHookInterrupt)) instr_sp = cpu.sp();
    if (debug.pc_history_enabled()) debug.record_pc(cpu.pc(), instr_sp);
    if (traces.pc_trace_due(bus.ula.frame)) {
        const uint16_t pc = cpu.pc();
        traces.pc_trace_instruction(bus.ula.frame, pc, cpu.sp(), peek_quietly(pc));
    }
    interrupts.deliver_nmi(cpu, cpu_bus);
}

void NextHardware::step_work(Cpu& cpu, uint32_t tstates) {
    // In 64 bits: a DMA hold alone can take the whole 32-bit range.
    const uint64_t total = uint64_t{tstates} + interrupts.nmi_tstates() + dma.stall + waits.sram_wait;
    dma.stall = waits.sram_wait = 0;
    interrupts.shorten_pulse(total);
    interrupts.track_handler(cpu);
    advance_time(clock(), total, frame_state.frame_pos, Advance::Step, true);
    if (bus.reset_request) {
        const uint8_t request = std::exchange(bus.reset_request, 0);
        if (request & 2) {
            hard_reset(cpu);
        } else {
            soft_reset(cpu);
        }
        bus.ula.frame_complete = true;  // a served reset ends the frame
    }
    step_ends_frame_ = frame_end_due() || debug.has_events();
    if (!step_ends_frame_) enter_quiet(cpu);
}

void NextHardware::run_copper(uint32_t ticks) {
    const Ula& u = bus.ula;
    NextTime line_time = now();
    copper_hand_over(
        bus.copper, ticks, CopperBeam{u.vc, u.hc, u.timing.vc_max, u.timing.hc_max, bus.copper_last_vc},
        [this](uint16_t vc) { return display_line_of(vc); }, [&](uint32_t ts) { line_time = now().at(ts); },
        [&](uint8_t reg, uint8_t value) {
            copper_move_ = picture_point_of(bus, copper_clock_.move_at);
            nextreg_write(reg, value, line_time);
            copper_move_.reset();
        },
        &copper_clock_);
}

void NextHardware::advance_time(NextTime from, uint64_t run, uint32_t step_start, Advance kind, bool copper) {
    // In 64 bits: a DMA hold alone can take the whole 32-bit range.
    const uint64_t sum = run + from.turbo_acc;
    const uint64_t to = uint64_t{from.frame_ts} + (sum >> from.shift);
    if (kind == Advance::Debugger) {
        // A debugger's step ends no frame: what is due stays due, and a wrap here is not served as a frame end.
        const bool due = frame_end_due();
        bus.ula.advance_clocks(2 * (to - from.frame_ts));
        if (frame_state.frame_in_progress) bus.ula.frame_complete = due;
        return;
    }
    frame_state.turbo_acc = static_cast<uint32_t>(sum & ((1u << from.shift) - 1));
    cycle_count += run;
    const uint64_t elapsed = to - frame_state.frame_pos;
    const bool stretch = kind == Advance::Stretch;
    if (stretch && elapsed == 0) return;
    advance_devices(elapsed, std::min(to - step_start, elapsed), stretch, copper);
}

void NextHardware::advance_devices(uint64_t elapsed, uint64_t last, bool stretch, bool copper) {
    if (elapsed > last) bus.ula.advance_clocks(2 * (elapsed - last));
    bus.ula.advance_clocks(2 * last);
    if (copper && bus.copper.mode != 0)
        run_copper(elapsed > 0x1FFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed) * 8);
    bus.copper_last_vc = bus.ula.vc;
    // A hold of many frames leaves the frame position at its end rather than wrapped.
    const uint32_t t = static_cast<uint32_t>(std::min<uint64_t>(elapsed, 0xFFFFFFFFu - frame_state.frame_pos));
    frame_state.frame_pos += t;
    dma.run_to(clock());
    // The chips run with or without a listener, so what a savestate holds does not depend on one.
    sound.run_chips(t, stretch);
    if (bus.ctc.running_any()) bus.ctc.advance(elapsed * 8);
    sound.feed_beeper(now());
}

void NextHardware::enter_quiet(Cpu& cpu) {
    // A speed change (NEXTREG 0x07) takes effect at the next instruction's setup, which a quiet stretch skips.
    if (!fast_paths_.quiet || std::min<uint8_t>(cpu_speed(bus.next_regs), max_speed) != shift_) return;
    // Whatever watches every step, and time this step has still to count.
    if (traces.active() || debug.watches_steps() || debug.pc_history_enabled() || waits.sram_wait != 0 ||
        dma.stall != 0 || bus.reset_request)
        return;
    const QuietHorizon h = quiet_horizon();
    if (h.distance == 0) return;
    quiet.begin(cpu.frame_ts, clock(), bus.frame_ts, h.distance, h.copper_late);
    interrupts.lower_for_quiet(cpu);
}

// Each device says whether it is busy now and how long it stays out of the way: the frame's end, the frame
// interrupt, and the copper's next WAIT that matters.
NextHardware::QuietHorizon NextHardware::quiet_horizon() {
    if (!bus.ctc.idle() || bus.dma_stream.active || sound.listening() || !interrupts.idle()) return {};
    const Ula& u = bus.ula;
    const uint32_t line = u.timing.hc_max + 1u;
    const uint32_t lines = u.timing.vc_max + 1u;
    const uint32_t pos = u.vc * line + u.hc;
    uint32_t distance = line * lines > pos ? line * lines - pos : 1;
    distance = std::min(distance, interrupts.clocks_to_frame_int());
    if (bus.copper.mode == 0) return {distance, false};
    const CopperQuiet c =
        copper_quiet_until(bus.copper, {u.vc, lines, u.timing.hc_max, display_line_of(0)}, copper_lookahead_);
    if (c.end_vc == u.vc) return {};
    if (c.end_vc < lines) distance = std::min(distance, c.end_vc * line - pos);
    return {distance, c.late};
}

void NextHardware::finish_quiet(const NextQuiet::End& end) {
    advance_time(end.from, end.run, end.step_start, Advance::Stretch, end.copper_late);
}

void NextHardware::skip_halted(Cpu& cpu, uint32_t steps) {
    if (steps == 0) return;
    const uint16_t pc = cpu.pc();
    set_now(quiet.skip_halted(bus.frame_ts, cpu.frame_ts, steps, kHaltStep, waits.sram_counts(bus, pc)));
    Z80& s = cpu.state_mut();
    s.r = static_cast<uint8_t>(s.r + steps);  // each idle cycle is a refresh
    cpu.frame_ts += kHaltStep * steps;
}

void NextHardware::end_frame(Cpu& cpu, bool stopped) {
    if (quiet.active()) finish_quiet(quiet.end(cpu.frame_ts, bus.frame_ts));
    if (stopped || !frame_end_due() || debug.has_events()) return;
    finish_frame(cpu);
}

void NextHardware::finish_frame(Cpu& cpu) {
    frame_state.frame_in_progress = false;
    dma.frame_end(frame_state.frame_pos);
    sound.end_frame();
    video.finish_frame();
    cpu.frame_ts = 0;
    set_now(now().at(0));
}

uint32_t NextHardware::step_instruction(Cpu& cpu, const CpuBus& cpu_bus) {
    if (cpu.pc() == 0x0103) log_boot_rom_text(cpu);
    interrupts.update_int_line(cpu);
    interrupts.deliver_nmi(cpu, cpu_bus);
    const uint32_t instr = cpu.step(cpu_bus);
    const uint32_t result = interrupts.nmi_tstates() + instr + waits.sram_wait;
    waits.sram_wait = 0;
    interrupts.shorten_pulse(result);
    // The beam moves a frame T-state for each of the step's, whatever the speed; the frame clock and the devices
    // stay where the frame's steps left them.
    advance_time(NextTime{bus.frame_ts, 0, 0}, result, bus.frame_ts, Advance::Debugger, false);
    return result;
}

void NextHardware::log_boot_rom_text(Cpu& cpu) {
    const uint16_t sp = cpu.sp();
    const uint8_t lo = read_mem(static_cast<uint16_t>(sp + 2));
    const uint8_t hi = read_mem(static_cast<uint16_t>(sp + 3));
    std::string text;
    for (uint32_t at = ((hi << 8) & 0x1FFF) | lo; at < kBootRomSize; ++at) {
        const uint8_t c = bus.bootloader_rom[at];
        if (c == 0) break;
        if (c >= 32 && c <= 126) text.push_back(static_cast<char>(c));
    }
    if (!text.empty()) logger("machines::spectrum_next::machine")->info("[bootrom] {}", text);
}
