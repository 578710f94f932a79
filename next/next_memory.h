// The Next's memory map as the CPU and the DMA see it: the 8 KiB MMU over 4 MiB, the overlays of the lower 16 KiB
// (boot ROM, Multiface, divMMC, Layer 2, configuration mode, alternate ROM), the legacy paging ports turned into
// MMU contents, and the divMMC's automatic paging at its fetch entry points. Reports to its hooks what others see.
// The CPU's accesses take the record from the caller, which reads it at its fixed place in the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "debugger/debug_event.h"
#include "next/next_bus.h"
#include "next/next_regs.h"
#include "next/next_time.h"
#include "next/next_waits.h"

// What decides whether the 48K BASIC ROM (ROM 3) shows at a fetch address, for the divMMC's entry points.
struct Rom3Inputs {
    uint8_t nr_8c = 0;         // NextReg 0x8C: the alternate ROM and its override bits
    uint8_t machine_type = 0;  // NextReg 0x03's machine type
    bool port_7ffd_rom_bit = false;
    bool port_1ffd_rom_bit = false;
    bool slot_rom = false;  // the MMU slot of the address shows the ROM
    bool mf_enable = false;
    bool layer2_read = false;
    bool config_mode = false;
};
bool rom3_paged(const Rom3Inputs& in);

// What the memory map tells the rest of the machine: the picture must catch up with the beam before the screen
// changes, and the debug events of the watches it was given, each at the time of the access that made it.
class NextMemoryHooks {
public:
    virtual void before_screen_write(NextTime now) = 0;
    // Port 0x7FFD's write: the change log counts it, and the screen bank may change.
    virtual void before_screen_switch(NextTime now) = 0;
    virtual void watched_write(uint16_t a, uint8_t v, NextTime now) = 0;
    // source: 0 NextReg, 1 port, 2 +3
    virtual void paging_changed(uint8_t slot, uint8_t page, uint8_t source, NextTime now) = 0;
    virtual void divmmc_paging(uint8_t ram_bank, bool active, bool conmem, bool mapram, uint16_t a, NextTime now) = 0;
    virtual void rst_fetched(uint8_t rst, bool divmmc_mapped, uint16_t a, NextTime now) = 0;

protected:
    ~NextMemoryHooks() = default;
};

class NextMemoryMap {
public:
    NextMemoryMap(SpectrumNextBus& bus, NextWaits& waits, NextMemoryHooks& hooks)
        : bus_(bus), waits_(waits), hooks_(hooks) {}

    // Inline: with no overlay up, an access is the MMU's page and an index.
    uint8_t read(SpectrumNextBus& bus, uint16_t a) {
        if (overlay_active_) return read_mem(a);
        MemoryNext& m = bus.memory;
        const uint8_t p = m.mmu[a >> 13];
        if (p < kMmuRom)
            return m.last_ram_byte = m.read_phys(kNextRamBase + p * uint32_t{kNextPageSize} + (a & 0x1FFF));
        return a >= 0x4000 ? m.last_ram_byte : m.read_phys(m.rom_bank * 0x4000u + a);
    }
    // Every M1 cycle: the divMMC's entry and exit points, the NMI pages and the RETN tracking. Inline: with
    // automatic paging off, nothing pending and no divMMC or RST events wanted, only the RETN watch and the
    // Multiface's port delay have anything to do.
    uint8_t fetch(SpectrumNextBus& bus, uint16_t a, NextTime now) {
        const DivMMC& d = bus.divmmc;
        if (divmmc_automap_enabled(bus.next_regs) || d.automap_hold_on || d.automap_hold_off || watch_fetches_ ||
            d.retn_state != RetnState::Waiting || bus.multiface.retn_state != RetnState::Waiting ||
            bus.multiface.nmi_active)
            return fetch_full(a, now);
        fetch_pc_ = a;
        if (d.automap) bus.divmmc.nmi_active = false;
        bus.multiface.port_io_dly = false;
        recompute_overlay(bus);
        const uint8_t b = read(bus, a);
        if (b == 0xED) track_retn(b);  // the only byte either watch, both waiting, reacts to
        return b;
    }
    // False when the write left plain RAM as it was, which a repeated pass of a poll loop may do.
    bool write(const SpectrumNextBus& bus, uint16_t a, uint8_t v, NextTime now) {
        const bool same = leaves_as_is(bus, a, v);
        write_mem(a, v, now);
        return !same;
    }
    // True only for a write to plain RAM, away from the screen, of the byte already there.
    bool leaves_as_is(const SpectrumNextBus& bus, uint16_t a, uint8_t v) const {
        if (a < 0x5B00 || bus.layer2.map_wr_en || watch_writes_) return false;
        const MemoryNext& m = bus.memory;
        const uint8_t p = m.mmu[a >> 13];
        const uint32_t at = kNextRamBase + p * uint32_t{kNextPageSize} + (a & 0x1FFF);
        return p < kMmuRom && at < m.ram.size() && m.ram[at] == v;
    }
    // The address of the last opcode fetch, which the debug events report.
    uint16_t fetch_pc() const { return fetch_pc_; }
    void set_fetch_pc(uint16_t pc) { fetch_pc_ = pc; }

