// The read-only debug view a machine may give beyond the Machine operations: registers, flags, memory by
// address and by physical page, NextRegs, the beam line, counters, the instruction history and device states.
// Only the Next has one; the breakpoint-condition evaluator and the scripts read through it.
#pragma once

#include <cstdint>
#include <vector>

class DebugAccess {
public:
    virtual ~DebugAccess() = default;

    // 0 A, 1 F, 2 B, 3 C, 4 D, 5 E, 6 H, 7 L, 8 AF, 9 BC, 10 DE, 11 HL, 12 IX, 13 IY, 14 SP, 15 PC, 16 I, 17 R,
    // 18 AF', 19 BC', 20 DE', 21 HL'; others read 0.
    virtual uint16_t read_register(uint8_t id) const = 0;                          // 0
    virtual uint8_t read_byte(uint16_t address) = 0;                               // 1
    virtual uint8_t read_ram_page_byte(uint16_t page, uint16_t offset) const = 0;  // 2
    virtual uint8_t read_sram_byte(uint16_t page, uint16_t offset) const = 0;      // 3
    virtual uint8_t read_nextreg(uint8_t reg) const = 0;                           // 4
    virtual uint8_t read_nextreg_raw(uint8_t reg) const = 0;                       // 5
    // 0 S, 1 Z, 2 H, 3 P/V, 4 N, 5 C; 6 and 7 read C too.
    virtual bool read_flag(uint8_t id) const = 0;          // 6
    virtual uint64_t scanline() const = 0;                 // 7
    virtual uint64_t cycle_count() const = 0;              // 8
    virtual std::vector<uint32_t> pc_history() const = 0;  // 9: pc in bits 0-15, sp in 16-31, oldest first
    virtual uint64_t divmmc_state() const = 0;             // 10
    virtual uint64_t rom_paging_state() const = 0;         // 11
    virtual bool iff1() const = 0;                         // 12
    virtual bool iff2() const = 0;                         // 13
    virtual uint8_t interrupt_mode() const = 0;            // 14
    virtual bool halt_flag() const = 0;                    // 15
    virtual int32_t port_value(uint16_t port) const = 0;   // 16: -1 for a port without a readable latch
    virtual uint64_t copper_state() const = 0;             // 17
    // Bytes of physical memory, ROMs included: pages past it have no byte to read.
    virtual uint64_t physical_memory_size() const = 0;  // 18
};
