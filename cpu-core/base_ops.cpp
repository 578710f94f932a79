// The unprefixed page and its DD/FD forms. Each handler template covers one opcode family; the tables
// instantiate it per opcode, so the x/y/z fields and the meaning of HL are decoded at compile time.
#include <utility>

#include "core.h"

namespace cpucore {
namespace {

// Address of an (HL) operand; under a prefix, (IX+d) with d read and the 5-cycle add on d's address.
template <int X>
inline uint16_t mem_operand(Core& c) {
    if constexpr (X == 0) {
        return HL(c);
    } else {
        const uint16_t d_addr = c.pc;
        const int8_t d = static_cast<int8_t>(imm8(c));
        internal(c, d_addr, 5);
        // d is signed and the sum wraps at 16 bits: IX = 9000h with d = FEh addresses 8FFEh.
        const uint16_t addr = static_cast<uint16_t>(rd16(c, hl_off<X>) + d);
        c.memptr = addr;
        return addr;
    }
}

void nop(Core&) {}

// Changes nothing but px. The three tables hold the same two prefix handlers, so in a run of
// prefixes each overwrites the choice of the one before.
template <int Op>
void prefix(Core& c) {
    c.px = Op == 0xDD ? kPxIX : kPxIY;
}

void ex_af(Core& c) {
    const uint16_t af = AF(c);
    set_af(c, c.af_alt);
    c.af_alt = af;
}

void exx(Core& c) {
    const uint16_t bc = BC(c), de = DE(c), hl = HL(c);
    wr16(c, kBC, c.bc_alt), wr16(c, kDE, c.de_alt), wr16(c, kHL, c.hl_alt);
    c.bc_alt = bc, c.de_alt = de, c.hl_alt = hl;
}

// Takes no X: under DD or FD it still swaps DE with HL itself, not with IX or IY.
void ex_de_hl(Core& c) {
    const uint16_t de = DE(c);
    wr16(c, kDE, HL(c));
    wr16(c, kHL, de);
}

// e counts from the byte after the displacement, where pc already stands. For 18 DB at 8023h, pc
// is 8025h and e is -37, so the jump lands on 8000h.
inline void jump_relative(Core& c, uint16_t e_addr, int8_t e) {
    internal(c, e_addr, 5);
    c.pc = static_cast<uint16_t>(c.pc + e);
    c.memptr = c.pc;
}

void djnz(Core& c) {
    internal(c, ir_addr(c), 1);
    const uint16_t e_addr = c.pc;
    const int8_t e = static_cast<int8_t>(imm8(c));
    // B wraps, so starting from 0 gives 256 passes. The flags stay untouched.
    if (--c.r8[kB] != 0) jump_relative(c, e_addr, e);
}

// Cc is -1 for the unconditional JR.
template <int Cc>
void jr(Core& c) {
    const uint16_t e_addr = c.pc;
    // Read even when the condition fails, since pc must move past it either way.
    const int8_t e = static_cast<int8_t>(imm8(c));
    if (Cc < 0 || condition(c, Cc)) jump_relative(c, e_addr, e);
}

template <int X, int P>
void ld_rp_nn(Core& c) {
    wr16(c, pair_off<X>(P), imm16(c));
}

template <int X, int P>
void add_hl_rp(Core& c) {
    internal(c, ir_addr(c), 7);
    const uint16_t hl = rd16(c, hl_off<X>);
    const uint16_t rr = rd16(c, pair_off<X>(P));
    const uint32_t res = hl + rr;
    // Taken from the pair's old value, before the sum replaces it.
    c.memptr = hl + 1;
    wr16(c, hl_off<X>, static_cast<uint16_t>(res));
    // S, Z and P survive and N is cleared by being left out. The XOR exposes the carry into bit
    // 12, which is H: 0FFFh + 0001h = 1000h gives 1FFEh, and its high byte 1Fh has the H bit set.
    // Bit 16 of the 32-bit sum is the carry.
    set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | ((res >> 8) & (YF | XF)) | (((hl ^ rr ^ res) >> 8) & HF) | (res >> 16));
}

template <int Off>
void ld_indirect_a(Core& c) {  // LD (BC),A / LD (DE),A
    const uint16_t rr = rd16(c, Off);
    write_cycle(c, rr, c.r8[kA]);
    // The low byte is incremented without a carry into the high byte, which is A: with A = 12h and
    // rr = 40FFh, memptr becomes 1200h. The matching load below carries normally and gives 4100h.
    c.memptr = static_cast<uint16_t>(c.r8[kA] << 8 | ((rr + 1) & 0xFF));
}

template <int Off>
void ld_a_indirect(Core& c) {  // LD A,(BC) / LD A,(DE)
    const uint16_t rr = rd16(c, Off);
    c.r8[kA] = read_cycle(c, rr);
    c.memptr = rr + 1;
}

template <int X>
void ld_nn_hl(Core& c) {
    const uint16_t nn = imm16(c);
    const uint16_t hl = rd16(c, hl_off<X>);
    write_cycle(c, nn, hl & 0xFF);
    // Low byte first, then high; the address wraps from FFFFh to 0000h.
    write_cycle(c, static_cast<uint16_t>(nn + 1), hl >> 8);
    c.memptr = nn + 1;
}

template <int X>
void ld_hl_nn(Core& c) {
    const uint16_t nn = imm16(c);
    const uint8_t lo = read_cycle(c, nn);
    const uint8_t hi = read_cycle(c, static_cast<uint16_t>(nn + 1));
    wr16(c, hl_off<X>, static_cast<uint16_t>(hi << 8 | lo));
    c.memptr = nn + 1;
}

void ld_nn_a(Core& c) {
    const uint16_t nn = imm16(c);
    write_cycle(c, nn, c.r8[kA]);
    c.memptr = static_cast<uint16_t>(c.r8[kA] << 8 | ((nn + 1) & 0xFF));
}

void ld_a_nn(Core& c) {
    const uint16_t nn = imm16(c);
    c.r8[kA] = read_cycle(c, nn);
    c.memptr = nn + 1;
}

// Sets no flags, so a loop that counts in a pair has to test it separately.
template <int X, int P, int Delta>
void inc_dec_rp(Core& c) {
    internal(c, ir_addr(c), 2);
    wr16(c, pair_off<X>(P), static_cast<uint16_t>(rd16(c, pair_off<X>(P)) + Delta));
}

template <int X, int Y, bool Inc>
void inc_dec_r(Core& c) {
    if constexpr (Y == 6) {
        const uint16_t addr = mem_operand<X>(c);
        const uint8_t v = read_cycle(c, addr);
        // The idle cycle belongs between the read and the write; moving it would shift the write's
        // place in the instruction's timing.
        internal(c, addr, 1);
        write_cycle(c, addr, Inc ? inc8(c, v) : dec8(c, v));
    } else {
        uint8_t& r = c.r8[reg_off<X>(Y)];
        r = Inc ? inc8(c, r) : dec8(c, r);
    }
}

template <int X, int Y>
void ld_r_n(Core& c) {
    if constexpr (Y == 6) {
        uint16_t addr = HL(c);
        if constexpr (X != 0) {
            // mem_operand does not fit here: d is followed by n, and instead of 5 cycles on d's
            // address there are 2 on n's.
            const int8_t d = static_cast<int8_t>(imm8(c));
            addr = static_cast<uint16_t>(rd16(c, hl_off<X>) + d);
            c.memptr = addr;
        }
        const uint16_t n_addr = c.pc;
        const uint8_t n = imm8(c);
        if constexpr (X != 0) internal(c, n_addr, 2);
        write_cycle(c, addr, n);
    } else {
        c.r8[reg_off<X>(Y)] = imm8(c);
    }
}

// The old bit 7 lands in both bit 0 and the carry, so the carry can be read from the result: 81h
// becomes 03h with C set. S, Z and P are kept; H and N are cleared.
void rlca(Core& c) {
    const uint8_t a = static_cast<uint8_t>(c.r8[kA] << 1 | c.r8[kA] >> 7);
    c.r8[kA] = a;
    set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | (a & (YF | XF | CF)));
}
// The carry is the old bit 0, which has moved to bit 7 of the result.
void rrca(Core& c) {
    const uint8_t old = c.r8[kA];
    const uint8_t a = static_cast<uint8_t>(old >> 1 | old << 7);
    c.r8[kA] = a;
    set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | (a & (YF | XF)) | (old & CF));
}
// A nine-bit rotate through the carry: 80h with C clear becomes 00h with C set.
void rla(Core& c) {
    const uint8_t old = c.r8[kA];
    const uint8_t a = static_cast<uint8_t>(old << 1 | (c.r8[kF] & CF));
    c.r8[kA] = a;
    set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | (a & (YF | XF)) | (old >> 7));
}
void rra(Core& c) {
    const uint8_t old = c.r8[kA];
    const uint8_t a = static_cast<uint8_t>(old >> 1 | (c.r8[kF] & CF) << 7);
    c.r8[kA] = a;
    set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | (a & (YF | XF)) | (old & CF));
}

