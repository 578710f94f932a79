// The Next's DMA controller, programmed like a Z80-DMA: the register file with its write sequencer and read-back,
// the timed transfer in progress, and the log of recent transfers. Moving the bytes through the memory map and the
// port decoder is the machine's (next/next_dma.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/enum_variants.h"
#include "common/fixed_ring.h"

// What the next byte written to the DMA port is: a base register byte (Idle) or one of its follow-on bytes.
enum class DmaSeq : uint32_t {
    Idle = 0,
    R0PortALo,
    R0PortAHi,
    R0LenLo,
    R0LenHi,
    R1Timing,
    R1Prescaler,
    R2Timing,
    R2Prescaler,
    R3Mask,
    R3Match,
    R4PortBLo,
    R4PortBHi,
    R6ReadMask,
};
template <>
struct EnumVariants<DmaSeq> {
    static constexpr uint32_t count = 14;
};

struct Dma {
    bool dir_a_to_b = true;  // WR0 bit 2: port A is the source
    uint16_t port_a_start = 0;
    uint16_t block_len = 0;  // as written; byte_count() turns it into bytes
    bool port_a_is_io = false;
    uint8_t port_a_mode = 1;  // address step: 0 decrement, 1 increment, 2-3 fixed
    bool port_b_is_io = false;
    uint8_t port_b_mode = 1;
    uint8_t port_a_timing = 0;  // cycle length code 0-3
    uint8_t port_b_timing = 0;
    uint8_t prescaler = 0;  // 0: none
    uint8_t mode = 1;       // WR4: 0 byte, 1 continuous, 2 burst, 3 runs as continuous
    uint16_t port_b_start = 0;
    bool auto_restart = false;
    bool zxn_mode = false;  // the last access went to port 0x6B (Next mode) rather than 0x0B
    uint16_t src = 0;       // address counters: a load sets them, a transfer leaves them where it ended
    uint16_t dest = 0;
    uint16_t counter = 0;  // shown by the read-back
    bool loaded = false;   // src and dest set (by a load or a continue) since the last transfer
    bool pending = false;  // an enable waits for the end of the port write
    bool stop = false;     // a disable or reset waits for the end of the port write
    bool end_of_block = true;
    bool at_least_one = false;
    uint8_t read_mask = 0x7F;  // bits 0-6 pick the read-back registers
    uint8_t read_idx = 0;      // read-back position of the next read, taken mod 7
    DmaSeq seq = DmaSeq::Idle;
    uint8_t reg_temp = 0;      // the last base register byte, whose bits say which follow-on bytes come
    bool status_next = false;  // read status byte: the next read is the status, outside the masked sequence

    void write(uint8_t v);  // one byte written to the register port
    uint8_t read();         // the next read-back register: status, counter, then port A's and port B's addresses
    uint8_t status() const { return static_cast<uint8_t>(0x3A ^ (at_least_one | end_of_block << 5)); }
    void load();
    // Next mode moves the length (at least one byte), Z80-DMA mode one more than the length.
    uint32_t byte_count() const { return zxn_mode ? (block_len ? block_len : 1u) : block_len + 1u; }

private:
    void write_base(uint8_t v);
    void command(uint8_t v);
    void enable();
};

template <class V>
void visit_fields(V& v, Dma& r) {
    v("dir_a_to_b", r.dir_a_to_b);
    v("port_a_start", r.port_a_start);
    v("block_len", r.block_len);
    v("port_a_is_io", r.port_a_is_io);
    v("port_a_mode", r.port_a_mode);
    v("port_b_is_io", r.port_b_is_io);
    v("port_b_mode", r.port_b_mode);
    v("port_a_timing", r.port_a_timing);
    v("port_b_timing", r.port_b_timing);
    v("prescaler", r.prescaler);
    v("mode", r.mode);
    v("port_b_start", r.port_b_start);
    v("auto_restart", r.auto_restart);
    v("zxn_mode", r.zxn_mode);
    v("src", r.src);
    v("dest", r.dest);
    v("counter", r.counter);
    v("loaded", r.loaded);
    v("pending", r.pending);
    v("stop", r.stop);
    v("end_of_block", r.end_of_block);
    v("at_least_one", r.at_least_one);
    v("read_mask", r.read_mask);
    v("read_idx", r.read_idx);
    v("seq", r.seq);
    v("reg_temp", r.reg_temp);
    v("status_next", r.status_next);
}

// A transfer that moves one byte every `period` 3.5 MHz T-states while the CPU runs.
struct DmaStream {
    bool active = false;
    uint16_t src = 0;  // of the next byte
    uint16_t dest = 0;
    bool src_io = false;
    bool dest_io = false;
    uint8_t src_mode = 0;
    uint8_t dest_mode = 0;
    uint32_t remaining = 0;  // bytes left in the block
    uint32_t block_bytes = 0;
    uint16_t start_src = 0;  // where an auto-restart begins again
    uint16_t start_dest = 0;
    bool auto_restart = false;
    uint32_t next_due = 0;  // frame position (3.5 MHz T-states) of the next byte
    uint32_t period = 0;    // 3.5 MHz T-states between bytes, at least 1 while active
    uint32_t rw_cost = 0;   // CPU T-states the bus is held per byte
    uint8_t prescaler = 0;
};

template <class V>
void visit_fields(V& v, DmaStream& r) {
    v("active", r.active);
    v("src", r.src);
    v("dest", r.dest);
    v("src_io", r.src_io);
    v("dest_io", r.dest_io);
    v("src_mode", r.src_mode);
    v("dest_mode", r.dest_mode);
    v("remaining", r.remaining);
    v("block_bytes", r.block_bytes);
    v("start_src", r.start_src);
    v("start_dest", r.start_dest);
    v("auto_restart", r.auto_restart);
    v("next_due", r.next_due);
    v("period", r.period);
    v("rw_cost", r.rw_cost);
    v("prescaler", r.prescaler);
}

// An address after one byte: mode 0 counts down, 1 up, 2 and 3 stay; 16-bit wrap.
inline uint16_t dma_step(uint16_t a, uint8_t mode) {
    if (mode == 0) return static_cast<uint16_t>(a - 1);
    if (mode == 1) return static_cast<uint16_t>(a + 1);
    return a;
}

// The cost of one byte: rw_cost and byte_time in CPU T-states, period in 3.5 MHz T-states (at least 1).
struct DmaTiming {
    uint32_t rw_cost = 0;
    uint32_t byte_time = 0;
    uint32_t period = 1;
};
// Timing codes are taken mod 4; speed_mult is the CPU's multiple of 3.5 MHz; the 28 MHz memory wait adds a
// T-state to a memory read.
DmaTiming dma_timing(uint8_t src_timing, uint8_t dest_timing, bool src_is_memory, uint8_t prescaler,
                     uint32_t speed_mult, bool mem_wait);

struct DmaLogEntry {
    uint32_t count = 0;
    uint16_t src = 0;  // at the start
    uint16_t dest = 0;
    bool src_io = false;
    bool dest_io = false;
    uint8_t src_mode = 0;
    uint8_t dest_mode = 0;
    bool operator==(const DmaLogEntry&) const = default;
};

// The latest 64 transfers in order of start; the oldest is dropped first.
using DmaLog = FixedRing<DmaLogEntry, 64>;

// The console's `dma` text: the I/O destination ports seen, then the newest 24 transfers, oldest first.
std::string dma_report_text(const DmaLog& log);
