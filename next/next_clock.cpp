// The Next's clock: the turbo multiplier between CPU and 3.5 MHz T-states, the beam, the quiet stretches and the
// resumable frame.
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
    if (hook_mask & 0x40)
        queue(6, {ack.source, ack.vector, bus.im2_mode, memory_map.fetch_pc(), instr_sp, event_line(), bus.frame_ts});
    return ack.vector;
}

void NextHardware::reti() {
    leave_quiet();
    interrupts.reti();
    if (hook_mask & 0x40) queue(7, {memory_map.fetch_pc(), event_line()});
}

bool NextHardware::begin_frame(Cpu& cpu) {
    if (frame_end_due_) {
        // The step that completed the frame also stopped it (events or a breakpoint); its end comes first.
        finish_frame(cpu);
        return false;
    }
    if (!frame_state.frame_in_progress) {
        bus.ula_port.start_frame();
        start_video_frame();
        copper_frame_start(bus.copper);
        if (change_log_on) change_log_count = 0;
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
    const unsigned shift = std::min<uint8_t>(bus.next_regs.regs[0x07] & 3, max_speed);
    if (shift != shift_) {
        shift_ = shift;
        speed_mult = 1u << shift;
        update_wait_mode();
    }
    interrupts.update_int_line(cpu);
    bus.frame_ts = frame_state.frame_pos;
    // Only the acknowledge event and the history report the SP an instruction started with.
    if (pc_history_enabled || (hook_mask & 0x40)) instr_sp = cpu.sp();
    if (pc_history_enabled) pc_history.push(cpu.pc(), instr_sp);
    if (traces.pc_trace_due(bus.ula.frame)) {
        const uint16_t pc = cpu.pc();
        traces.pc_trace_instruction(bus.ula.frame, pc, cpu.sp(), peek_quietly(pc));
    }
    interrupts.deliver_nmi(cpu, cpu_bus);
}

void NextHardware::step_work(Cpu& cpu, uint32_t tstates) {
    const uint32_t total = tstates + interrupts.nmi_tstates() + dma_stall + waits.sram_wait;
    dma_stall = waits.sram_wait = 0;
    interrupts.shorten_pulse(total);
    cycle_count += total;
    interrupts.track_handler(cpu);
    const uint64_t sum = uint64_t{total} + frame_state.turbo_acc;
    const uint64_t p = sum >> shift_;
    frame_state.turbo_acc = static_cast<uint32_t>(sum - (p << shift_));
    bus.ula.advance_clocks(2 * p);
    if (bus.copper.mode != 0) run_copper(p > 0x1FFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(p) * 8);
    bus.copper_last_vc = bus.ula.vc;
    const uint32_t elapsed = static_cast<uint32_t>(p);
    frame_state.frame_pos += elapsed;
    run_dma_to(frame_state.frame_pos);
    // The chips run with or without a listener, so what a savestate holds does not depend on one.
    for (Ay& ay : bus.ay) ay.run(elapsed);
    if (bus.ctc.running_any()) bus.ctc.advance(elapsed > 0x1FFFFFFF ? 0xFFFFFFFFu : elapsed * 8);
    if (audio_) feed_beeper();
    if (bus.ula.frame_complete) frame_end_due_ = true;
    if (bus.reset_request) {
        const uint8_t request = std::exchange(bus.reset_request, 0);
        if (request & 2) {
            hard_reset(cpu);
        } else {
            soft_reset(cpu);
        }
        frame_end_due_ = true;
    }
    step_ends_frame_ = frame_end_due_ || !events.empty();
    if (!step_ends_frame_) enter_quiet(cpu);
}

void NextHardware::run_copper(uint32_t ticks) {
    const Ula& u = bus.ula;
    const uint32_t frame_ts = bus.frame_ts;
    copper_hand_over(
        bus.copper, ticks, CopperBeam{u.vc, u.hc, u.timing.vc_max, u.timing.hc_max, bus.copper_last_vc},
        [this](uint16_t vc) { return display_line_of(vc); }, [this](uint32_t ts) { bus.frame_ts = ts; },
        [this](uint8_t reg, uint8_t value) { nextreg_write(reg, value); });
    bus.frame_ts = frame_ts;
}

void NextHardware::enter_quiet(Cpu& cpu) {
    const Ctc& ctc = bus.ctc;
    for (const Ctc::Channel& ch : ctc.ch) {
        if (ch.running || ch.int_pending || ch.int_in_service) return;
    }
    // A speed change (NEXTREG 0x07) takes effect at the next instruction's setup, which a quiet stretch skips.
    if (std::min<uint8_t>(bus.next_regs.regs[0x07] & 3, max_speed) != shift_) return;
    if (!quiet_allowed || traces.active() || waits.sram_wait != 0 || dma_stall != 0 || audio_ || hook_mask != 0 ||
        pc_history_enabled || bus.reset_request || bus.dma_stream.active || !interrupts.idle())
        return;
    const Ula& u = bus.ula;
    const uint32_t line = u.timing.hc_max + 1u;
    const uint32_t frame_clocks = line * (u.timing.vc_max + 1u);
    const uint32_t pos = u.vc * line + u.hc;
    const uint32_t at = u.timing.int_vc * line + u.timing.int_hc;
    uint32_t distance = frame_clocks > pos ? frame_clocks - pos : 1;
    if (at > pos) distance = std::min(distance, at - pos);
    quiet_copper_ = false;
    if (bus.copper.mode != 0) {
        const uint32_t end_vc = copper_quiet_until();
        if (end_vc == u.vc) return;
        if (end_vc < u.timing.vc_max + 1u) distance = std::min(distance, end_vc * line - pos);
    }
    quiet_ = true;
    ++quiet_serial_;
    interrupts.lower_for_quiet(cpu);
    quiet_base_cpu_ = cpu.frame_ts;
    quiet_base_pos_ = frame_state.frame_pos;
    quiet_acc0_ = frame_state.turbo_acc;
    quiet_extra_ = 0;
    // The frame position must move (distance + 1) / 2; in CPU T-states that is that many multiples of the speed
    // less what the turbo remainder already holds.
    quiet_until_ = cpu.frame_ts + (((distance + 1) / 2) << shift_) - frame_state.turbo_acc;
    quiet_step_cpu_ = cpu.frame_ts;
    quiet_prev_pos_ = bus.frame_ts;
}

// A copper parked at a WAIT for a later line does nothing before that line begins. Past it, a short run of MOVEs
// to registers that only change the picture can wait until something looks: the picture catch-up and the end of
// the stretch run the copper over the lines passed, and the MOVEs land on the same lines. The copper's time in a
// line only shows through a port, which ends the stretch first. Returns the beam line whose start the stretch must
// not pass (vc_max + 1 for none, the current line for no stretch) and sets quiet_copper_ when it runs MOVEs late.
uint32_t NextHardware::copper_quiet_until() {
    const Copper& c = bus.copper;
    const Ula& u = bus.ula;
    const uint32_t lines = u.timing.vc_max + 1u;
    if (c.mode != c.prev_mode || c.dout_pending) return u.vc;
    const uint32_t top = display_line_of(0);
    // A program that ends the stretch often (a port a few steps) would look ahead each time: the answer holds while
    // the program, the copper's place and the timing stay, and the beam has not reached the first WAIT's line.
    CopperLookahead& k = copper_lookahead_;
    if (k.valid && k.exec_addr == c.exec_addr && k.mode == c.mode && k.top == top && k.lines == lines &&
        k.hc_max == u.timing.hc_max && u.vc < k.first_vc) {
        quiet_copper_ = k.late;
        return k.end_vc;
    }
    uint16_t at = c.exec_addr;
    uint32_t passed = u.vc;  // the beam line of the last block run late
    uint32_t first_vc = 0;   // the first WAIT's beam line, once it lies ahead
    const auto answer = [&](uint32_t end_vc) {
        if (first_vc != 0)
            k = {true, c.exec_addr, c.mode, top, lines, u.timing.hc_max, first_vc, end_vc, quiet_copper_};
        return end_vc;
    };
    for (unsigned block = 0; block < kCopperQuietBlocks; ++block) {
        const uint16_t wait = copper_instruction(c, at);
        if (!(wait & 0x8000)) return answer(passed);  // only possible before the first block: the copper is busy
        const uint32_t wait_line = wait & 0x1FF;
        if (wait_line >= lines) return answer(lines);  // never met: nothing more this frame
        const uint32_t vc = (wait_line + lines - top) % lines;
        if (vc < passed) return answer(lines);    // met only in the next frame
        if (vc == passed) return answer(passed);  // a second WAIT on one line: that line runs step by step
        if (block == 0) first_vc = vc;
        // The MOVEs after the WAIT, all done well inside its line.
        uint32_t moves = 0;
        for (at = (at + 1) & kCopperExecMask; moves <= kCopperQuietMoves; at = (at + 1) & kCopperExecMask) {
            const uint16_t ins = copper_instruction(c, at);
            if (ins & 0x8000) break;
            const uint8_t reg = ins >> 8 & 0x7F;
            if (reg != 0 && !picture_only_register(reg)) return answer(vc);
            ++moves;
        }
        const uint32_t wait_h = uint32_t{(wait >> 9) & 0x3Fu} * 8;
        if (moves > kCopperQuietMoves || wait_h + 12 + moves + 16 > u.timing.hc_max) return answer(vc);
        if (moves > 0) quiet_copper_ = true;
        passed = vc;
    }
    return answer(passed + 1);
}

bool NextHardware::replay_begin(uint32_t cpu_ts) {
    if (!steps_can_be_replayed() || pass_serial_ != quiet_serial_ || cpu_ts <= pass_cpu_start_) return false;
    const uint64_t length = cpu_ts - pass_cpu_start_;
    pass_extra_ = quiet_extra_ - pass_extra_start_;
    // k passes take k * length of the CPU's clock and k * pass_extra_ of waits; together they must stay short of
    // quiet_until_, as the steps' own check in after_step would.
    const uint64_t room = quiet_until_ > cpu_ts + quiet_extra_ ? quiet_until_ - cpu_ts - quiet_extra_ : 0;
    replay_horizon_ = cpu_ts + static_cast<uint32_t>(room * length / (length + pass_extra_));
    waits.set_replaying(true);
    return true;
}

void NextHardware::leave_quiet(uint32_t cpu_ts, uint32_t step_start) {
    quiet_ = false;
    const uint64_t run = uint64_t{cpu_ts - quiet_base_cpu_} + quiet_extra_;
    const uint64_t sum = run + quiet_acc0_;
    const uint32_t pos = quiet_base_pos_ + static_cast<uint32_t>(sum >> shift_);
    frame_state.turbo_acc = static_cast<uint32_t>(sum & ((1u << shift_) - 1));
    cycle_count += run;
    const uint32_t delta = pos - frame_state.frame_pos;
    if (delta == 0) return;
    run_chips_over(delta);
    const uint32_t last = std::min(pos - step_start, delta);
    if (delta > last) bus.ula.advance_clocks(2 * uint64_t{delta - last});
    bus.ula.advance_clocks(2 * uint64_t{last});
    frame_state.frame_pos = pos;
    if (std::exchange(quiet_copper_, false) && bus.copper.mode != 0) run_copper(delta * 8);
    bus.copper_last_vc = bus.ula.vc;
}

void NextHardware::end_frame(Cpu& cpu, bool stopped) {
    if (quiet_) leave_quiet(cpu.frame_ts, bus.frame_ts);
    if (stopped || !frame_end_due_ || !events.empty()) return;
    finish_frame(cpu);
}

void NextHardware::finish_frame(Cpu& cpu) {
    frame_end_due_ = false;
    frame_state.frame_in_progress = false;
    dma_frame_end(frame_state.frame_pos);
    mix_audio_frame();
    finish_video_frame();
    cpu.frame_ts = 0;
    bus.frame_ts = 0;
}

uint32_t NextHardware::step_instruction(Cpu& cpu, const CpuBus& cpu_bus) {
    if (cpu.pc() == 0x0103) log_boot_rom_text(cpu);
    interrupts.update_int_line(cpu);
    interrupts.deliver_nmi(cpu, cpu_bus);
    const uint32_t instr = cpu.step(cpu_bus);
    const uint32_t result = interrupts.nmi_tstates() + instr + waits.sram_wait;
    waits.sram_wait = 0;
    interrupts.shorten_pulse(result);
    bus.ula.advance_clocks(2 * uint64_t{result});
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