// Turns a binary result back into two decimal digits, using H, N and C left by the previous
// arithmetic. After 99h + 01h = 9Ah both tests hold, so 66h is added, giving 00h with carry. After
// a subtraction N is set and the correction is subtracted.
void daa(Core& c) {
    const uint8_t a = c.r8[kA], f = c.r8[kF];
    uint8_t correction = 0;
    // An incoming carry is kept; the correction can set it but does not clear it.
    uint8_t carry = f & CF;
    if ((f & CF) || a > 0x99) correction = 0x60, carry = CF;
    if ((f & HF) || (a & 0x0F) > 9) correction |= 0x06;
    const uint8_t res = (f & NF) ? a - correction : a + correction;
    c.r8[kA] = res;
    set_flags(c, kFlags.sz53p[res] | ((a ^ res) & HF) | (f & NF) | carry);
}

void cpl(Core& c) {
    const uint8_t a = ~c.r8[kA];
    c.r8[kA] = a;
    set_flags(c, (c.r8[kF] & (SF | ZF | PF | CF)) | (a & (YF | XF)) | HF | NF);
}

// Bits 3 and 5 come from A alone only when the previous instruction produced flags.
inline uint8_t scf_ccf_yx(const Core& c) {
    const uint8_t src = c.last_flags_modified ? c.r8[kA] : (c.r8[kA] | c.r8[kF]);
    return src & (YF | XF);
}
void scf(Core& c) { set_flags(c, (c.r8[kF] & (SF | ZF | PF)) | scf_ccf_yx(c) | CF); }
void ccf(Core& c) {
    const uint8_t f = c.r8[kF];
    // The old carry moves to H, and C is inverted.
    set_flags(c, (f & (SF | ZF | PF)) | scf_ccf_yx(c) | ((f & CF) ? HF : CF));
}