    // Memory as the CPU sees it, without watches (the last-RAM-byte latch aside), and the MMU write rule alone.
    uint8_t read_mem(uint16_t a);
    // The same without even the latch moving: for the traces, which must not change the run.
    uint8_t peek_quietly(uint16_t a) {
        const uint8_t latch = bus_.memory.last_ram_byte;
        const uint8_t v = read_mem(a);
        bus_.memory.last_ram_byte = latch;
        return v;
    }
    void write_mem(uint16_t a, uint8_t v, NextTime now);
    void mmu_write(uint16_t a, uint8_t v);
    std::optional<uint8_t> ram_page_at(uint16_t a) const {
        const uint8_t p = bus_.memory.mmu[a >> 13];
        return p < kMmuRom ? std::optional<uint8_t>(p) : std::nullopt;
    }

    // Paging
    bool set_mmu_slot(uint8_t slot, uint8_t page);
    bool write_bank(uint8_t page, std::span<const uint8_t> data);
    // An MMU slot and its NextReg mirror; source as the paging event reports it.
    void set_mmu(uint8_t slot, uint8_t page, uint8_t source, NextTime now);
    void set_mmu_pair(uint8_t slot, uint8_t page, uint8_t source, NextTime now);
    void apply_special_paging(NextTime now);
    void leave_special_paging(NextTime now);
    void write_7ffd(uint8_t v, NextTime now);
    void write_dffd(uint8_t v, NextTime now);
    void write_1ffd(uint8_t v, NextTime now);
    void write_eff7(uint8_t v, NextTime now);
    // The legacy paging refresh, in parts: (a) slots 6-7 and the +3 special paging, (b) slots 0-1, (c) the ROM.
    void refresh_top(NextTime now);
    void refresh_bottom(NextTime now);
    void refresh_rom();
    // The MMU and its NextReg mirror as a reset leaves them.
    void reset_mmu() {
        bus_.memory.mmu = kResetMmu;
        std::copy(kResetMmu.begin(), kResetMmu.end(), bus_.next_regs.regs.begin() + 0x50);
    }
    // NextRegs 0x04 (configuration mode's ROM bank), 0x50-0x57 (the MMU), 0x8C (the alternate ROM), 0x8E and
    // 0x8F (the legacy paging), after the register file has stored the value.
    void on_nextreg(uint8_t reg, uint8_t value, NextTime now);
    // Port 0xE3: the divMMC's memory and its bank.
    void divmmc_control_write(uint8_t v);

    // Whether an overlay may cover the CPU's view, brought up to date when one of its inputs changes.
    void recompute_overlay() { recompute_overlay(bus_); }
    void recompute_overlay(const SpectrumNextBus& bus) {
        overlay_active_ = bus.bootrom_active || bus.multiface.mf_enable || bus.divmmc.conmem || bus.divmmc.automap ||
                          bus.layer2.map_rd_en || bus.nr_03_config_mode || (bus.next_regs.regs[0x8C] & 0xC0) == 0x80;
    }
    // After a reset, until the next fetch: every access takes the full path.
    void assume_overlay() { overlay_active_ = true; }

    // The events it reports of those wanted: writes in the range, paging, RST fetches, the divMMC's paging.
    void set_watches(HookMask mask, MemWatchRange range) {
        watch_writes_ = mask & kHookMemWrite;
        report_paging_ = mask & kHookPaging;
        report_rst_ = mask & kHookRst;
        report_divmmc_ = mask & kHookDivmmc;
        watch_fetches_ = mask & (kHookRst | kHookDivmmc);
        range_ = range;
    }

private:
    uint8_t fetch_full(uint16_t a, NextTime now);
    // The divMMC's and the Multiface's watch for the ED 45 of a RETN, with the opcode byte fetched.
    void track_retn(uint8_t b);

    SpectrumNextBus& bus_;
    NextWaits& waits_;
    NextMemoryHooks& hooks_;
    bool overlay_active_ = true;
    uint16_t fetch_pc_ = 0;
    std::array<uint8_t, 4> divmmc_seen_{};  // what the last divMMC paging event reported
    bool watch_writes_ = false, report_paging_ = false, report_rst_ = false, report_divmmc_ = false;
    bool watch_fetches_ = false;
    MemWatchRange range_;
};
