// A machine's CPU: one core instance in libcpucore plus `inner`, a mirror of its Z80 record.
// The two are synced lazily: pushed before the core runs only when edited, pulled only when read after a run.
// The machine supplies the CpuBus for each step and resets frame_ts at its frame boundaries.
#pragma once

#include <cstdint>

#include "cpucore.h"
#include "z80_record.h"

struct Cpu {
    void* handle = nullptr;     // core instance; created by the first push or pull that needs it
    bool push_pending = true;   // inner was edited and must reach the core before it runs
    bool pull_pending = false;  // the core has run since inner was last refreshed
    Z80 inner{};                // power-on values, z80n on; classic models switch it off
    bool int_active = false;    // maskable interrupt line, sampled by every step
    uint32_t frame_ts = 0;      // T-states into the current frame; only step and nmi advance it

private:
    // The bound entry point, cached when the core instance is created.
    uint32_t (*execute_next_)(void*, const CpuBus*, uint32_t, uint8_t) = nullptr;

public:
    Cpu() = default;
    ~Cpu();
    Cpu(Cpu&& other) noexcept;
    Cpu& operator=(Cpu&& other) noexcept;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void push_state();
    void pull_state();
    // For callers that may not change the Cpu: out holds a copy of inner and is refilled from the core
    // when the core has run; its z80n stays as passed.
    static void read_state(void* handle, bool pull_pending, Z80& out);
    // The same for this Cpu: its registers as they stand now, the Cpu left as it is.
    Z80 fresh_state() const {
        Z80 s = inner;
        read_state(handle, pull_pending, s);
        return s;
    }
    // The mirror, up to date and marked for the next push; edit it freely.
    Z80& state_mut();

    uint16_t pc() const;
    uint16_t sp() const;
    uint16_t bc() const;
    uint8_t im() const;
    // A DD/FD prefix step ran and its instruction has not yet; the blob grows by the prefix kind then.
    bool prefix_pending() const;

    // One instruction (or interrupt acceptance, or halted idle cycle); returns its T-states.
    // Inline: the machines call it for every instruction.
    [[gnu::always_inline]] uint32_t step(const CpuBus& bus) {
        if (push_pending || !handle) push_state();
        const uint32_t tstates = execute_next_(handle, &bus, frame_ts, int_active);
        pull_pending = true;
        frame_ts += tstates;
        return tstates;
    }
    // Tries to take an NMI; a refused one sets accepted false and takes 0 T-states.
    uint32_t nmi(const CpuBus& bus, bool& accepted);
};
