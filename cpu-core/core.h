// One Z80/Z80N instance: registers in a byte-addressable file, and the bus context of the call in progress.
// Only fetch_cycle, read_cycle, write_cycle and the io/internal cycles touch the bus; each asks for wait
// states first and adds the cycle's length, so no handler counts T-states by hand.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "cpucore.h"
#include "z80_record.h"

namespace cpucore {

static_assert(std::endian::native == std::endian::little, "register pairs are read as host words");

// Byte offsets into Core::r8. Register codes 0-5 (B C D E H L) map to code ^ 1 and A (7) to 6, so the
// unprefixed LD r,r' needs no table; pairs are little-endian words.
inline constexpr int kC = 0, kB = 1, kE = 2, kD = 3, kL = 4, kH = 5, kA = 6, kF = 7;
inline constexpr int kBC = 0, kDE = 2, kHL = 4, kIX = 8, kIY = 10, kSP = 12;

inline constexpr uint8_t CF = 0x01, NF = 0x02, PF = 0x04, XF = 0x08, HF = 0x10, YF = 0x20, ZF = 0x40, SF = 0x80;

enum : uint8_t { kPxNone = 0, kPxIX = 1, kPxIY = 2 };

struct Core {
    alignas(16) uint8_t r8[14] = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF};
    uint16_t pc = 0;
    uint16_t memptr = 0;
    uint16_t af_alt = 0xFFFF, bc_alt = 0, de_alt = 0, hl_alt = 0;
    uint8_t i = 0;
    uint8_t r_stored = 0;  // last LD R,A value; bit 7 is the R register's bit 7
    uint8_t r = 0;         // refresh counter
    uint8_t im = 0;
    uint8_t px = kPxNone;  // index prefix pending from the previous step
    bool iff1 = false, iff2 = false, halt = false, last_ei = false;
    bool flags_modified = false, last_flags_modified = false;
    bool z80n = true;

    // Valid only inside one execute/nmi call.
    const CpuBus* bus = nullptr;
    uint32_t t = 0;  // ts_base plus the T-states elapsed so far
    uint8_t irq = 0;
    uint32_t t0 = 0;  // ts_base; kept apart from t so the two are never stored as one vector
};

using Handler = void (*)(Core&);
using StepHandler = uint32_t (*)(Core&);  // ends a step and returns its T-states

// Wraps an instruction body so the dispatch can be a tail call that returns the step's T-states.
template <Handler H>
uint32_t finish(Core& c) {
    H(c);
    return c.t - c.t0;
}

// ---- register access ----
inline uint16_t rd16(const Core& c, int off) {
    uint16_t v;
    std::memcpy(&v, c.r8 + off, 2);
    return v;
}
inline void wr16(Core& c, int off, uint16_t v) { std::memcpy(c.r8 + off, &v, 2); }

inline uint8_t& A(Core& c) { return c.r8[kA]; }
inline uint8_t& F(Core& c) { return c.r8[kF]; }
inline uint16_t BC(const Core& c) { return rd16(c, kBC); }
inline uint16_t DE(const Core& c) { return rd16(c, kDE); }
inline uint16_t HL(const Core& c) { return rd16(c, kHL); }
inline uint16_t SP(const Core& c) { return rd16(c, kSP); }
inline uint16_t AF(const Core& c) { return c.r8[kA] << 8 | c.r8[kF]; }
inline void set_af(Core& c, uint16_t v) { c.r8[kA] = v >> 8, c.r8[kF] = v & 0xFF; }

// X selects what "HL" means: 0 HL, 1 IX, 2 IY.
template <int X>
inline constexpr int hl_off = X == 0   ? kHL
                              : X == 1 ? kIX
                                       : kIY;

// r8 offset of register code 0-7 (6 unused) when H and L mean the index halves under prefix X.
template <int X>
inline constexpr int reg_off(int code) {
    if (code == 7) return kA;
    if (code == 4 || code == 5) return hl_off<X> + (code == 4 ? 1 : 0);
    return code ^ 1;
}

