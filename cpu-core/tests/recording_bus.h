// Test host for the core's C interface: flat 64 KiB memory, a log of every callback, and a handle wrapper.
// Registers go in and come out as state blobs, so tests see the core only through its exports.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cpucore.h"
#include "z80_blob.h"
#include "z80_record.h"

namespace cpucore_test {

enum class Ev : uint8_t { Wait, Read, Fetch, Write, In, Out, IntData, Reti, NextReg, RetnOverride, NmiStackless, NmiStoreReturn };

// One callback. Wait: value is the BusCycle kind; NextReg: addr is the register; RetnOverride: value is the
// answer and addr the stored pc. ts is only given by Wait and Write; extra (a wait's answer) is not compared.
struct Event {
    Ev ev;
    uint16_t addr = 0;
    uint8_t value = 0;
    uint32_t ts = 0;
    uint32_t extra = 0;
    bool operator==(const Event& o) const { return ev == o.ev && addr == o.addr && value == o.value && ts == o.ts; }
};

inline const char* ev_name(Ev e) {
    static constexpr const char* names[] = {"wait",    "read",          "fetch",          "write",
                                            "in",      "out",           "int_data",       "reti",
                                            "nextreg", "retn_override", "nmi_stackless",  "nmi_store_return"};
    return names[static_cast<int>(e)];
}

inline const char* cycle_name(uint8_t kind) {
    static constexpr const char* names[] = {"M1", "M", "IO", "I", "ACK"};
    return kind < 5 ? names[kind] : "?";
}

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    std::ostringstream s;
    s << std::hex << std::uppercase << ev_name(e.ev) << '(';
    if (e.ev == Ev::Wait) s << cycle_name(e.value) << ':';
    s << e.addr;
    if (e.ev != Ev::Wait) s << '=' << int(e.value);
    s << std::dec << " @" << e.ts << ')';
    return os << s.str();
}

inline Event wait(BusCycle k, uint16_t a, uint32_t ts) { return {Ev::Wait, a, static_cast<uint8_t>(k), ts}; }
inline Event read(uint16_t a, uint8_t v) { return {Ev::Read, a, v}; }
inline Event fetch(uint16_t a, uint8_t v) { return {Ev::Fetch, a, v}; }
inline Event write(uint16_t a, uint8_t v, uint32_t ts = 0) { return {Ev::Write, a, v, ts}; }
inline Event in(uint16_t port, uint8_t v) { return {Ev::In, port, v}; }
inline Event out(uint16_t port, uint8_t v) { return {Ev::Out, port, v}; }
inline Event int_data(uint8_t v) { return {Ev::IntData, 0, v}; }
inline Event reti() { return {Ev::Reti}; }
inline Event nextreg(uint8_t reg, uint8_t v) { return {Ev::NextReg, reg, v}; }
inline Event retn_override(bool taken, uint16_t pc = 0) { return {Ev::RetnOverride, pc, taken}; }
inline Event nmi_stackless(bool answer) { return {Ev::NmiStackless, 0, answer}; }
inline Event nmi_store_return(uint16_t pc) { return {Ev::NmiStoreReturn, pc}; }

// A bus cycle as the cycle tables write it, kind:address:length; the length excludes wait states.
struct Cycle {
    BusCycle kind;
    uint16_t addr;
    uint32_t len;
    bool operator==(const Cycle&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    std::ostringstream s;
    s << cycle_name(static_cast<uint8_t>(c.kind)) << ':' << std::hex << std::uppercase << c.addr << std::dec << ':'
      << c.len;
    return os << s.str();
}

inline Cycle m1(uint16_t a) { return {BusCycle::OpcodeFetch, a, 4}; }
inline Cycle mem(uint16_t a) { return {BusCycle::Memory, a, 3}; }
inline Cycle io(uint16_t a) { return {BusCycle::Io, a, 4}; }
inline Cycle internal(uint16_t a, uint32_t len) { return {BusCycle::Internal, a, len}; }

// Logs every callback and answers from its memory and its settings.
struct RecordingBus {
    std::array<uint8_t, 65536> memory{};
    std::vector<Event> log;
    std::function<uint32_t(uint16_t addr, BusCycle kind, uint32_t ts)> wait_states = [](uint16_t, BusCycle, uint32_t) {
        return 0u;
    };
    std::function<uint8_t(uint16_t port)> port_in = [](uint16_t) -> uint8_t { return 0xFF; };
    uint8_t int_data_byte = 0xFF;
    std::optional<uint16_t> retn_pc;  // set: the RETN override answers true with this address
    bool nmi_stackless_answer = false;

