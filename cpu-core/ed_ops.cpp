// The ED page: 16-bit arithmetic, I/O on (C), interrupt control, block instructions, and the Z80N
// additions, which behave as ED no-operations while the instance has them switched off.
#include <utility>

#include "core.h"

namespace cpucore {
namespace {

// Implements the opcodes behind the ED prefix. ed_page fetches the second byte and jumps through
// ed_table, which is built at compile time by ed_handler and wraps each body in finish so that it
// returns the step's T-states. Handlers share only the Core: they read registers, run bus cycles,
// then write results, flags and memptr. The order of bus cycles matters, because every wait query
// is given the time reached so far.
void ed_nop(Core&) {}

template <int Y>
void in_r_c(Core& c) {
    const uint16_t bc = BC(c);
    const uint8_t v = in_cycle(c, bc);
    c.memptr = bc + 1;
    set_flags(c, (c.r8[kF] & CF) | kFlags.sz53p[v]);
    // Code 6 would map to offset 7, which is F, so that form stores nothing and only sets flags.
    if constexpr (Y != 6) c.r8[reg_off<0>(Y)] = v;
}

template <int Y>
void out_c_r(Core& c) {
    const uint16_t bc = BC(c);
    out_cycle(c, bc, Y == 6 ? 0 : c.r8[reg_off<0>(Y)]);
    c.memptr = bc + 1;
}

template <int P, bool Adc>
void adc_sbc_hl(Core& c) {
    internal(c, ir_addr(c), 7);
    const uint16_t hl = HL(c);
    const uint16_t rr = rd16(c, pair_off<0>(P));
    const uint32_t carry = c.r8[kF] & CF;
    // The result is kept in 32 bits so that bit 16 shows the carry or borrow. For 0x0000 - 0x0001
    // it is 0xFFFFFFFF, giving HL = 0xFFFF with carry set.
    const uint32_t res = Adc ? hl + rr + carry : hl - rr - carry;
    const uint16_t r16 = static_cast<uint16_t>(res);
    // Overflow means the operands agreed in sign (differed, for SBC) and the result's sign
    // changed. 0x7FFF + 0x0001 = 0x8000 sets it.
    const bool overflow = Adc ? ((hl ^ ~rr) & (hl ^ r16) & 0x8000) : ((hl ^ rr) & (hl ^ r16) & 0x8000);
    c.memptr = hl + 1;
    wr16(c, kHL, r16);
    // Half carry is the carry into bit 12, moved down to bit 4 by the shift. S, Y and X come from
    // the high byte, while Z looks at all 16 bits.
    set_flags(c, ((r16 >> 8) & (SF | YF | XF)) | (r16 == 0 ? ZF : 0) | (((hl ^ rr ^ res) >> 8) & HF) |
                     (overflow ? PF : 0) | (Adc ? 0 : NF) | ((res >> 16) & CF));
}

template <int P>
void ld_nn_rp(Core& c) {
    const uint16_t nn = imm16(c);
    const uint16_t rr = rd16(c, pair_off<0>(P));
    write_cycle(c, nn, rr & 0xFF);
    // The cast wraps the address, so a word stored at 0xFFFF puts its high byte at 0x0000.
    write_cycle(c, static_cast<uint16_t>(nn + 1), rr >> 8);
    c.memptr = nn + 1;
}

template <int P>
void ld_rp_nn_indirect(Core& c) {
    const uint16_t nn = imm16(c);
    const uint8_t lo = read_cycle(c, nn);
    const uint8_t hi = read_cycle(c, static_cast<uint16_t>(nn + 1));
    wr16(c, pair_off<0>(P), static_cast<uint16_t>(hi << 8 | lo));
    c.memptr = nn + 1;
}

void neg(Core& c) {
    const uint8_t a = c.r8[kA];
    // Subtracting A from zero reuses the SUB flags: A = 0x80 gives 0x80 with overflow and carry,
    // and A = 0 leaves carry clear.
    c.r8[kA] = 0;
    alu<2>(c, a);
}

void reti(Core& c) {
    // The optional hook runs before the return address is popped, so the host sees the RETI ahead
    // of the stack reads.
    if (c.bus->bus_reti) c.bus->bus_reti(c.bus->user);
    c.pc = pop_word(c);
    c.memptr = c.pc;
    c.iff1 = c.iff2;
}

// The Next can hand back a return address of its own instead of the stack's.
void retn(Core& c) {
    uint16_t target = 0;
    if (c.bus->bus_retn_override && c.bus->bus_retn_override(c.bus->user, &target)) {
        const uint16_t sp = SP(c);
        // The stack is not read, but both 3 T-state cycles are charged and SP still rises by 2,
        // the counterpart of the stackless branch in nmi.
        internal(c, sp, 3);
        internal(c, static_cast<uint16_t>(sp + 1), 3);
        wr16(c, kSP, sp + 2);
        c.pc = target;
    } else {
        c.pc = pop_word(c);
    }
    c.memptr = c.pc;
    c.iff1 = c.iff2;
}

template <int Mode>
void im(Core& c) {
    c.im = Mode;
}

void ld_i_a(Core& c) {
    // The internal cycle runs first so that the address it presents still holds the old I.
    internal(c, ir_addr(c), 1);
    c.i = c.r8[kA];
}
void ld_r_a(Core& c) {
    internal(c, ir_addr(c), 1);
    // Both copies are written because r counts on from here while r_stored preserves bit 7.
    // r_register joins them again.
    c.r_stored = c.r = c.r8[kA];
}
// P/V shows IFF2, except that an interrupt accepted right after the instruction would clear it.
inline void ld_a_ir_flags(Core& c, uint8_t v) {
    c.r8[kA] = v;
    const bool pv = c.iff2 && !(c.iff1 && c.irq);
    set_flags(c, (c.r8[kF] & CF) | kFlags.sz53[v] | (pv ? PF : 0));
}
void ld_a_i(Core& c) {
    internal(c, ir_addr(c), 1);
    ld_a_ir_flags(c, c.i);
}
void ld_a_r(Core& c) {
    internal(c, ir_addr(c), 1);
    ld_a_ir_flags(c, r_register(c));
}

template <bool Left>
void rotate_digit(Core& c) {  // RLD / RRD
    const uint16_t hl = HL(c);
    const uint8_t m = read_cycle(c, hl);
    internal(c, hl, 4);
    const uint8_t a = c.r8[kA];
    uint8_t new_m, new_a;
    if constexpr (Left) {
        // With A = 0x12 and memory 0x34, RLD writes 0x42 and leaves A = 0x13. RRD would write 0x23
        // and leave A = 0x14.
        new_m = static_cast<uint8_t>(m << 4 | (a & 0x0F));
        new_a = (a & 0xF0) | (m >> 4);
    } else {
        new_m = static_cast<uint8_t>(a << 4 | m >> 4);
        new_a = (a & 0xF0) | (m & 0x0F);
    }
    write_cycle(c, hl, new_m);
    c.r8[kA] = new_a;
    c.memptr = hl + 1;
    set_flags(c, (c.r8[kF] & CF) | kFlags.sz53p[new_a]);
}

// Sets pc back to the ED byte so the next step runs the instruction again.
inline void repeat(Core& c) {
    c.pc -= 2;
    // memptr ends up pointing at the second opcode byte, replacing whatever the instruction put
    // there.
    c.memptr = c.pc + 1;
}

template <int Dir, bool Repeat>
void ldi(Core& c) {
    const uint16_t hl = HL(c), de = DE(c);
    const uint8_t v = read_cycle(c, hl);
    write_cycle(c, de, v);
    internal(c, de, 2);
    wr16(c, kHL, static_cast<uint16_t>(hl + Dir));
    wr16(c, kDE, static_cast<uint16_t>(de + Dir));
    // BC is decremented before the test, so starting from 0 wraps to 0xFFFF and a repeating form
    // runs 65536 times.
    const uint16_t bc = BC(c) - 1;
    wr16(c, kBC, bc);
    // X and Y come from the copied byte plus A, not from a register: bit 3 gives X, and bit 1 is
    // shifted up to bit 5 for Y.
    const uint8_t n = v + c.r8[kA];
    set_flags(c, (c.r8[kF] & (SF | ZF | CF)) | (n & XF) | ((n & 0x02) << 4) | (bc != 0 ? PF : 0));
    if (Repeat && bc != 0) {
        // A repeating pass costs 5 more T-states, 21 against 16 for the last one before waits.
        internal(c, de, 5);
        repeat(c);
    }
}

template <int Dir, bool Repeat>
void cpi(Core& c) {
    const uint16_t hl = HL(c);
    const uint8_t v = read_cycle(c, hl);
    internal(c, hl, 5);
    wr16(c, kHL, static_cast<uint16_t>(hl + Dir));
    const uint16_t bc = BC(c) - 1;
    wr16(c, kBC, bc);
    const uint8_t a = c.r8[kA];
    const uint8_t res = a - v;
    const uint8_t h = (a ^ v ^ res) & HF;
    // X and Y use the difference less the half borrow. A = 0x10 against 0x01 gives res 0x0F with H
    // set, so n = 0x0E.
    const uint8_t n = res - (h ? 1 : 0);
    set_flags(c, (c.r8[kF] & CF) | (kFlags.sz53[res] & (SF | ZF)) | h | NF | (n & XF) | ((n & 0x02) << 4) |
                     (bc != 0 ? PF : 0));
    c.memptr = static_cast<uint16_t>(c.memptr + Dir);
    // The repeat stops on a match as well as at BC = 0. Z and P/V tell the program which one ended
    // it, and both can hold at once.
    if (Repeat && bc != 0 && res != 0) {
        internal(c, hl, 5);
        repeat(c);
    }
}

// Shared by INI/IND/OUTI/OUTD: k is the byte plus the adjusted C (input) or L (output).
inline void io_block_flags(Core& c, uint8_t v, unsigned k) {
    // Callers must decrement B first, since S, Z, Y, X and the parity term all use the new count.
    const uint8_t b = c.r8[kB];
    set_flags(c, kFlags.sz53[b] | (k > 255 ? (HF | CF) : 0) | (kFlags.sz53p[(k & 7) ^ b] & PF) | ((v & 0x80) ? NF : 0));
}

template <int Dir, bool Repeat>
void ini(Core& c) {
    internal(c, ir_addr(c), 1);
    const uint16_t bc = BC(c);
    const uint8_t v = in_cycle(c, bc);
    c.memptr = static_cast<uint16_t>(bc + Dir);
    // The port address was formed from the old B. outi does the reverse and decrements before
    // building its port.
    --c.r8[kB];
    const uint16_t hl = HL(c);
    write_cycle(c, hl, v);
    wr16(c, kHL, static_cast<uint16_t>(hl + Dir));
    // The adjusted C wraps within a byte before the sum: C = 0xFF going up counts as 0x00, so k is
    // just v.
    io_block_flags(c, v, v + ((c.r8[kC] + Dir) & 0xFF));
    if (Repeat && c.r8[kB] != 0) {
        internal(c, hl, 5);
        // Only pc is rewound, so memptr keeps the port-based value that repeat would overwrite.
        c.pc -= 2;
    }
}

template <int Dir, bool Repeat>
void outi(Core& c) {
    internal(c, ir_addr(c), 1);
    const uint16_t hl = HL(c);
    const uint8_t v = read_cycle(c, hl);
    --c.r8[kB];
    const uint16_t bc = BC(c);
    out_cycle(c, bc, v);
    c.memptr = static_cast<uint16_t>(bc + Dir);
    wr16(c, kHL, static_cast<uint16_t>(hl + Dir));
    // L is read after HL has moved, so setting the flags before the wr16 would change H, C and
    // P/V.
    io_block_flags(c, v, v + c.r8[kL]);
    if (Repeat && c.r8[kB] != 0) {
        internal(c, bc, 5);
        c.pc -= 2;
    }
}

// ---- Z80N ----

template <Handler H>
void z80n(Core& c) {
    // When switched off, no operand bytes are consumed. The immediates of TEST n or NEXTREG are
    // then executed as ordinary opcodes.
    if (c.z80n) H(c);
}

void swapnib(Core& c) { c.r8[kA] = static_cast<uint8_t>(c.r8[kA] << 4 | c.r8[kA] >> 4); }
void mirror_a(Core& c) {
    uint8_t a = c.r8[kA], m = 0;
    for (int b = 0; b < 8; ++b) m |= ((a >> b) & 1) << (7 - b);
    c.r8[kA] = m;
}
void test_n(Core& c) {
    const uint8_t v = c.r8[kA] & imm8(c);
    set_flags(c, kFlags.sz53p[v] | HF);
}

template <int Kind>
void barrel_shift(Core& c) {  // BSLA BSRA BSRL BSRF BRLC
    const uint16_t de = DE(c);
    // The count runs from 0 to 31 but DE has 16 bits, so counts of 16 and up are handled apart in
    // each shift.
    const int s = c.r8[kB] & 31;
    uint16_t res;
    if constexpr (Kind == 0) {
        res = s >= 16 ? 0 : static_cast<uint16_t>(de << s);
    } else if constexpr (Kind == 1) {
        // Counts past 15 stop at 15, which fills DE with its sign bit: 0x8000 shifted by 20 gives
        // 0xFFFF.
        res = static_cast<uint16_t>(static_cast<int16_t>(de) >> (s >= 16 ? 15 : s));
    } else if constexpr (Kind == 2) {
        res = s >= 16 ? 0 : static_cast<uint16_t>(de >> s);
    } else if constexpr (Kind == 3) {
        // Ones enter from the top. DE = 0x1234 with a count of 4 gives 0x0123 | 0xF000 = 0xF123,
        // and a count of 0 adds no ones within the low 16 bits.
        res = s >= 16 ? 0xFFFF : static_cast<uint16_t>(de >> s | (0xFFFFu << (16 - s)));
    } else {
        res = std::rotl(de, c.r8[kB] & 15);
    }
    wr16(c, kDE, res);
}

void mul_de(Core& c) { wr16(c, kDE, static_cast<uint16_t>(c.r8[kD] * c.r8[kE])); }

template <int Off>
void add_rr_a(Core& c) {
    wr16(c, Off, static_cast<uint16_t>(rd16(c, Off) + c.r8[kA]));
    set_flags(c, c.r8[kF] & ~CF);
}

template <int Off>
void add_rr_nn(Core& c) {
    const uint16_t nn = imm16(c);
    internal(c, ir_addr(c), 2);
    wr16(c, Off, static_cast<uint16_t>(rd16(c, Off) + nn));
}

// The operand is stored high byte first.
void push_nn(Core& c) {
    // imm16 assembles low byte first, so bytes 12 34 arrive as 0x3412 and are swapped to push
    // 0x1234.
    const uint16_t swapped = imm16(c);
    internal(c, ir_addr(c), 3);
    push_word(c, static_cast<uint16_t>(swapped << 8 | swapped >> 8));
}

void outinb(Core& c) {
    internal(c, ir_addr(c), 1);
    const uint16_t hl = HL(c);
    // The argument is evaluated before the call, so the memory read precedes the port write. B is
    // not counted down and flags stay as they were.
    out_cycle(c, BC(c), read_cycle(c, hl));
    wr16(c, kHL, hl + 1);
}

inline void nextreg_write(Core& c, uint8_t reg, uint8_t value) {
    // Without a hook the write is dropped, though the callers have already charged its T-states.
    if (c.bus->bus_nextreg_write) c.bus->bus_nextreg_write(c.bus->user, reg, value);
}
void nextreg_nn(Core& c) {
    const uint8_t reg = imm8(c);
    const uint8_t value = imm8(c);
    internal(c, ir_addr(c), 4);
    internal(c, ir_addr(c), 2);
    nextreg_write(c, reg, value);
}
void nextreg_a(Core& c) {
    const uint8_t reg = imm8(c);
    internal(c, ir_addr(c), 3);
    nextreg_write(c, reg, c.r8[kA]);
}

void pixeldn(Core& c) {
    uint16_t hl = HL(c);
    // Moves HL one pixel row down the screen layout. 0x4000 goes to 0x4100, 0x4700 to the next
    // character row at 0x4020, and 0x47E0 to the next third at 0x4800.
    if ((hl & 0x0700) != 0x0700) {
        hl += 0x0100;
    } else if ((hl & 0x00E0) != 0x00E0) {
        hl = static_cast<uint16_t>((hl & 0xF8FF) + 0x20);
    } else {
        hl = static_cast<uint16_t>((hl & 0xF81F) + 0x0800);
    }
    wr16(c, kHL, hl);
}

void pixelad(Core& c) {
    const unsigned d = c.r8[kD], e = c.r8[kE];
    // D is the row and E the column in pixels. D = 8, E = 16 gives 0x4000 + 0x20 + 2 = 0x4022.
    wr16(c, kHL, static_cast<uint16_t>(0x4000 + ((d & 0xC0) << 5) + ((d & 0x07) << 8) + ((d & 0x38) << 2) + (e >> 3)));
}

void setae(Core& c) { c.r8[kA] = 0x80 >> (c.r8[kE] & 7); }

void jp_c(Core& c) {
    const uint16_t bc = BC(c);
    const uint8_t v = in_cycle(c, bc);
    internal(c, ir_addr(c), 1);
    // The target stays in the current 16K block in 64-byte steps: pc 0x8123 with input 2 jumps to
    // 0x8080.
    c.pc = static_cast<uint16_t>((c.pc & 0xC000) + v * 64);
    c.memptr = bc + 1;
}

// LDIX family: the write cycle always runs, but a byte equal to A is not stored.
template <int Dir, bool Pattern, bool Repeat>
void ldix(Core& c) {
    const uint16_t hl = HL(c), de = DE(c);
    // The pattern form picks a byte from an aligned 8-byte block by the low bits of DE: HL =
    // 0x8005 with E = 3 reads 0x8003. HL itself is not moved.
    const uint16_t src = Pattern ? static_cast<uint16_t>((hl & 0xFFF8) | (c.r8[kE] & 7)) : hl;
    const uint8_t v = read_cycle(c, src);
    // write_cycle is spelled out here so that a skipped byte still costs the same time.
    c.t += wait(c, de, BusCycle::Memory) + 3;
    if (v != c.r8[kA]) c.bus->bus_write(c.bus->user, de, v, c.t);
    internal(c, de, 2);
    if constexpr (!Pattern) wr16(c, kHL, static_cast<uint16_t>(hl + Dir));
    // DE goes up even when Dir is -1, which affects HL only.
    wr16(c, kDE, de + 1);
    const uint16_t bc = BC(c) - 1;
    wr16(c, kBC, bc);
    if (Repeat && bc != 0) {
        internal(c, de, 5);
        repeat(c);
    }
}

void ldws(Core& c) {
    const uint8_t v = read_cycle(c, HL(c));
    write_cycle(c, DE(c), v);
    // Only L is incremented, so HL = 0x80FF wraps to 0x8000, while D moves the destination on by
    // 256 bytes.
    ++c.r8[kL];
    const uint8_t d = c.r8[kD];
    const uint8_t nd = d + 1;
    c.r8[kD] = nd;
    set_flags(c, kFlags.sz53[nd] | ((nd & 0x0F) == 0 ? HF : 0) | (d == 0x7F ? PF : 0) | (d == 0xFF ? CF : 0));
}

template <int Op>
constexpr Handler ed_handler() {
    constexpr int x = Op >> 6, y = (Op >> 3) & 7, z = Op & 7, p = y >> 1, q = y & 1;
    switch (Op) {
        case 0x23: return &z80n<&swapnib>;
        case 0x24: return &z80n<&mirror_a>;
        case 0x27: return &z80n<&test_n>;
        case 0x28: return &z80n<&barrel_shift<0>>;
        case 0x29: return &z80n<&barrel_shift<1>>;
        case 0x2A: return &z80n<&barrel_shift<2>>;
        case 0x2B: return &z80n<&barrel_shift<3>>;
        case 0x2C: return &z80n<&barrel_shift<4>>;
        case 0x30: return &z80n<&mul_de>;
        case 0x31: return &z80n<&add_rr_a<kHL>>;
        case 0x32: return &z80n<&add_rr_a<kDE>>;
        case 0x33: return &z80n<&add_rr_a<kBC>>;
        case 0x34: return &z80n<&add_rr_nn<kHL>>;
        case 0x35: return &z80n<&add_rr_nn<kDE>>;
        case 0x36: return &z80n<&add_rr_nn<kBC>>;
        case 0x8A: return &z80n<&push_nn>;
        case 0x90: return &z80n<&outinb>;
        case 0x91: return &z80n<&nextreg_nn>;
        case 0x92: return &z80n<&nextreg_a>;
        case 0x93: return &z80n<&pixeldn>;
        case 0x94: return &z80n<&pixelad>;
        case 0x95: return &z80n<&setae>;
        case 0x98: return &z80n<&jp_c>;
        case 0xA4: return &z80n<&ldix<1, false, false>>;
        case 0xA5: return &z80n<&ldws>;
        case 0xAC: return &z80n<&ldix<-1, false, false>>;
        case 0xB4: return &z80n<&ldix<1, false, true>>;
        case 0xB6: return &z80n<&ldix<1, false, true>>;
        case 0xB7: return &z80n<&ldix<1, true, true>>;
        case 0xBC: return &z80n<&ldix<-1, false, true>>;
        case 0xA0: return &ldi<1, false>;
        case 0xA1: return &cpi<1, false>;
        case 0xA2: return &ini<1, false>;
        case 0xA3: return &outi<1, false>;
        case 0xA8: return &ldi<-1, false>;
        case 0xA9: return &cpi<-1, false>;
        case 0xAA: return &ini<-1, false>;
        case 0xAB: return &outi<-1, false>;
        case 0xB0: return &ldi<1, true>;
        case 0xB1: return &cpi<1, true>;
        case 0xB2: return &ini<1, true>;
        case 0xB3: return &outi<1, true>;
        case 0xB8: return &ldi<-1, true>;
        case 0xB9: return &cpi<-1, true>;
        case 0xBA: return &ini<-1, true>;
        case 0xBB: return &outi<-1, true>;
        default: break;
    }
    // Listed opcodes are settled above. The rest outside 0x40-0x7F do nothing, and those inside
    // are decoded by their y and z fields.
    if (x != 1) return &ed_nop;
    switch (z) {
        case 0: return &in_r_c<y>;
        case 1: return &out_c_r<y>;
        case 2: return q == 0 ? &adc_sbc_hl<p, false> : &adc_sbc_hl<p, true>;
        case 3: return q == 0 ? &ld_nn_rp<p> : &ld_rp_nn_indirect<p>;
        case 4: return &neg;
        case 5: return y == 1 ? &reti : &retn;
        case 6: {
            constexpr Handler modes[8] = {&im<0>, &im<0>, &im<1>, &im<2>, &im<0>, &im<0>, &im<1>, &im<2>};
            return modes[y];
        }
        default: {
            constexpr Handler misc[8] = {&ld_i_a, &ld_r_a, &ld_a_i, &ld_a_r, &rotate_digit<false>, &rotate_digit<true>,
                                         &ed_nop, &ed_nop};
            return misc[y];
        }
    }
}

template <size_t... Ops>
constexpr std::array<StepHandler, 256> build_ed(std::index_sequence<Ops...>) {
    // The pack expands in opcode order, so an entry's index is its opcode.
    return {&finish<ed_handler<static_cast<int>(Ops)>()>...};
}

constexpr std::array<StepHandler, 256> ed_table = build_ed(std::make_index_sequence<256>{});

}  // namespace

uint32_t ed_page(Core& c) {
    // The second opcode byte is another refresh, on top of the one counted for the ED prefix.
    ++c.r;
    const uint8_t op = fetch_cycle(c, c.pc++);
    return ed_table[op](c);
}

}  // namespace cpucore
