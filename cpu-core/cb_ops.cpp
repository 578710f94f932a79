// The CB page (rotates, shifts, BIT, RES, SET) and its DD CB d op / FD CB d op forms.
#include <utility>

#include "core.h"

namespace cpucore {
namespace {

// RLC RRC RL RR SLA SRA SLL SRL of opcode field y, with their flags.
template <int Y>
inline uint8_t rotate(Core& c, uint8_t v) {
    uint8_t res = 0, carry = 0;
    const uint8_t cin = c.r8[kF] & CF;
    switch (Y) {
        case 0: res = static_cast<uint8_t>(v << 1 | v >> 7), carry = v >> 7; break;
        case 1: res = static_cast<uint8_t>(v >> 1 | v << 7), carry = v & 1; break;
        case 2: res = static_cast<uint8_t>(v << 1 | cin), carry = v >> 7; break;
        case 3: res = static_cast<uint8_t>(v >> 1 | cin << 7), carry = v & 1; break;
        case 4: res = static_cast<uint8_t>(v << 1), carry = v >> 7; break;
        case 5: res = static_cast<uint8_t>((v & 0x80) | v >> 1), carry = v & 1; break;
        case 6: res = static_cast<uint8_t>(v << 1 | 1), carry = v >> 7; break;
        default: res = v >> 1, carry = v & 1; break;
    }
    set_flags(c, kFlags.sz53p[res] | carry);
    return res;
}

inline void bit_flags(Core& c, int b, uint8_t v, uint8_t yx_source) {
    const bool set = v & (1 << b);
    set_flags(c, (c.r8[kF] & CF) | HF | (yx_source & (YF | XF)) | (set ? 0 : (ZF | PF)) | (b == 7 && set ? SF : 0));
}

// The result of a rotate, RES or SET on v; BIT is handled apart since it writes nothing.
template <int Op>
inline uint8_t transform(Core& c, uint8_t v) {
    constexpr int x = Op >> 6, y = (Op >> 3) & 7;
    if constexpr (x == 0) return rotate<y>(c, v);
    if constexpr (x == 2) return v & ~(1 << y);
    return v | (1 << y);
}

template <int Op>
void cb_op(Core& c) {
    constexpr int x = Op >> 6, y = (Op >> 3) & 7, z = Op & 7;
    if constexpr (z == 6) {
        const uint16_t hl = HL(c);
        const uint8_t v = read_cycle(c, hl);
        internal(c, hl, 1);
        if constexpr (x == 1) {
            bit_flags(c, y, v, static_cast<uint8_t>(c.memptr >> 8));
        } else {
            write_cycle(c, hl, transform<Op>(c, v));
        }
    } else {
        uint8_t& r = c.r8[reg_off<0>(z)];
        if constexpr (x == 1) {
            bit_flags(c, y, r, r);
        } else {
            r = transform<Op>(c, r);
        }
    }
}

using IndexedHandler = void (*)(Core&, uint16_t);

// Every form reads (IX+d); all but BIT write it back, and a register field other than 6 also gets a copy.
template <int Op>
void cb_indexed_op(Core& c, uint16_t addr) {
    constexpr int x = Op >> 6, y = (Op >> 3) & 7, z = Op & 7;
    const uint8_t v = read_cycle(c, addr);
    internal(c, addr, 1);
    if constexpr (x == 1) {
        bit_flags(c, y, v, static_cast<uint8_t>(addr >> 8));
    } else {
        const uint8_t res = transform<Op>(c, v);
        write_cycle(c, addr, res);
        if constexpr (z != 6) c.r8[reg_off<0>(z)] = res;
    }
}

template <size_t... Ops>
constexpr std::array<StepHandler, 256> build_cb(std::index_sequence<Ops...>) {
    return {&finish<&cb_op<static_cast<int>(Ops)>>...};
}
template <size_t... Ops>
constexpr std::array<IndexedHandler, 256> build_cb_indexed(std::index_sequence<Ops...>) {
    return {&cb_indexed_op<static_cast<int>(Ops)>...};
}

constexpr std::array<StepHandler, 256> cb_table = build_cb(std::make_index_sequence<256>{});
constexpr std::array<IndexedHandler, 256> cb_indexed_table = build_cb_indexed(std::make_index_sequence<256>{});

// d and the op byte are plain reads, not M1 cycles, so R does not count them.
template <int Off>
uint32_t cb_indexed(Core& c) {
    const int8_t d = static_cast<int8_t>(read_cycle(c, c.pc));
    const uint16_t op_addr = static_cast<uint16_t>(c.pc + 1);
    const uint8_t op = read_cycle(c, op_addr);
    internal(c, op_addr, 2);
    c.pc += 2;
    const uint16_t addr = static_cast<uint16_t>(rd16(c, Off) + d);
    c.memptr = addr;
    cb_indexed_table[op](c, addr);
    return c.t - c.t0;
}

}  // namespace

uint32_t cb_page(Core& c) {
    ++c.r;
    const uint8_t op = fetch_cycle(c, c.pc++);
    return cb_table[op](c);
}

uint32_t cb_page_ix(Core& c) { return cb_indexed<kIX>(c); }
uint32_t cb_page_iy(Core& c) { return cb_indexed<kIY>(c); }

}  // namespace cpucore
