// The DMA on the Next's bus: its register port, immediate and timed transfers through the machine's memory and
// port paths, the bus time they take from the CPU, and the log and debug events they leave. Owns the log, the
// nesting counters and the stall; the transfer state itself is in the device record.
#pragma once

#include <cstdint>
#include <string>

#include "next/dma.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "next/next_time.h"

// The machine's paths a transferred byte takes at its own time: the CPU's memory map and port decoder with their
// effects, and where the CPU is for the events.
struct NextDmaPaths {
    void* machine = nullptr;
    uint8_t (*read)(void* machine, uint16_t a, bool io, NextTime when) = nullptr;
    void (*write)(void* machine, uint16_t a, bool io, uint8_t v, NextTime when) = nullptr;
    uint16_t (*fetch_pc)(const void* machine) = nullptr;
    uint16_t (*event_line)(const void* machine, NextTime when) = nullptr;
};

// The clock settings a transfer's byte times follow.
struct DmaClock {
    uint32_t speed_mult = 1;
    bool mem_wait = true;
};

class NextDmaBus {
public:
    NextDmaBus(SpectrumNextBus& bus, NextDebugHooks& hooks, NextDmaPaths paths);
    NextDmaBus(const NextDmaBus&) = delete;
    NextDmaBus& operator=(const NextDmaBus&) = delete;

    // The register port (low byte 0x0B or 0x6B) written at `now`; an enable runs the transfer before the write
    // returns, its bytes from that time on.
    uint8_t port_read(uint16_t port);
    void port_write(uint16_t port, uint8_t v, DmaClock clock, NextTime now);
    // A timed transfer moves the bytes due by `now`'s frame position, each at its due time.
    void run_to(NextTime now) {
        if (bus_.dma_stream.active) stream_step(now);
    }
    void stream_step(NextTime now);
    // The frame end's shift of the timed transfer's due time.
    void frame_end(uint32_t frame_end);
    std::string report() const { return dma_report_text(log); }

    static constexpr unsigned kMaxDepth = 4;          // transfers in progress inside each other
    static constexpr unsigned kTransferBudget = 256;  // transfers one DMA port write may set off
    DmaLog log;                                       // not saved: a loaded state starts it empty
    uint32_t stall = 0;                               // bus time the CPU owes the transfers, paid after the instruction

private:
    // While a timed transfer runs, its addresses and count are the register file's, as any port access sees them.
    void take_stream_progress();
    void start(DmaClock clock, NextTime now);
    void transfer(DmaClock clock, NextTime now);
    void move_byte(uint16_t src, bool src_io, uint16_t dest, bool dest_io, NextTime when) {
        paths_.write(paths_.machine, dest, dest_io, paths_.read(paths_.machine, src, src_io, when), when);
    }
    void event(bool start, const DmaLogEntry& e, uint8_t prescaler, NextTime when);

    SpectrumNextBus& bus_;
    NextDebugHooks& hooks_;
    NextDmaPaths paths_;
    unsigned depth_ = 0;   // transfers in progress inside each other
    unsigned budget_ = 0;  // transfers the outermost one may still set off
};
