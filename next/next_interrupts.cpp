// The Next's interrupt lines, the IM2 daisy chain and its acknowledge, RETI and RETN, and the NMIs.
#include "next/next_interrupts.h"

#include <array>

#include "next/next_beam.h"
#include "next/next_regs.h"

bool line_condition(const SpectrumNextBus& bus) {
    if (!line_interrupt_enabled(bus.next_regs)) return false;
    const VideoTiming& t = bus.ula.timing;
    const unsigned value = line_interrupt_line(bus.next_regs);
    const unsigned target = value == 0 ? t.vc_max : value - 1;
    return display_line(bus) == target && bus.ula.hc >= static_cast<uint16_t>(t.min_hactive + 243);
}

bool beam_crossed_int(const Ula& u) {
    const uint32_t line = u.timing.hc_max + 1u;
    const uint32_t now = u.vc * line + u.hc;
    const uint32_t prev = u.last_advance_from;
    const uint32_t at = u.timing.int_vc * line + u.timing.int_hc;
    return now >= prev ? (prev < at && at <= now) : (at > prev || at <= now);
}

void NextInterrupts::update_int_line(Cpu& cpu) {
    // Only the hardware IM2 vectors look at the interrupt mode; asking the core costs a call.
    if (im2_daisy_ && im2_hardware_vectors(bus_.next_regs)) cur_im = cpu.im();
    line_match_ = line_condition(bus_);
    frame_window_ = frame_window_now(bus_.ula);
    ctc_channel_ = bus_.ctc.request();
    const bool frame_allowed = !(bus_.port_ff & 0x40);
    int_inputs_active_ = line_match_ || (frame_window_ && frame_allowed) || ctc_channel_ >= 0;
    if (frame_allowed && beam_crossed_int(bus_.ula)) clock_.int_hold = 32;
    if (line_match_ && !clock_.prev_int) clock_.int_hold = 32;
    clock_.prev_int = line_match_;
    cpu.int_active = clock_.int_hold > 0 || ctc_channel_ >= 0;
}

void NextInterrupts::take_nmi(Cpu& cpu, const CpuBus& cpu_bus) {
    bool accepted = false;
    nmi_ts_ = cpu.nmi(cpu_bus, accepted);
    if (!accepted) return;
    SpectrumNextBus& bus = bus_;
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

void NextInterrupts::daisy_step(uint8_t kind) {
    Im2Signals s;
    s.im2 = cur_im == 2;
    switch (static_cast<BusCycle>(kind)) {
        case BusCycle::OpcodeFetch: s.m1_n = false, s.iorq_n = true; break;
        case BusCycle::Io: s.m1_n = true, s.iorq_n = false; break;
        case BusCycle::InterruptAck: s.m1_n = false, s.iorq_n = false; break;
        default: s.m1_n = true, s.iorq_n = true; break;
    }
    s.reti_a = s.reti_b = reti_seen_;
    std::array<Im2Inputs, kIm2Peripherals> in{};
    in[0].int_req = line_match_;
    in[0].int_en = true;
    in[11].int_req = frame_window_ && !(bus_.port_ff & 0x40);
    in[11].int_en = true;
    if (ctc_channel_ >= 0) in[3 + ctc_channel_].int_req = in[3 + ctc_channel_].int_en = true;
    bus_.im2.step(in, s);
    daisy_idle_ = bus_.im2.is_idle();
    reti_seen_ = false;
}

NextInterrupts::Acknowledge NextInterrupts::acknowledge(bool breakpoints_enabled) {
    if (breakpoints_enabled) int_acked_ = true;
    const NextRegs& r = bus_.next_regs;
    const bool hardware = im2_daisy_ && im2_hardware_vectors(r) && cur_im == 2;
    int code = -1;
    uint8_t source = 0;
    if (hardware) {
        const int p = bus_.im2.first_active();
        if (p >= 0) {
            code = p;
            source = p == 0 ? 2 : (p >= 3 && p <= 6 ? 1 : 0);
        }
    }
    if (code < 0) {
        const int ch = bus_.ctc.request();
        if (ch >= 0) {
            code = 3 + ch;
            source = 1;
        } else if (!hardware && line_interrupt_enabled(r) && line_condition(bus_)) {
            code = 0;
            source = 2;
        } else {
            code = 11;
            source = 0;
        }
    }
    if (code >= 3 && code <= 6) bus_.ctc.acknowledge();
    const uint8_t vector = (bus_.im2_mode && im2_hardware_vectors(r))
                               ? static_cast<uint8_t>(im2_vector_top(r) | code << 1)
                               : uint8_t{0xFF};
    return {vector, source};
}

void NextInterrupts::reti() {
    bus_.ctc.reti();
    daisy_idle_ = false;
    reti_seen_ = true;
}

bool NextInterrupts::retn_override(uint16_t* pc) {
    if (!bus_.stackless_retn_pending || !::nmi_stackless(bus_.next_regs)) return false;
    *pc = nmi_return_address(bus_.next_regs);
    bus_.stackless_retn_pending = false;
    return true;
}

void NextInterrupts::nmi_store_return(uint16_t pc) {
    bus_.next_regs.regs[0xC2] = static_cast<uint8_t>(pc);
    bus_.next_regs.regs[0xC3] = static_cast<uint8_t>(pc >> 8);
    bus_.stackless_retn_pending = true;
}

bool NextInterrupts::idle() const {
    // With the hardware vectors off the chain takes no part, and a RETI's mark on it waits for them to come on.
    const bool chain_idle = daisy_idle_ || !im2_daisy_ || !im2_hardware_vectors(bus_.next_regs);
    return clock_.int_hold == 0 && !line_interrupt_enabled(bus_.next_regs) && !bus_.nmi_pending && !isr_active_ &&
           !int_acked_ && chain_idle && !frame_window_now(bus_.ula) && !beam_crossed_int(bus_.ula);
}

void NextInterrupts::lower_for_quiet(Cpu& cpu) {
    clock_.prev_int = false;
    line_match_ = frame_window_ = false;
    ctc_channel_ = -1;
    int_inputs_active_ = false;
    cpu.int_active = false;
}

void NextInterrupts::on_nextreg(uint8_t reg, uint8_t value) {
    SpectrumNextBus& bus = bus_;
    NextRegs& nr = bus.next_regs;
    switch (reg) {
        case 0x22: bus.port_ff = static_cast<uint8_t>((bus.port_ff & ~0x40) | ((value & 0x04) << 4)); break;
        case 0xC0:
            bus.im2_mode = value & 1;
            bus.im2_vector_base = (value & 1) ? (value & 0xE0) : 0xFF;
            bus.ctc.vector_base = bus.im2_vector_base & 0xF8;
            if (!(value & 0x08)) bus.stackless_retn_pending = false;
            break;
        case 0xC4:
            nr.regs[0x22] = static_cast<uint8_t>((nr.regs[0x22] & ~2) | (value & 2));
            bus.port_ff = static_cast<uint8_t>((bus.port_ff & ~0x40) | ((value & 1) ? 0 : 0x40));
            break;
        case 0xC5: bus.ctc.set_int_enables(value); break;
        default: break;
    }
}
