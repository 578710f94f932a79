// The Next's debug view over its CPU and hardware, owned by the machine and handed out by debug_access.
// Reads never change the machine (the memory read's last-RAM-byte latch aside, as the CPU's own reads).
#pragma once

#include "machines/cpu_operations.h"
#include "machines/debug_access.h"
#include "next/next_hardware.h"
#include "z80/cpu.h"

class NextDebugAccess final : public DebugAccess {
public:
    NextDebugAccess(NextHardware& hw, const Cpu& cpu) : hw_(hw), cpu_(cpu) {}

    uint16_t read_register(uint8_t id) const override { return read_cpu_register(state(), id); }
    uint8_t read_byte(uint16_t address) override { return hw_.read_mem(address); }
    uint8_t read_ram_page_byte(uint16_t page, uint16_t offset) const override;
    uint8_t read_sram_byte(uint16_t page, uint16_t offset) const override;
    uint8_t read_nextreg(uint8_t reg) const override { return hw_.read_nextreg(reg); }
    uint8_t read_nextreg_raw(uint8_t reg) const override { return hw_.bus.next_regs.regs[reg]; }
    bool read_flag(uint8_t id) const override { return read_cpu_flag(state(), id); }
    uint64_t scanline() const override { return hw_.event_line(); }
    uint64_t cycle_count() const override { return hw_.frame.cycle_count; }
    std::vector<uint32_t> pc_history() const override { return hw_.debug.pc_history().oldest_first(); }
    uint64_t divmmc_state() const override;
    uint64_t rom_paging_state() const override;
    bool iff1() const override { return state().iff1; }
    bool iff2() const override { return state().iff2; }
    uint8_t interrupt_mode() const override { return state().im; }
    bool halt_flag() const override { return state().halt; }
    int32_t port_value(uint16_t port) const override { return (port & 0xFF) == 0xFF ? hw_.bus.port_ff : -1; }
    uint64_t copper_state() const override;
    uint64_t physical_memory_size() const override { return hw_.bus.memory.ram.size(); }

private:
    Z80 state() const { return cpu_.fresh_state(); }

    NextHardware& hw_;
    const Cpu& cpu_;
};
