// The Next's clock: the turbo multiplier between CPU and 3.5 MHz T-states, the beam, the frame and line
// interrupts with the CTC's level, the IM2 daisy chain and its acknowledge, NMIs, contention and the 28 MHz
// memory wait, and the resumable frame.
#include <algorithm>
#include <string>

#include "common/log.h"
#include "next/next_hardware.h"

uint16_t NextHardware::display_line() const {
    const Ula& u = bus.ula;
    const uint32_t lines = u.timing.vc_max + 1u;
    int off = -64;
    if (bus.nr_03_machine_timing & 4) {
        off = -80;
    } else if (bus.next_regs.regs[0x05] & 0x04) {
        off = -40;
    }
    const uint32_t sum = (u.vc + lines + static_cast<uint32_t>(off) + bus.next_regs.regs[0x64] % lines) & 0xFFFF;
    return static_cast<uint16_t>(sum % lines);
}

uint16_t NextHardware::event_line() const {
    const uint32_t per = std::max<uint32_t>(1, bus.ula.tstates_per_line());
    uint32_t g = 32;
    if (bus.nr_03_machine_timing & 4) {
        g = 48;
    } else if (bus.next_regs.regs[0x05] & 0x04) {
        g = 8;
    }
    const uint32_t line = bus.frame_ts / per;
    return static_cast<uint16_t>(std::min<uint32_t>(line > g ? line - g : 0, 256));
}

void NextHardware::update_int_line(Cpu& cpu) {
    cur_im = cpu.im();
    line_match_ = line_condition();
    frame_window_ = frame_window_now();
    ctc_channel_ = bus.ctc.request();
    const bool frame_allowed = !(bus.port_ff & 0x40);
    int_inputs_active = line_match_ || (frame_window_ && frame_allowed) || ctc_channel_ >= 0;
    const Ula& u = bus.ula;
    const uint32_t line = u.timing.hc_max + 1u;
    const uint32_t now = u.vc * line + u.hc;
    const uint32_t prev = u.last_advance_from;
    const uint32_t at = u.timing.int_vc * line + u.timing.int_hc;
    const bool crossed = now >= prev ? (prev < at && at <= now) : (at > prev || at <= now);
    if (crossed && frame_allowed) int_hold = 32;
    if (line_match_ && !prev_int) int_hold = 32;
    prev_int = line_match_;
    cpu.int_active = int_hold > 0 || ctc_channel_ >= 0;
}

void NextHardware::deliver_nmi(Cpu& cpu, const CpuBus& cpu_bus) {
    nmi_ts_ = 0;
    if (bus.nmi_pending == 0) return;
    bool accepted = false;
    nmi_ts_ = cpu.nmi(cpu_bus, accepted);
    if (!accepted) return;
    if (bus.nmi_pending & 2) {
        if (!bus.multiface.nmi_active) {
            bus.multiface.nmi_active = true;
            bus.multiface.invisible = false;
        }
        bus.nr02_gen_mf_nmi = true;
    }
    if (bus.nmi_pending & 1) {
        bus.nr02_gen_divmmc_nmi = true;
        bus.divmmc.nmi_active = true;
    }
    bus.nmi_pending = 0;
}

void NextHardware::daisy_step(uint8_t kind) {
    Im2Signals s;
    s.im2 = cur_im == 2;
    switch (static_cast<BusCycle>(kind)) {
    case BusCycle::OpcodeFetch: s.m1_n = false, s.iorq_n = true; break;
    case BusCycle::Io: s.m1_n = true, s.iorq_n = false; break;
    case BusCycle::InterruptAck: s.m1_n = false, s.iorq_n = false; break;
    default: s.m1_n = true, s.iorq_n = true; break;
    }
    s.reti_a = s.reti_b = reti_seen;
    std::array<Im2Inputs, kIm2Peripherals> in{};
    in[0].int_req = line_match_;
    in[0].int_en = true;
    in[11].int_req = frame_window_ && !(bus.port_ff & 0x40);
    in[11].int_en = true;
    if (ctc_channel_ >= 0) in[3 + ctc_channel_].int_req = in[3 + ctc_channel_].int_en = true;
    bus.im2.step(in, s);
    daisy_idle = bus.im2.is_idle();
    reti_seen = false;
}