// r8 offset of pair code 0-3 (BC DE HL SP).
template <int X>
inline constexpr int pair_off(int p) {
    return p == 0 ? kBC : p == 1 ? kDE : p == 2 ? hl_off<X> : kSP;
}

inline uint16_t ir_addr(const Core& c) { return static_cast<uint16_t>(c.i << 8 | (c.r_stored & 0x80) | (c.r & 0x7F)); }
inline uint8_t r_register(const Core& c) { return (c.r_stored & 0x80) | (c.r & 0x7F); }

// ---- bus cycles ----
[[gnu::always_inline]] inline uint32_t wait(Core& c, uint16_t addr, BusCycle kind) {
    return c.bus->bus_wait_states(c.bus->user, addr, static_cast<uint8_t>(kind), c.t);
}
[[gnu::always_inline]] inline uint8_t fetch_cycle(Core& c, uint16_t addr) {
    c.t += wait(c, addr, BusCycle::OpcodeFetch) + 4;
    return c.bus->bus_fetch(c.bus->user, addr);
}
[[gnu::always_inline]] inline uint8_t read_cycle(Core& c, uint16_t addr) {
    c.t += wait(c, addr, BusCycle::Memory) + 3;
    return c.bus->bus_read(c.bus->user, addr);
}
[[gnu::always_inline]] inline void write_cycle(Core& c, uint16_t addr, uint8_t v) {
    c.t += wait(c, addr, BusCycle::Memory) + 3;
    c.bus->bus_write(c.bus->user, addr, v, c.t);
}
// Both bytes of a word are read before the second cycle's wait call.
[[gnu::always_inline]] inline uint16_t read_word(Core& c, uint16_t addr) {
    c.t += wait(c, addr, BusCycle::Memory) + 3;
    const uint8_t lo = c.bus->bus_read(c.bus->user, addr);
    const uint8_t hi = c.bus->bus_read(c.bus->user, static_cast<uint16_t>(addr + 1));
    c.t += wait(c, static_cast<uint16_t>(addr + 1), BusCycle::Memory) + 3;
    return static_cast<uint16_t>(hi << 8 | lo);
}
[[gnu::always_inline]] inline void internal(Core& c, uint16_t addr, uint32_t len) {
    c.t += wait(c, addr, BusCycle::Internal) + len;
}
[[gnu::always_inline]] inline uint8_t in_cycle(Core& c, uint16_t port) {
    c.t += wait(c, port, BusCycle::Io) + 4;
    return c.bus->bus_in(c.bus->user, port);
}
[[gnu::always_inline]] inline void out_cycle(Core& c, uint16_t port, uint8_t v) {
    c.t += wait(c, port, BusCycle::Io) + 4;
    c.bus->bus_out(c.bus->user, port, v);
}

[[gnu::always_inline]] inline uint8_t imm8(Core& c) { return read_cycle(c, c.pc++); }
[[gnu::always_inline]] inline uint16_t imm16(Core& c) {
    const uint16_t v = read_word(c, c.pc);
    c.pc += 2;
    return v;
}
[[gnu::always_inline]] inline void push_word(Core& c, uint16_t v) {
    uint16_t sp = SP(c);
    write_cycle(c, --sp, v >> 8);
    write_cycle(c, --sp, v & 0xFF);
    wr16(c, kSP, sp);
}
[[gnu::always_inline]] inline uint16_t pop_word(Core& c) {
    const uint16_t sp = SP(c);
    const uint16_t v = read_word(c, sp);
    wr16(c, kSP, sp + 2);
    return v;
}

// ---- flags ----
struct FlagTables {
    uint8_t sz53[256];   // S, Z, Y, X of a value
    uint8_t sz53p[256];  // the same plus even parity in P/V
};

constexpr FlagTables make_flag_tables() {
    FlagTables t{};
    for (int v = 0; v < 256; ++v) {
        const uint8_t szyx = static_cast<uint8_t>((v & (SF | YF | XF)) | (v == 0 ? ZF : 0));
        t.sz53[v] = szyx;
        t.sz53p[v] = static_cast<uint8_t>(szyx | (std::popcount(static_cast<unsigned>(v)) % 2 == 0 ? PF : 0));
    }
    return t;
}
inline constexpr FlagTables kFlags = make_flag_tables();

