// The Next's maskable and non-maskable interrupts: the frame, line and CTC inputs sampled before each instruction,
// the hardware IM2 daisy chain following the bus cycles, the acknowledge and RETI, the handler tracking, and the
// NMIs with their stackless return. Owns the per-instruction interrupt state; the chips' state is the bus's.
#pragma once

#include <cstdint>

#include "next/next_bus.h"
#include "next/next_frame_state.h"
#include "next/next_regs.h"
#include "z80/cpu.h"

// The line interrupt's condition: NextReg 0x22 bit 1 on and the beam past the pixels of the line 0x22/0x23 name.
bool line_condition(const SpectrumNextBus& bus);
// The beam inside the frame interrupt's 32-clock window.
inline bool frame_window_now(const Ula& u) {
    return u.vc == u.timing.int_vc && static_cast<uint16_t>(u.hc - u.timing.int_hc) < 32;
}
// The last beam advance passed the frame interrupt's position.
bool beam_crossed_int(const Ula& u);

class NextInterrupts {
public:
    NextInterrupts(SpectrumNextBus& bus, NextFrameState& clock) : bus_(bus), clock_(clock) {}

    // Off, the acknowledge gives the CTC's or the frame's vector without the hardware chain's priorities.
    void set_daisy(bool enabled) { im2_daisy_ = enabled; }
    bool daisy() const { return im2_daisy_; }

    // The interrupt line before each instruction: frame and line pulses, the CTC's level.
    void update_int_line(Cpu& cpu);
    // The hardware IM2 daisy chain follows the bus cycles while it or an interrupt input is busy. Asked every
    // cycle, so the record comes from the caller, read at its fixed place in the machine.
    bool daisy_watching(const SpectrumNextBus& bus) const {
        return im2_daisy_ && im2_hardware_vectors(bus.next_regs) && !(daisy_idle_ && !int_inputs_active_);
    }
    void daisy_step(uint8_t kind);

    struct Acknowledge {
        uint8_t vector = 0xFF;  // the byte the CPU reads in the acknowledge cycle
        uint8_t source = 0;     // 0 frame, 1 CTC, 2 line: what the debug event reports
    };
    Acknowledge acknowledge(bool breakpoints_enabled);
    void reti();
    bool retn_override(uint16_t* pc);
    bool nmi_stackless() const { return ::nmi_stackless(bus_.next_regs); }
    void nmi_store_return(uint16_t pc);

    // NextRegs 0x22 (the line interrupt and the frame interrupt's mask), 0xC0 (the IM2 vectors and the stackless
    // NMI), 0xC4 and 0xC5 (the interrupt enables), after the register file has stored the value.
    void on_nextreg(uint8_t reg, uint8_t value);
    // A pending NMI taken before the instruction; its T-states count with the instruction's.
    void deliver_nmi(Cpu& cpu, const CpuBus& cpu_bus) {
        nmi_ts_ = 0;
        if (bus_.nmi_pending) take_nmi(cpu, cpu_bus);
    }
    uint32_t nmi_tstates() const { return nmi_ts_; }
    // After an instruction of that many CPU T-states: what is left of the INT pulse.
    void shorten_pulse(uint64_t tstates) {
        clock_.int_hold = clock_.int_hold > tstates ? static_cast<uint32_t>(clock_.int_hold - tstates) : 0;
    }
    // After an instruction: an acknowledged interrupt's handler begins, a handler ends when its stack unwinds.
    void track_handler(const Cpu& cpu) {
        if (int_acked_) {
            int_acked_ = false;
            isr_active_ = true;
            isr_sp_ = cpu.sp();
        } else if (isr_active_ && isr_sp_ < cpu.sp()) {
            isr_active_ = false;
        }
    }
    bool in_interrupt(const Cpu& cpu) const { return isr_active_ && isr_sp_ >= cpu.sp(); }

    // No pulse, line interrupt, NMI, handler or chain activity, and the beam away from the frame interrupt: the
    // line stays low until the beam reaches the frame interrupt's position.
    bool idle() const;
    // What the interrupt-line updates a quiet stretch skips would leave: no input active, the line low.
    void lower_for_quiet(Cpu& cpu);
    // The beam clocks from now to the frame interrupt's position; UINT32_MAX when it is behind the beam.
    uint32_t clocks_to_frame_int() const {
        const Ula& u = bus_.ula;
        const uint32_t line = u.timing.hc_max + 1u;
        const uint32_t pos = u.vc * line + u.hc;
        const uint32_t at = u.timing.int_vc * line + u.timing.int_hc;
        return at > pos ? at - pos : UINT32_MAX;
    }

    // NextReg 0xC0 back to 0: the chain starts over. A restored state's chain looks at itself at the next cycle.
    void reset_chain() {
        daisy_idle_ = true;
        reti_seen_ = false;
    }
    void restored() { daisy_idle_ = false; }

    uint8_t cur_im = 0;  // the CPU's interrupt mode at the last line update, while the hardware vectors are on

private:
    void take_nmi(Cpu& cpu, const CpuBus& cpu_bus);

    SpectrumNextBus& bus_;
    NextFrameState& clock_;
    bool im2_daisy_ = true;
    bool int_inputs_active_ = false;
    bool daisy_idle_ = true;
    bool reti_seen_ = false;
    bool int_acked_ = false;
    bool isr_active_ = false;
    uint16_t isr_sp_ = 0;
    uint32_t nmi_ts_ = 0;  // the T-states of the NMI taken before the current instruction
    // Set by the interrupt line update, read by the daisy chain and the acknowledge within the instruction.
    bool line_match_ = false;
    bool frame_window_ = false;
    int ctc_channel_ = -1;
};