uint32_t NextHardware::wait(uint16_t a, uint8_t kind, uint32_t ts) {
    const uint8_t* r = bus.next_regs.regs.data();
    if (im2_daisy && (r[0xC0] & 1) && !(daisy_idle && !int_inputs_active)) daisy_step(kind);
    const auto cycle = static_cast<BusCycle>(kind);
    if (cycle == BusCycle::Internal || cycle == BusCycle::InterruptAck) return 0;
    const bool memory = cycle != BusCycle::Io;
    if (memory && mem_wait && speed_mult == 8 && (a >= 0x4000 || !bus.bootrom_active)) ++sram_wait;
    const uint8_t mode = r[0x8F] & 3;
    if ((r[0x07] & 3) || (r[0x08] & 0x40) || mode == 2 || (mode == 3 && !bus.port_eff7_reg_2)) return 0;
    const uint8_t timing = bus.nr_03_machine_timing;
    if (memory) {
        const uint8_t page = bus.memory.mmu[a >> 13];
        if (page > 15) return 0;
        bool contended;
        if (timing & 2) {
            contended = (timing & 1) ? page >= 8 : (page & 2) != 0;
        } else {
            contended = page == 10 || page == 11;
        }
        if (!contended) return 0;
    } else if (!((a & 0xF002) == 0x1000 || !(a & 1) || (a & 0xC002) == 0x4000 || (a & 0xBFFF) == 0xBF3B)) {
        return 0;
    }
    const VideoTiming& t = bus.ula.timing;
    uint32_t first = 64;
    if (timing & 4) {
        first = 80;
    } else if (r[0x05] & 0x04) {
        first = 40;
    }
    const uint32_t per = bus.ula.tstates_per_line();
    const uint32_t tt = ts % (per * (t.vc_max + 1u));
    const uint32_t line = tt / per;
    if (line < first || line > first + 191) return 0;
    const uint32_t x = tt - line * per;
    if (x < t.active_start_in_line || x - t.active_start_in_line > 127) return 0;
    static constexpr uint8_t kPattern[8] = {6, 5, 4, 3, 2, 1, 0, 0};
    return kPattern[(x - t.active_start_in_line) & 7];
}

uint8_t NextHardware::int_data(bool breakpoints_enabled) {
    if (breakpoints_enabled) int_acked = true;
    const uint8_t* r = bus.next_regs.regs.data();
    const bool hardware = im2_daisy && (r[0xC0] & 1) && cur_im == 2;
    int code = -1;
    uint8_t source = 0;
    if (hardware) {
        const int p = bus.im2.first_active();
        if (p >= 0) {
            code = p;
            source = p == 0 ? 2 : (p >= 3 && p <= 6 ? 1 : 0);
        }
    }
    if (code < 0) {
        const int ch = bus.ctc.request();
        if (ch >= 0) {
            code = 3 + ch;
            source = 1;
        } else if (!hardware && (r[0x22] & 2) && line_condition()) {
            code = 0;
            source = 2;
        } else {
            code = 11;
            source = 0;
        }
    }
    if (code >= 3 && code <= 6) bus.ctc.acknowledge();
    const uint8_t result =
        (bus.im2_mode && (r[0xC0] & 1)) ? static_cast<uint8_t>((r[0xC0] & 0xE0) | code << 1) : uint8_t{0xFF};
    if (hook_mask & 0x40)
        queue(6, {source, result, bus.im2_mode, fetch_pc, instr_sp, event_line(), bus.frame_ts});
    return result;
}

void NextHardware::reti() {
    bus.ctc.reti();
    daisy_idle = false;
    reti_seen = true;
    if (hook_mask & 0x40) queue(7, {fetch_pc, event_line()});
}