template <int X, int Y, int Z>
void ld_r_r(Core& c) {
    if constexpr (Y == 6) {
        const uint16_t addr = mem_operand<X>(c);
        write_cycle(c, addr, c.r8[reg_off<0>(Z)]);  // H and L keep their meaning beside (IX+d)
    } else if constexpr (Z == 6) {
        const uint16_t addr = mem_operand<X>(c);
        c.r8[reg_off<0>(Y)] = read_cycle(c, addr);
    } else {
        // Without a memory operand both fields follow the prefix, so DD 65 copies the low half of
        // IX to its high half.
        c.r8[reg_off<X>(Y)] = c.r8[reg_off<X>(Z)];
    }
}

void halt(Core& c) {
    c.halt = true;
    --c.pc;  // stays on the HALT opcode until an interrupt is accepted
}

template <int X, int Y, int Z>
void alu_r(Core& c) {
    if constexpr (Z == 6) {
        alu<Y>(c, read_cycle(c, mem_operand<X>(c)));
    } else {
        alu<Y>(c, c.r8[reg_off<X>(Z)]);
    }
}

template <int Y>
void alu_n(Core& c) {
    alu<Y>(c, imm8(c));
}

template <int Cc>
void ret_cc(Core& c) {
    // Spent whether or not the return is taken; the plain RET lacks it. memptr changes only on a
    // taken return.
    internal(c, ir_addr(c), 1);
    if (condition(c, Cc)) {
        c.pc = pop_word(c);
        c.memptr = c.pc;
    }
}