    void poke(uint16_t addr, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) memory[addr++] = b;
    }
    void poke(uint16_t addr, const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) memory[addr++] = b;
    }

    std::vector<Event> events_of(std::initializer_list<Ev> kinds) const {
        std::vector<Event> r;
        for (const Event& e : log)
            for (Ev k : kinds)
                if (e.ev == k) r.push_back(Event{e.ev, e.addr, e.value, 0});
        return r;
    }
    // Writes, port reads and writes and NEXTREG writes, in order, without their times.
    std::vector<Event> effects() const { return events_of({Ev::Write, Ev::In, Ev::Out, Ev::NextReg}); }

    // The cycle list of everything logged, given the T-state at which the last cycle ended.
    std::vector<Cycle> cycles(uint32_t end_ts) const {
        std::vector<const Event*> waits;
        for (const Event& e : log)
            if (e.ev == Ev::Wait) waits.push_back(&e);
        std::vector<Cycle> r;
        for (size_t i = 0; i < waits.size(); ++i) {
            const uint32_t next = i + 1 < waits.size() ? waits[i + 1]->ts : end_ts;
            r.push_back({static_cast<BusCycle>(waits[i]->value), waits[i]->addr, next - waits[i]->ts - waits[i]->extra});
        }
        return r;
    }

    CpuBus bus() {
        CpuBus b{};
        b.user = this;
        b.bus_read = [](void* u, uint16_t a) -> uint8_t {
            auto& h = self(u);
            h.log.push_back(read(a, h.memory[a]));
            return h.memory[a];
        };
        b.bus_fetch = [](void* u, uint16_t a) -> uint8_t {
            auto& h = self(u);
            h.log.push_back(fetch(a, h.memory[a]));
            return h.memory[a];
        };
        b.bus_write = [](void* u, uint16_t a, uint8_t v, uint32_t ts) {
            auto& h = self(u);
            h.log.push_back(write(a, v, ts));
            h.memory[a] = v;
        };
        b.bus_in = [](void* u, uint16_t port) -> uint8_t {
            auto& h = self(u);
            const uint8_t v = h.port_in(port);
            h.log.push_back(in(port, v));
            return v;
        };
        b.bus_out = [](void* u, uint16_t port, uint8_t v) { self(u).log.push_back(out(port, v)); };
        b.bus_wait_states = [](void* u, uint16_t a, uint8_t kind, uint32_t ts) -> uint32_t {
            auto& h = self(u);
            const uint32_t extra = h.wait_states(a, static_cast<BusCycle>(kind), ts);
            h.log.push_back(Event{Ev::Wait, a, kind, ts, extra});
            return extra;
        };
        b.bus_int_data = [](void* u) -> uint8_t {
            auto& h = self(u);
            h.log.push_back(int_data(h.int_data_byte));
            return h.int_data_byte;
        };
        b.bus_reti = [](void* u) { self(u).log.push_back(reti()); };
        b.bus_nextreg_write = [](void* u, uint8_t reg, uint8_t v) { self(u).log.push_back(nextreg(reg, v)); };
        b.bus_retn_override = [](void* u, uint16_t* out_pc) -> bool {
            auto& h = self(u);
            if (h.retn_pc) *out_pc = *h.retn_pc;
            h.log.push_back(retn_override(h.retn_pc.has_value(), h.retn_pc.value_or(0)));
            return h.retn_pc.has_value();
        };
        b.bus_nmi_stackless = [](void* u) -> bool {
            auto& h = self(u);
            h.log.push_back(nmi_stackless(h.nmi_stackless_answer));
            return h.nmi_stackless_answer;
        };
        b.bus_nmi_store_return = [](void* u, uint16_t pc) { self(u).log.push_back(nmi_store_return(pc)); };
        return b;
    }

private:
    static RecordingBus& self(void* u) { return *static_cast<RecordingBus*>(u); }
};

inline std::vector<uint8_t> encode(const Z80& s) {
    std::vector<uint8_t> out(kBlobMaxSize);
    out.resize(encode_state(s, out.data()));
    return out;
}

// One core instance, set up and read back through state blobs.
class CoreHandle {
public:
    CoreHandle() : h_(cpucore_new(), &cpucore_free) {}
    void* get() const { return h_.get(); }

    void load(const std::vector<uint8_t>& blob) { cpucore_load_state(get(), blob.data(), blob.size()); }
    void load(const Z80& s) {
        load(encode(s));
        if (s.z80n) cpucore_set_z80n(get(), 1);
    }
    std::vector<uint8_t> save() const {
        std::vector<uint8_t> buf(64);
        buf.resize(cpucore_save_state(get(), buf.data(), buf.size()));
        return buf;
    }
    Z80 state() const {
        const auto blob = save();
        Z80 s;
        if (const char* why = decode_state(blob.data(), blob.size(), s)) ADD_FAILURE() << "saved blob refused: " << why;
        return s;
    }

    uint32_t step(RecordingBus& host, uint8_t irq = 0) {
        const CpuBus b = host.bus();
        const uint32_t t = cpucore_execute_next(get(), &b, clock, irq);
        clock += t;
        return t;
    }
    // Returns the T-states, 0 when refused.
    uint32_t nmi(RecordingBus& host, bool& accepted) {
        const CpuBus b = host.bus();
        const uint32_t t = cpucore_nmi(get(), &b, clock, 0, &accepted);
        clock += t;
        return t;
    }

