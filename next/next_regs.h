// The NextReg file's fixed facts: every register's value after a hard reset, and which registers change the
// picture (a write to one first brings the video up to the current line).
#pragma once

#include <array>
#include <cstdint>

#include "next/next_bus.h"

const std::array<uint8_t, 256>& next_reg_reset_values();
bool is_video_register(uint8_t reg);
// Video registers whose value nothing but the picture uses (the CPU sees it only through a port): palettes,
// clip windows, scrolls, transparency, layer control. Not the Layer 2 banks, which also page memory, nor the
// display control of 0x69, the line offset or the copper's own registers.
bool picture_only_register(uint8_t reg);

// The register fields the machine's parts read, by name. The diagram gives the register's bits 7 to 0.
inline uint8_t cpu_speed(const NextRegs& r) { return r.regs[0x07] & 0x03; }            // NR 0x07: ------ss
inline bool contention_disabled(const NextRegs& r) { return r.regs[0x08] & 0x40; }     // NR 0x08: -c------
inline uint8_t scanline_weight(const NextRegs& r) { return r.regs[0x09] & 0x03; }      // NR 0x09: ------ww
inline bool divmmc_automap_enabled(const NextRegs& r) { return r.regs[0x0A] & 0x10; }  // NR 0x0A: ---a----
inline bool hz60(const NextRegs& r) { return r.regs[0x05] & 0x04; }                    // NR 0x05: -----h--
inline bool line_interrupt_enabled(const NextRegs& r) { return r.regs[0x22] & 0x02; }  // NR 0x22: ------e-
// NR 0x22 bit 0 and NR 0x23: the line the line interrupt is for.
inline unsigned line_interrupt_line(const NextRegs& r) { return (r.regs[0x22] & 1u) << 8 | r.regs[0x23]; }
inline uint8_t display_line_offset(const NextRegs& r) { return r.regs[0x64]; }       // NR 0x64: oooooooo
inline uint8_t paging_mode(const NextRegs& r) { return r.regs[0x8F] & 0x03; }        // NR 0x8F: ------mm
inline bool im2_hardware_vectors(const NextRegs& r) { return r.regs[0xC0] & 0x01; }  // NR 0xC0: -------h
inline bool nmi_stackless(const NextRegs& r) { return r.regs[0xC0] & 0x08; }         // NR 0xC0: ----s---
inline uint8_t im2_vector_top(const NextRegs& r) { return r.regs[0xC0] & 0xE0; }     // NR 0xC0: vvv-----
// NR 0xC2 and 0xC3: where a stackless NMI returns to.
inline uint16_t nmi_return_address(const NextRegs& r) {
    return static_cast<uint16_t>(r.regs[0xC2] | r.regs[0xC3] << 8);
}