void ret(Core& c) {
    c.pc = pop_word(c);
    c.memptr = c.pc;
}

template <int X, int P>
void pop(Core& c) {
    const uint16_t v = pop_word(c);
    // Pair 3 means AF for POP and PUSH, where the other families take SP.
    if constexpr (P == 3) {
        set_af(c, v);
    } else {
        wr16(c, pair_off<X>(P), v);
    }
}

template <int X, int P>
void push(Core& c) {
    internal(c, ir_addr(c), 1);
    push_word(c, P == 3 ? AF(c) : rd16(c, pair_off<X>(P)));
}

// Jumps to the register's value itself: no memory is read and memptr stays.
template <int X>
void jp_hl(Core& c) {
    c.pc = rd16(c, hl_off<X>);
}

template <int X>
void ld_sp_hl(Core& c) {
    internal(c, ir_addr(c), 2);
    wr16(c, kSP, rd16(c, hl_off<X>));
}

// Cc is -1 for the unconditional JP nn.
template <int Cc>
void jp(Core& c) {
    const uint16_t nn = imm16(c);
    // Set even when the condition fails, as in CALL.
    c.memptr = nn;
    if (Cc < 0 || condition(c, Cc)) c.pc = nn;
}

template <int Cc>
void call(Core& c) {
    const uint16_t nn = imm16(c);
    c.memptr = nn;
    if (Cc < 0 || condition(c, Cc)) {
        // Only a taken call pays this cycle, on the address of nn's high byte. pc is already past
        // the operand, so CALL at 8020h pushes 8023h.
        internal(c, static_cast<uint16_t>(c.pc - 1), 1);
        push_word(c, c.pc);
        c.pc = nn;
    }
}

// P is the target address itself: opcode FFh has y = 7 and jumps to 38h.
template <int P>
void rst(Core& c) {
    internal(c, ir_addr(c), 1);
    push_word(c, c.pc);
    c.pc = P;
    c.memptr = P;
}

void out_n_a(Core& c) {
    const uint8_t n = imm8(c);
    const uint8_t a = c.r8[kA];
    out_cycle(c, static_cast<uint16_t>(a << 8 | n), a);
    c.memptr = static_cast<uint16_t>(a << 8 | ((n + 1) & 0xFF));
}

void in_a_n(Core& c) {
    const uint8_t n = imm8(c);
    // Built before the read replaces A, whose old value is the port's high byte.
    const uint16_t port = static_cast<uint16_t>(c.r8[kA] << 8 | n);
    c.r8[kA] = in_cycle(c, port);
    c.memptr = port + 1;
}

template <int X>
void ex_sp_hl(Core& c) {
    const uint16_t sp = SP(c);
    const uint16_t v = read_word(c, sp);
    internal(c, static_cast<uint16_t>(sp + 1), 1);
    // v is held aside while the register goes out to the stack, high byte first, and is stored
    // only afterwards. SP keeps its value.
    const uint16_t hl = rd16(c, hl_off<X>);
    write_cycle(c, static_cast<uint16_t>(sp + 1), hl >> 8);
    write_cycle(c, sp, hl & 0xFF);
    internal(c, sp, 2);
    wr16(c, hl_off<X>, v);
    c.memptr = v;
}

void di(Core& c) { c.iff1 = c.iff2 = false; }
void ei(Core& c) {
    c.iff1 = c.iff2 = true;
    // A Z80 accepts no maskable interrupt between EI and the end of the next instruction; this
    // records that the step was an EI.
    c.last_ei = true;
}