bool NextHardware::retn_override(uint16_t* pc) {
    const uint8_t* r = bus.next_regs.regs.data();
    if (!bus.stackless_retn_pending || !(r[0xC0] & 0x08)) return false;
    *pc = static_cast<uint16_t>(r[0xC2] | r[0xC3] << 8);
    bus.stackless_retn_pending = false;
    return true;
}

void NextHardware::nmi_store_return(uint16_t pc) {
    bus.next_regs.regs[0xC2] = static_cast<uint8_t>(pc);
    bus.next_regs.regs[0xC3] = static_cast<uint8_t>(pc >> 8);
    bus.stackless_retn_pending = true;
}

bool NextHardware::begin_frame(Cpu& cpu) {
    if (frame_end_due_) {
        // The step that completed the frame also stopped it (events or a breakpoint); its end comes first.
        finish_frame(cpu);
        return false;
    }
    if (!frame_in_progress) {
        bus.ula_port.start_frame();
        if (bus.copper.mode == 3) {
            bus.copper.exec_addr = 0;
            bus.copper.dout_pending = false;
        }
        if (change_log_on) change_log_count = 0;
        frame_pos = 0;
        frame_in_progress = true;
    }
    step_ends_frame_ = false;
    return true;
}

void NextHardware::before_step(Cpu& cpu, const CpuBus& cpu_bus) {
    shift_ = std::min<uint8_t>(bus.next_regs.regs[0x07] & 3, max_speed);
    speed_mult = 1u << shift_;
    update_int_line(cpu);
    bus.frame_ts = frame_pos;
    instr_sp = cpu.sp();
    if (pc_history_enabled) pc_history.push(cpu.pc(), instr_sp);
    deliver_nmi(cpu, cpu_bus);
}

void NextHardware::after_step(Cpu& cpu, uint32_t tstates) {
    const uint32_t total = tstates + nmi_ts_ + dma_stall + sram_wait;
    dma_stall = sram_wait = 0;
    int_hold = int_hold > total ? int_hold - total : 0;
    cycle_count += total;
    if (int_acked) {
        int_acked = false;
        isr_active = true;
        isr_sp = cpu.sp();
    } else if (isr_active && isr_sp < cpu.sp()) {
        isr_active = false;
    }
    const uint64_t sum = uint64_t{total} + turbo_acc;
    const uint64_t p = sum >> shift_;
    turbo_acc = static_cast<uint32_t>(sum - (p << shift_));
    bus.ula.advance_clocks(2 * p);
    // The copper runs with the video pipeline; until then only its line record moves with the beam.
    bus.copper_last_vc = bus.ula.vc;
    const uint32_t elapsed = static_cast<uint32_t>(p);
    frame_pos += elapsed;
    for (Ay& ay : bus.ay) ay.run(elapsed);
    if (bus.ctc.running_any()) bus.ctc.advance(elapsed > 0x1FFFFFFF ? 0xFFFFFFFFu : elapsed * 8);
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
}

void NextHardware::end_frame(Cpu& cpu, bool stopped) {
    if (stopped || !frame_end_due_ || !events.empty()) return;
    finish_frame(cpu);
}

void NextHardware::finish_frame(Cpu& cpu) {
    frame_end_due_ = false;
    frame_in_progress = false;
    // The DMA stream's due time, the audio mix and the picture's last lines arrive with those devices.
    cpu.frame_ts = 0;
    bus.frame_ts = 0;
}

uint32_t NextHardware::step_instruction(Cpu& cpu, const CpuBus& cpu_bus) {
    if (cpu.pc() == 0x0103) log_boot_rom_text(cpu);
    update_int_line(cpu);
    deliver_nmi(cpu, cpu_bus);
    const uint32_t instr = cpu.step(cpu_bus);
    const uint32_t result = nmi_ts_ + instr + sram_wait;
    sram_wait = 0;
    int_hold = int_hold > result ? int_hold - result : 0;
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
