#include "next/dma.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace {

// Which follow-on byte comes next, from the bits of the base byte that announce them, in announcement order.
DmaSeq first_announced(uint8_t reg, std::initializer_list<std::pair<uint8_t, DmaSeq>> bits) {
    for (const auto& [bit, seq] : bits) {
        if (reg & bit) return seq;
    }
    return DmaSeq::Idle;
}

DmaSeq after_port_a_lo(uint8_t r) {
    return first_announced(r, {{0x10, DmaSeq::R0PortAHi}, {0x20, DmaSeq::R0LenLo}, {0x40, DmaSeq::R0LenHi}});
}
DmaSeq after_port_a_hi(uint8_t r) { return first_announced(r, {{0x20, DmaSeq::R0LenLo}, {0x40, DmaSeq::R0LenHi}}); }
DmaSeq after_len_lo(uint8_t r) { return first_announced(r, {{0x40, DmaSeq::R0LenHi}}); }

uint16_t with_low(uint16_t word, uint8_t v) { return static_cast<uint16_t>((word & 0xFF00) | v); }
uint16_t with_high(uint16_t word, uint8_t v) { return static_cast<uint16_t>((word & 0x00FF) | v << 8); }

}  // namespace

void Dma::load() {
    counter = 0;
    src = dir_a_to_b ? port_a_start : port_b_start;
    dest = dir_a_to_b ? port_b_start : port_a_start;
    loaded = true;
}

void Dma::enable() {
    if (!loaded) load();
    pending = true;
}

void Dma::write(uint8_t v) {
    const uint8_t r = reg_temp;
    switch (seq) {
        case DmaSeq::Idle: write_base(v); return;
        case DmaSeq::R0PortALo:
            port_a_start = with_low(port_a_start, v);
            seq = after_port_a_lo(r);
            return;
        case DmaSeq::R0PortAHi:
            port_a_start = with_high(port_a_start, v);
            seq = after_port_a_hi(r);
            return;
        case DmaSeq::R0LenLo:
            block_len = with_low(block_len, v);
            seq = after_len_lo(r);
            return;
        case DmaSeq::R0LenHi:
            block_len = with_high(block_len, v);
            seq = DmaSeq::Idle;
            return;
        case DmaSeq::R1Timing:
            port_a_timing = v & 3;
            seq = (v & 0x20) ? DmaSeq::R1Prescaler : DmaSeq::Idle;
            return;
        case DmaSeq::R1Prescaler: seq = DmaSeq::Idle; return;  // port A has no prescaler of its own
        case DmaSeq::R2Timing:
            port_b_timing = v & 3;
            seq = (v & 0x20) ? DmaSeq::R2Prescaler : DmaSeq::Idle;
            return;
        case DmaSeq::R2Prescaler:
            prescaler = v;
            seq = DmaSeq::Idle;
            return;
        case DmaSeq::R3Mask: seq = (r & 0x10) ? DmaSeq::R3Match : DmaSeq::Idle; return;  // no search mode
        case DmaSeq::R3Match: seq = DmaSeq::Idle; return;
        case DmaSeq::R4PortBLo:
            port_b_start = with_low(port_b_start, v);
            seq = (r & 0x08) ? DmaSeq::R4PortBHi : DmaSeq::Idle;
            return;
        case DmaSeq::R4PortBHi:
            port_b_start = with_high(port_b_start, v);
            seq = DmaSeq::Idle;
            return;
        case DmaSeq::R6ReadMask:
            read_mask = v & 0x7F;
            read_idx = 0;
            seq = DmaSeq::Idle;
            return;
    }
    seq = DmaSeq::Idle;  // a restored sequencer state is always one of the above; this is only a guard
}

void Dma::write_base(uint8_t v) {
    reg_temp = v;
    if (!(v & 0x80)) {
        if (v & 3) {  // WR0; its transfer-type bits 1-0 mean nothing here
            // The address counters belong to the ports: a new direction only swaps which one is the source.
            if (dir_a_to_b != static_cast<bool>(v & 0x04)) std::swap(src, dest);
            dir_a_to_b = v & 0x04;
            seq = first_announced(v, {{0x08, DmaSeq::R0PortALo},
                                      {0x10, DmaSeq::R0PortAHi},
                                      {0x20, DmaSeq::R0LenLo},
                                      {0x40, DmaSeq::R0LenHi}});
        } else if (v & 4) {  // WR1
            port_a_is_io = v & 0x08;
            port_a_mode = v >> 4 & 3;
            seq = (v & 0x40) ? DmaSeq::R1Timing : DmaSeq::Idle;
        } else {  // WR2
            port_b_is_io = v & 0x08;
            port_b_mode = v >> 4 & 3;
            seq = (v & 0x40) ? DmaSeq::R2Timing : DmaSeq::Idle;
        }
        return;
    }
    switch (v & 0x83) {
        case 0x80:  // WR3
            if (v & 0x40) enable();
            seq = first_announced(v, {{0x08, DmaSeq::R3Mask}, {0x10, DmaSeq::R3Match}});
            return;
        case 0x81:  // WR4; an interrupt control byte (bit 4) is not taken: the next byte is a base byte again
            mode = v >> 5 & 3;
            seq = first_announced(v, {{0x04, DmaSeq::R4PortBLo}, {0x08, DmaSeq::R4PortBHi}});
            return;
        case 0x82:  // WR5
            if ((v & 0xC7) == 0x82) {
                auto_restart = v & 0x20;
                seq = DmaSeq::Idle;
            }
            return;
        default: command(v); return;  // WR6
    }
}