// Picks the handler from the opcode's bit fields. For 29h, x = 0, y = 5 and z = 1, so p = 2 and q
// = 1 select add_hl_rp<X, 2>.
template <int X, int Op>
constexpr Handler handler_for() {
    constexpr int x = Op >> 6, y = (Op >> 3) & 7, z = Op & 7, p = y >> 1, q = y & 1;
    if constexpr (Op == 0xDD || Op == 0xFD) return &prefix<Op>;
    // 76h lies in the x == 1 block, where it would read as LD (HL),(HL), so this test must come
    // before that one.
    if constexpr (Op == 0x76) return &halt;
    if constexpr (x == 1) return &ld_r_r<X, y, z>;
    if constexpr (x == 2) return &alu_r<X, y, z>;
    if constexpr (x == 0) {
        if constexpr (z == 0) {
            if constexpr (y == 0) return &nop;
            if constexpr (y == 1) return &ex_af;
            if constexpr (y == 2) return &djnz;
            if constexpr (y == 3) return &jr<-1>;
            // Fields 4 to 7 map to conditions 0 to 3: 38h has y = 7 and becomes JR C.
            if constexpr (y >= 4) return &jr<(y >= 4 ? y - 4 : 0)>;
        }
        if constexpr (z == 1) return q == 0 ? &ld_rp_nn<X, p> : &add_hl_rp<X, p>;
        if constexpr (z == 2) {
            constexpr Handler stores[4] = {&ld_indirect_a<kBC>, &ld_indirect_a<kDE>, &ld_nn_hl<X>, &ld_nn_a};
            constexpr Handler loads[4] = {&ld_a_indirect<kBC>, &ld_a_indirect<kDE>, &ld_hl_nn<X>, &ld_a_nn};
            return q == 0 ? stores[p] : loads[p];
        }
        if constexpr (z == 3) return q == 0 ? &inc_dec_rp<X, p, 1> : &inc_dec_rp<X, p, -1>;
        if constexpr (z == 4) return &inc_dec_r<X, y, true>;
        if constexpr (z == 5) return &inc_dec_r<X, y, false>;
        if constexpr (z == 6) return &ld_r_n<X, y>;
        constexpr Handler misc[8] = {&rlca, &rrca, &rla, &rra, &daa, &cpl, &scf, &ccf};
        return misc[y];
    }
    // x == 3
    if constexpr (z == 0) return &ret_cc<y>;
    if constexpr (z == 1) {
        if constexpr (q == 0) return &pop<X, p>;
        constexpr Handler others[4] = {&ret, &exx, &jp_hl<X>, &ld_sp_hl<X>};
        return others[p];
    }
    if constexpr (z == 2) return &jp<y>;
    if constexpr (z == 3) {
        // The nop fills the CB slot: step_for sends CB elsewhere but still instantiates this
        // function for it.
        constexpr Handler others[8] = {&jp<-1>, &nop, &out_n_a, &in_a_n, &ex_sp_hl<X>, &ex_de_hl, &di, &ei};
        return others[y];
    }
    if constexpr (z == 4) return &call<y>;
    if constexpr (z == 5) {
        if constexpr (q == 0) return &push<X, p>;
        if constexpr (p == 0) return &call<-1>;
        return &nop;  // DD, ED and FD are dispatched apart
    }
    if constexpr (z == 6) return &alu_n<y>;
    return &rst<y * 8>;
}

// CB and ED fetch a second opcode and end the step through their own tables.
template <int X, int Op>
constexpr StepHandler step_for() {
    if constexpr (Op == 0xED) return &ed_page;
    if constexpr (Op == 0xCB) return X == 0 ? &cb_page : X == 1 ? &cb_page_ix : &cb_page_iy;
    // The handler is a template argument, so handler_for must stay a constant expression.
    return &finish<handler_for<X, Op>()>;
}

template <int X, size_t... Ops>
constexpr std::array<StepHandler, 256> build_table(std::index_sequence<Ops...>) {
    // The pack expands in ascending order, which makes each element's index its opcode.
    return {step_for<X, static_cast<int>(Ops)>()...};
}

}  // namespace

// Index 0 is the plain page, 1 the IX form and 2 the IY form, the same numbering as the X
// parameter.
const std::array<StepHandler, 256> base_tables[3] = {
    build_table<0>(std::make_index_sequence<256>{}),
    build_table<1>(std::make_index_sequence<256>{}),
    build_table<2>(std::make_index_sequence<256>{}),
};

}  // namespace cpucore