    uint32_t clock = 0;  // ts_base of the next call, advanced like a machine's frame clock

private:
    std::unique_ptr<void, void (*)(void*)> h_;
};

// Lists the fields that differ, or "" when the records match; z80n is not compared.
inline std::string diff(const Z80& want, const Z80& got) {
    std::ostringstream s;
    s << std::hex << std::uppercase;
    auto field = [&](const char* name, unsigned w, unsigned g) {
        if (w != g) s << name << ": want " << w << " got " << g << "; ";
    };
    field("af", want.af, got.af);
    field("afAlt", want.afAlt, got.afAlt);
    field("bc", want.regs.bc, got.regs.bc);
    field("de", want.regs.de, got.regs.de);
    field("hl", want.regs.hl, got.regs.hl);
    field("bc'", want.regsAlt.bc, got.regsAlt.bc);
    field("de'", want.regsAlt.de, got.regsAlt.de);
    field("hl'", want.regsAlt.hl, got.regsAlt.hl);
    field("ix", want.index.ix, got.index.ix);
    field("iy", want.index.iy, got.index.iy);
    field("pc", want.pc, got.pc);
    field("sp", want.sp, got.sp);
    field("memptr", want.memptr, got.memptr);
    field("lastEi", want.lastEi, got.lastEi);
    field("ir", want.ir, got.ir);
    field("im", want.im, got.im);
    field("iff1", want.iff1, got.iff1);
    field("iff2", want.iff2, got.iff2);
    field("halt", want.halt, got.halt);
    field("prefix", want.prefix, got.prefix);
    field("r", want.r, got.r);
    field("flagsModified", want.flavour.flagsModified, got.flavour.flagsModified);
    field("lastFlagsModified", want.flavour.lastFlagsModified, got.flavour.lastFlagsModified);
    return s.str();
}

// The record most tests start from: code at 0x8000, stack at 0xC000, I = 0x3F so refresh addresses stand out,
// and flagsModified set so the shift into lastFlagsModified shows.
inline Z80 base_state() {
    Z80 s;
    s.af = 0x0000;
    s.pc = 0x8000;
    s.sp = 0xC000;
    s.ir = 0x3F00;
    s.r = 0x10;
    s.flavour = {true, false};
    s.z80n = false;
    return s;
}

inline void set_a(Z80& s, uint8_t a) { s.af = static_cast<uint16_t>(a << 8 | (s.af & 0xFF)); }
inline void set_f(Z80& s, uint8_t f) { s.af = static_cast<uint16_t>((s.af & 0xFF00) | f); }
inline uint8_t flags(const Z80& s) { return s.af & 0xFF; }

// One instruction (or a prefix step and its instruction) run from base_state() with the program at pc.
struct InstrCase {
    const char* what = "";
    std::vector<uint8_t> program = {};
    std::function<void(Z80&)> setup = nullptr;   // registers before
    std::function<void(Z80&)> expect = nullptr;  // applied to the set-up record: what changes, pc included
    uint32_t tstates = 0;
    std::vector<Cycle> cycles = {};
    std::vector<Event> effects = {};  // writes and port accesses, in order
    bool sets_flags = false;          // the instruction counts as a flag result for the next SCF/CCF
    uint8_t r_steps = 1;
    int steps = 1;  // 2 when a DD/FD prefix step comes first
    std::vector<std::pair<uint16_t, uint8_t>> data = {};
    uint8_t in_byte = 0xFF;
};

inline void PrintTo(const InstrCase& c, std::ostream* os) { *os << c.what; }

// Runs the case and checks T-states, cycles, effects and the whole register record.
inline void check_case(const InstrCase& c, bool z80n) {
    SCOPED_TRACE(c.what);
    Z80 before = base_state();
    if (c.setup) c.setup(before);
    before.z80n = z80n;

    RecordingBus host;
    host.poke(before.pc, c.program);
    for (auto [addr, value] : c.data) host.memory[addr] = value;
    const uint8_t in_byte = c.in_byte;
    host.port_in = [in_byte](uint16_t) { return in_byte; };

    CoreHandle cpu;
    cpu.load(before);
    uint32_t t = 0;
    for (int i = 0; i < c.steps; ++i) t += cpu.step(host);

    EXPECT_EQ(t, c.tstates);
    EXPECT_EQ(host.cycles(t), c.cycles);
    EXPECT_EQ(host.effects(), c.effects);

    Z80 want = before;
    want.r = static_cast<uint8_t>(before.r + c.r_steps);
    // A prefix step is an instruction start too, so it clears the flag for the instruction after it.
    want.flavour.lastFlagsModified = c.steps == 1 ? before.flavour.flagsModified : false;
    want.flavour.flagsModified = c.sets_flags;
    want.prefix = kNoPrefix;
    want.lastEi = false;
    if (c.expect) c.expect(want);
    EXPECT_EQ(diff(want, cpu.state()), "");
}

}  // namespace cpucore_test