void Dma::command(uint8_t v) {
    switch (v) {
        case 0x83:
            pending = false;
            stop = true;
            break;
        case 0x87: enable(); break;
        case 0x8B: end_of_block = at_least_one = false; break;
        case 0xA7: read_idx = 0; break;
        case 0xBB: seq = DmaSeq::R6ReadMask; break;
        case 0xBF:
            status_next = true;
            read_idx = 0;
            break;
        case 0xC3:
            at_least_one = loaded = pending = false;
            stop = end_of_block = true;
            break;
        case 0xCF: load(); break;
        case 0xD3:
            counter = 0;
            loaded = true;
            break;
        default: break;  // the other commands are not implemented by the Next's DMA
    }
}

uint8_t Dma::read() {
    if (status_next) {
        status_next = false;
        return status();
    }
    const uint16_t port_a = dir_a_to_b ? src : dest;
    const uint16_t port_b = dir_a_to_b ? dest : src;
    const uint8_t values[7] = {status(),
                               static_cast<uint8_t>(counter),
                               static_cast<uint8_t>(counter >> 8),
                               static_cast<uint8_t>(port_a),
                               static_cast<uint8_t>(port_a >> 8),
                               static_cast<uint8_t>(port_b),
                               static_cast<uint8_t>(port_b >> 8)};
    const unsigned start = read_idx % 7u;
    for (unsigned i = 0; i < 7; ++i) {
        const unsigned pos = (start + i) % 7;
        if (read_mask >> pos & 1) {
            read_idx = static_cast<uint8_t>((pos + 1) % 7);
            return values[pos];
        }
    }
    read_idx = static_cast<uint8_t>(start);
    return values[0];
}

DmaTiming dma_timing(uint8_t src_timing, uint8_t dest_timing, bool src_is_memory, uint8_t prescaler,
                     uint32_t speed_mult, bool mem_wait) {
    static constexpr uint32_t kCycle[4] = {4, 3, 2, 4};
    DmaTiming t;
    t.rw_cost = kCycle[src_timing & 3] + kCycle[dest_timing & 3];
    if (speed_mult == 8 && mem_wait && src_is_memory) ++t.rw_cost;
    const uint32_t m = std::max<uint32_t>(speed_mult, 1);
    t.byte_time = std::max<uint32_t>(t.rw_cost, uint32_t{prescaler} * 4 * m);
    t.period = std::max<uint32_t>(1, t.byte_time / m);
    return t;
}

std::string dma_report_text(const DmaLog& log) {
    std::string out = "I/O-dest ports seen: ";
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < log.size(); ++i) {
        const DmaLogEntry& e = log.at(i);
        if (e.dest_io && std::find(ports.begin(), ports.end(), e.dest) == ports.end()) ports.push_back(e.dest);
    }
    for (size_t i = 0; i < ports.size(); ++i) out += fmt::format("{}${:02X}", i ? " " : "", ports[i]);
    out += "\nrecent transfers (src[mode] dest[mode] count), newest last:\n";
    static constexpr const char* kKinds[4] = {"mem->mem", "mem->IO ", "IO->mem ", "IO->IO  "};
    const auto mode_name = [](uint8_t m) { return m == 0 ? "dec" : m == 1 ? "inc" : "fix"; };
    const size_t shown = std::min<size_t>(log.size(), 24);
    for (size_t i = log.size() - shown; i < log.size(); ++i) {
        const DmaLogEntry& e = log.at(i);
        out += fmt::format("  {} {:04X}[{}]->{:04X}[{}] count={}\n", kKinds[e.src_io * 2 + e.dest_io], e.src,
                           mode_name(e.src_mode), e.dest, mode_name(e.dest_mode), e.count);
    }
    return out;
}
