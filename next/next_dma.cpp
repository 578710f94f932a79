// The DMA on the Next's bus: its register port, immediate and timed transfers through the memory map and the port
// decoder, the bus time they take from the CPU, and the debug events and log they leave.
#include <algorithm>

#include "next/next_dma.h"

namespace {

uint32_t saturating_add(uint32_t a, uint64_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, 0xFFFFFFFFu));
}

}  // namespace

NextDmaBus::NextDmaBus(SpectrumNextBus& bus, NextDebugHooks& hooks, NextDmaPaths paths)
    : bus_(bus), hooks_(hooks), paths_(paths) {}

void NextDmaBus::take_stream_progress() {
    const DmaStream& st = bus_.dma_stream;
    if (!st.active) return;
    Dma& d = bus_.dma;
    d.src = st.src;
    d.dest = st.dest;
    d.counter = static_cast<uint16_t>(st.block_bytes > st.remaining ? st.block_bytes - st.remaining : 0);
}

uint8_t NextDmaBus::port_read(uint16_t port) {
    Dma& d = bus_.dma;
    d.zxn_mode = (port & 0xFF) == 0x6B;
    take_stream_progress();
    return d.read();
}

void NextDmaBus::port_write(uint16_t port, uint8_t v, DmaClock clock, NextTime now) {
    Dma& d = bus_.dma;
    d.zxn_mode = (port & 0xFF) == 0x6B;
    // Taken before the byte: a disable then leaves the addresses where the transfer stopped, for a continue.
    take_stream_progress();
    d.write(v);
    if (d.stop) {
        // Dropped where it stands: no end event, no status change.
        d.stop = false;
        bus_.dma_stream.active = false;
    }
    start(clock, now);
}

void NextDmaBus::start(DmaClock clock, NextTime now) {
    // The bytes of a transfer may enable the DMA again, which runs the new transfer inside the one running. Past
    // kMaxDepth transfers in progress such an enable waits until the transfer that made it returns. The budget
    // keeps a program that keeps enabling itself from holding the port write for ever: once it is spent, the
    // enable waits for the next DMA port write.
    if (!bus_.dma.pending || depth_ >= kMaxDepth) return;
    if (depth_ == 0) budget_ = kTransferBudget;
    while (bus_.dma.pending && budget_ > 0) {
        --budget_;
        ++depth_;
        transfer(clock, now);
        --depth_;
    }
}

void NextDmaBus::transfer(DmaClock clock, NextTime now) {
    Dma& d = bus_.dma;
    d.pending = false;
    const bool a_is_src = d.dir_a_to_b;
    DmaLogEntry e;
    e.count = d.byte_count();
    e.src = d.src;
    e.dest = d.dest;
    e.src_io = a_is_src ? d.port_a_is_io : d.port_b_is_io;
    e.dest_io = a_is_src ? d.port_b_is_io : d.port_a_is_io;
    e.src_mode = a_is_src ? d.port_a_mode : d.port_b_mode;
    e.dest_mode = a_is_src ? d.port_b_mode : d.port_a_mode;
    log.push(e);
    const DmaTiming t =
        dma_timing(a_is_src ? d.port_a_timing : d.port_b_timing, a_is_src ? d.port_b_timing : d.port_a_timing,
                   !e.src_io, d.prescaler, clock.speed_mult, clock.mem_wait);
    const uint8_t prescaler = d.prescaler;
    if (hooks_.wants(kHookDma)) event(true, e, prescaler, now);

    if (d.auto_restart || (prescaler != 0 && (d.mode == 0 || d.mode == 2))) {
        // Timed: the first byte is due now and moves at the next step of the stream.
        bus_.dma_stream = DmaStream{.active = true,
                                    .src = e.src,
                                    .dest = e.dest,
                                    .src_io = e.src_io,
                                    .dest_io = e.dest_io,
                                    .src_mode = e.src_mode,
                                    .dest_mode = e.dest_mode,
                                    .remaining = e.count,
                                    .block_bytes = e.count,
                                    .start_src = e.src,
                                    .start_dest = e.dest,
                                    .auto_restart = d.auto_restart,
                                    .next_due = now.frame_ts,
                                    .period = t.period,
                                    .rw_cost = t.rw_cost,
                                    .prescaler = prescaler};
        return;
    }

    // Immediate: the bus is held for the whole block, which the CPU pays for after the instruction.
    stall = saturating_add(stall, uint64_t{t.byte_time} * e.count);
    uint16_t src = e.src;
    uint16_t dest = e.dest;
    for (uint32_t k = 0; k < e.count; ++k) {
        // An I/O destination sees each byte at its own time, for the devices that note when a write came.
        move_byte(src, e.src_io, dest, e.dest_io, e.dest_io ? now.at(now.frame_ts + k * t.period) : now);
        src = dma_step(src, e.src_mode);
        dest = dma_step(dest, e.dest_mode);
    }
    d.end_of_block = d.at_least_one = true;
    d.counter = d.block_len;
    d.loaded = d.auto_restart;
    // The address counters stay where the block ended, so a continue goes on from there.
    d.src = src;
    d.dest = dest;
    if (hooks_.wants(kHookDma)) {
        DmaLogEntry end = e;
        end.src = src;
        end.dest = dest;
        event(false, end, prescaler, now);
    }
}