inline void set_flags(Core& c, uint8_t f) {
    c.r8[kF] = f;
    c.flags_modified = true;
}

inline bool condition(const Core& c, int cc) {
    const uint8_t f = c.r8[kF];
    switch (cc) {
        case 0: return !(f & ZF);
        case 1: return f & ZF;
        case 2: return !(f & CF);
        case 3: return f & CF;
        case 4: return !(f & PF);
        case 5: return f & PF;
        case 6: return !(f & SF);
        default: return f & SF;
    }
}

// The eight accumulator operations (ADD ADC SUB SBC AND XOR OR CP) of opcode field y.
template <int Y>
inline void alu(Core& c, uint8_t v) {
    const uint8_t a = c.r8[kA];
    if constexpr (Y == 0 || Y == 1) {
        const unsigned res = a + v + (Y == 1 ? (c.r8[kF] & CF) : 0);
        const uint8_t r = res & 0xFF;
        c.r8[kA] = r;
        set_flags(c, kFlags.sz53[r] | ((a ^ v ^ res) & HF) | (((a ^ ~v) & (a ^ res) & 0x80) ? PF : 0) | (res >> 8));
    } else if constexpr (Y == 2 || Y == 3 || Y == 7) {
        const unsigned res = a - v - (Y == 3 ? (c.r8[kF] & CF) : 0);
        const uint8_t r = res & 0xFF;
        const uint8_t yx = Y == 7 ? (v & (YF | XF)) : (r & (YF | XF));
        set_flags(c, (kFlags.sz53[r] & (SF | ZF)) | yx | NF | ((a ^ v ^ res) & HF) |
                         (((a ^ v) & (a ^ res) & 0x80) ? PF : 0) | ((res >> 8) & CF));
        if constexpr (Y != 7) c.r8[kA] = r;
    } else if constexpr (Y == 4) {
        c.r8[kA] = a & v;
        set_flags(c, kFlags.sz53p[c.r8[kA]] | HF);
    } else if constexpr (Y == 5) {
        c.r8[kA] = a ^ v;
        set_flags(c, kFlags.sz53p[c.r8[kA]]);
    } else {
        c.r8[kA] = a | v;
        set_flags(c, kFlags.sz53p[c.r8[kA]]);
    }
}

inline uint8_t inc8(Core& c, uint8_t v) {
    const uint8_t r = v + 1;
    set_flags(c, (c.r8[kF] & CF) | kFlags.sz53[r] | ((r & 0x0F) == 0 ? HF : 0) | (r == 0x80 ? PF : 0));
    return r;
}
inline uint8_t dec8(Core& c, uint8_t v) {
    const uint8_t r = v - 1;
    set_flags(c, (c.r8[kF] & CF) | NF | kFlags.sz53[r] | ((r & 0x0F) == 0x0F ? HF : 0) | (r == 0x7F ? PF : 0));
    return r;
}

// Page handlers reached from the base tables; each fetches its second opcode byte itself.
uint32_t cb_page(Core& c);
uint32_t cb_page_ix(Core& c);
uint32_t cb_page_iy(Core& c);
uint32_t ed_page(Core& c);

// One handler per opcode for each meaning of HL (0 HL, 1 IX, 2 IY).
[[gnu::visibility("hidden")]] extern const std::array<StepHandler, 256> base_tables[3];

// Executes an opcode from its instruction start: the tables of the pending prefix, which is then consumed.
inline uint32_t execute(Core& c, uint8_t op) {
    c.last_ei = false;
    c.last_flags_modified = c.flags_modified;
    c.flags_modified = false;
    const uint8_t px = c.px;
    c.px = kPxNone;  // a prefix opcode sets it again
    return base_tables[px][op](c);
}

uint32_t execute_next(Core& c, const CpuBus* bus, uint32_t ts_base, uint8_t irq);
uint32_t nmi(Core& c, const CpuBus* bus, uint32_t ts_base, bool* accepted);

Z80 to_record(const Core& c);
void from_record(Core& c, const Z80& s);

}  // namespace cpucore
