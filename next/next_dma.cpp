// The DMA on the Next's bus: its register port, immediate and timed transfers through the memory map and the port
// decoder, the bus time they take from the CPU, and the debug events and log they leave.
#include <algorithm>

#include "next/next_hardware.h"

namespace {

uint32_t saturating_add(uint32_t a, uint64_t b) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, 0xFFFFFFFFu));
}

}  // namespace

uint8_t NextHardware::dma_port_read(uint16_t port) {
    Dma& d = bus.dma;
    d.zxn_mode = (port & 0xFF) == 0x6B;
    const DmaStream& st = bus.dma_stream;
    if (st.active) {
        // A timed transfer's progress lives in the stream; the read-back shows it.
        d.src = st.src;
        d.dest = st.dest;
        d.counter = static_cast<uint16_t>(st.block_bytes > st.remaining ? st.block_bytes - st.remaining : 0);
    }
    return d.read();
}

void NextHardware::dma_port_write(uint16_t port, uint8_t v) {
    Dma& d = bus.dma;
    d.zxn_mode = (port & 0xFF) == 0x6B;
    d.write(v);
    if (d.stop) {
        // Dropped where it stands: no end event, no status change.
        d.stop = false;
        bus.dma_stream.active = false;
    }
    dma_start();
}

void NextHardware::dma_start() {
    // The bytes of a transfer may enable the DMA again, which runs the new transfer inside the one running. Past
    // kDmaMaxDepth transfers in progress such an enable waits until the transfer that made it returns. The budget
    // keeps a program that keeps enabling itself from holding the port write for ever: once it is spent, the
    // enable waits for the next DMA port write.
    if (!bus.dma.pending || dma_depth_ >= kDmaMaxDepth) return;
    if (dma_depth_ == 0) dma_budget_ = kDmaTransferBudget;
    // The DMA's memory writes go through the CPU's write path, whose 28 MHz wait bookkeeping belongs to the
    // instruction that started the transfer; the DMA charges its own time through dma_stall.
    const uint32_t cpu_waits = waits.sram_wait;
    while (bus.dma.pending && dma_budget_ > 0) {
        --dma_budget_;
        ++dma_depth_;
        dma_transfer();
        --dma_depth_;
    }
    waits.sram_wait = cpu_waits;
}

void NextHardware::dma_transfer() {
    Dma& d = bus.dma;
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
    dma_log.push(e);
    const DmaTiming t =
        dma_timing(a_is_src ? d.port_a_timing : d.port_b_timing, a_is_src ? d.port_b_timing : d.port_a_timing,
                   !e.src_io, d.prescaler, speed_mult, mem_wait);
    const uint8_t prescaler = d.prescaler;
    if (hook_mask & 0x20) dma_event(true, e, prescaler);

    if (d.auto_restart || (prescaler != 0 && (d.mode == 0 || d.mode == 2))) {
        // Timed: the first byte is due now and moves at the next step of the stream.
        bus.dma_stream = DmaStream{.active = true,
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
                                   .next_due = bus.frame_ts,
                                   .period = t.period,
                                   .rw_cost = t.rw_cost,
                                   .prescaler = prescaler};
        return;
    }

    // Immediate: the bus is held for the whole block, which the CPU pays for after the instruction.
    dma_stall = saturating_add(dma_stall, uint64_t{t.byte_time} * e.count);
    const uint32_t t0 = bus.frame_ts;
    uint16_t src = e.src;
    uint16_t dest = e.dest;
    for (uint32_t k = 0; k < e.count; ++k) {
        // An I/O destination sees each byte at its own time, for the devices that note when a write came.
        if (e.dest_io) bus.frame_ts = t0 + k * t.period;
        dma_write_byte(dest, e.dest_io, dma_read_byte(src, e.src_io));
        src = dma_step(src, e.src_mode);
        dest = dma_step(dest, e.dest_mode);
    }
    bus.frame_ts = t0;
    d.end_of_block = d.at_least_one = true;
    d.counter = d.block_len;
    d.loaded = d.auto_restart;
    if (hook_mask & 0x20) {
        DmaLogEntry end = e;
        end.src = src;
        end.dest = dest;
        dma_event(false, end, prescaler);
    }
}

void NextHardware::dma_stream_step(uint32_t now) {
    DmaStream& st = bus.dma_stream;
    if (!st.active || st.next_due > now) return;
    const uint32_t saved_ts = bus.frame_ts;
    const uint32_t limit = st.block_bytes >= 0x80000000u ? 0xFFFFFFFFu : std::max<uint32_t>(1, 2 * st.block_bytes);
    for (uint32_t moved = 0; moved < limit; ++moved) {
        dma_stall = saturating_add(dma_stall, st.rw_cost);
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
        bus.frame_ts = due;
        dma_write_byte(e.dest, e.dest_io, dma_read_byte(e.src, e.src_io));
        if (ended) {
            Dma& d = bus.dma;
            d.end_of_block = d.at_least_one = true;
            d.counter = d.block_len;
            d.loaded = false;
            if (d.auto_restart) d.load();
            if (hook_mask & 0x20) {
                e.src = src_after;
                e.dest = dest_after;
                dma_event(false, e, prescaler);
            }
        }
        if (!st.active || st.next_due > now) break;
    }
    bus.frame_ts = saved_ts;
}

void NextHardware::dma_frame_end(uint32_t frame_end) {
    DmaStream& st = bus.dma_stream;
    if (st.active) st.next_due = st.next_due > frame_end ? st.next_due - frame_end : 0;
}

uint8_t NextHardware::dma_read_byte(uint16_t a, bool io) { return io ? in(a) : read_mem(a); }

void NextHardware::dma_write_byte(uint16_t a, bool io, uint8_t v) {
    if (io) {
        out(a, v);
    } else {
        write_mem(a, v, bus.frame_ts);
    }
}

void NextHardware::dma_event(bool start, const DmaLogEntry& e, uint8_t prescaler) {
    const Sprites& sp = bus.sprites;
    queue(5, {e.src_mode, e.dest_mode, prescaler, static_cast<uint32_t>(sp.attr_index >> 3 & 0x7F), start, e.src_io,
              e.dest_io, e.src, e.dest, sp.pattern_index, memory_map.fetch_pc(), event_line(), e.count});
}