void NextDmaBus::stream_step(NextTime now) {
    DmaStream& st = bus_.dma_stream;
    if (!st.active || st.next_due > now.frame_ts) return;
    const uint32_t limit = st.block_bytes >= 0x80000000u ? 0xFFFFFFFFu : std::max<uint32_t>(1, 2 * st.block_bytes);
    for (uint32_t moved = 0; moved < limit; ++moved) {
        stall = saturating_add(stall, st.rw_cost);
        // Taken now: moving the byte may reprogram the DMA and replace the stream.
        DmaLogEntry e{st.block_bytes, st.src, st.dest, st.src_io, st.dest_io, st.src_mode, st.dest_mode};
        const uint8_t prescaler = st.prescaler;
        st.src = dma_step(st.src, st.src_mode);
        st.dest = dma_step(st.dest, st.dest_mode);
        const uint32_t due = st.next_due;
        st.next_due += st.period;
        if (st.remaining > 0) --st.remaining;
        bool ended = false;
        if (st.remaining == 0) {
            if (st.auto_restart) {
                st.src = st.start_src;
                st.dest = st.start_dest;
                st.remaining = st.block_bytes;
            } else {
                st.active = false;
                ended = true;
            }
        }
        const uint16_t src_after = st.src;
        const uint16_t dest_after = st.dest;
        move_byte(e.src, e.src_io, e.dest, e.dest_io, now.at(due));
        if (ended) {
            Dma& d = bus_.dma;
            d.end_of_block = d.at_least_one = true;
            d.counter = d.block_len;
            d.loaded = false;
            d.src = src_after;
            d.dest = dest_after;
            if (d.auto_restart) d.load();
            if (hooks_.wants(kHookDma)) {
                e.src = src_after;
                e.dest = dest_after;
                event(false, e, prescaler, now.at(due));
            }
        }
        if (!st.active || st.next_due > now.frame_ts) break;
    }
}

void NextDmaBus::frame_end(uint32_t frame_end) {
    DmaStream& st = bus_.dma_stream;
    if (st.active) st.next_due = st.next_due > frame_end ? st.next_due - frame_end : 0;
}

void NextDmaBus::event(bool start, const DmaLogEntry& e, uint8_t prescaler, NextTime when) {
    const Sprites& sp = bus_.sprites;
    hooks_.queue(DebugEventKind::Dma,
                 {e.src_mode, e.dest_mode, prescaler, static_cast<uint32_t>(sp.attr_index >> 3 & 0x7F), start, e.src_io,
                  e.dest_io, e.src, e.dest, sp.pattern_index, paths_.fetch_pc(paths_.machine),
                  paths_.event_line(paths_.machine, when), e.count});
}
