// Runs the public Z80 bus corpus through libcpucore, bound at run time the way the program binds it, and
// compares registers, memory, T-states and the order of every bus transfer with the recorded runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/test_material.h"
#include "cpucore.h"
#include "z80/cpu_core_api.h"
#include "z80_blob.h"
#include "z80_record.h"

#ifndef KORVALE_SHARED_DIR
// The fallback is relative to the working directory; a build that defines the macro overrides it.
#define KORVALE_SHARED_DIR "../shared"
#endif

namespace {

// run_case takes a saved length above this to mean that a prefix is pending. It holds because
// encoders write the four-letter NMOS tag.
constexpr size_t kBlobMinSize = 52;  // the state blob without a pending index prefix

// ---- corpus records ----

struct CorpusRegs {
    // Used for both the start and the end of a case, since tests.in and tests.expected share the
    // two register lines that parse_regs reads.
    uint16_t af = 0, bc = 0, de = 0, hl = 0;
    uint16_t af_alt = 0, bc_alt = 0, de_alt = 0, hl_alt = 0;
    uint16_t ix = 0, iy = 0, sp = 0, pc = 0, memptr = 0;
    uint8_t i = 0, r = 0;
    bool iff1 = false, iff2 = false;
    uint8_t im = 0;
    bool halted = false;
    uint32_t tstates = 0;  // to run (input) or the final count (expected)
};

// Consecutive bytes from addr upward. Users wrap the address at 64 KiB, so a run starting at ffff
// continues at 0000.
struct MemoryRun {
    uint16_t addr = 0;
    std::vector<uint8_t> bytes;
};

// describe() indexes its name table by these values, so the order here and there must stay the
// same.
enum class Transfer : uint8_t { MemRead, MemWrite, PortRead, PortWrite };

struct BusEvent {
    Transfer kind = Transfer::MemRead;
    uint16_t addr = 0;
    uint8_t data = 0;
    uint32_t time = 0;  // compared for writes only: that is the one time our bus reports
};

// parse_inputs fills name, start and memory; parse_expected later adds end, events and changed to
// the same object.
struct CorpusCase {
    std::string name;
    CorpusRegs start;
    std::vector<MemoryRun> memory;
    CorpusRegs end;
    std::vector<BusEvent> events;  // transfers only; contention markers are dropped
    std::vector<MemoryRun> changed;
};

// ---- parsing: text in, cases or error out ----

using Tokens = std::vector<std::string_view>;

// Splits on spaces and tabs, and on carriage returns so that CRLF files parse alike. The tokens
// are views into line, so the text behind it must outlive them.
Tokens split(std::string_view line) {
    Tokens out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // start equals i when only trailing blanks were left; without the check such a line would
        // gain an empty token and no longer count as blank.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Walks the text line by line and remembers where it is, so that errors can name the file and
// line. It owns no text: the caller's string must stay alive while the reader or its tokens are in
// use.
struct LineReader {
    std::string_view text;
    std::string_view file;
    size_t pos = 0;
    int line_no = 0;

    bool at_end() const { return pos >= text.size(); }
    std::string_view next() {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // A last line without a newline moves pos to the end of the text, which makes at_end()
        // true and stops the loops.
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        return line;
    }
    // The next line with any tokens; blank lines between cases carry no meaning.
    std::optional<Tokens> next_tokens() {
        while (!at_end()) {
            Tokens t = split(next());
            if (!t.empty()) return t;
        }
        return std::nullopt;
    }
    // next() has already counted the line, so line_no is the 1-based number of the line read last.
    template <class... Args>
    Error error(fmt::format_string<Args...> f, Args&&... args) const {
        return Error::make(f, std::forward<Args>(args)...).context("{} line {}", file, line_no);
    }
};

// Accepts a token only when the whole of it is a number no larger than max. In base 16 with max
// 0xFF, "c5" gives 0xC5, while "c5x", "100" and "-1" are refused, as is a value too large for 32
// bits.
std::optional<uint32_t> parse_number(std::string_view token, int base, uint32_t max) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, base);
    if (ec != std::errc() || end != token.data() + token.size() || v > max) return std::nullopt;
    return v;
}

// Turns the two register lines into CorpusRegs. Counts are checked before any indexing, and every
// field is range-checked, so the narrowing casts below lose nothing.
Result<CorpusRegs> parse_regs(const LineReader& in, const Tokens& words, const Tokens& bytes) {
    if (words.size() != 13) return in.error("register line wants 13 words, has {}", words.size());
    if (bytes.size() != 7) return in.error("I/R line wants 7 fields, has {}", bytes.size());
    std::array<uint16_t, 13> w{};
    for (size_t k = 0; k < w.size(); ++k) {
        const auto v = parse_number(words[k], 16, 0xFFFF);
        if (!v) return in.error("bad register word '{}'", words[k]);
        w[k] = static_cast<uint16_t>(*v);
    }
    const auto i = parse_number(bytes[0], 16, 0xFF), r = parse_number(bytes[1], 16, 0xFF);
    const auto iff1 = parse_number(bytes[2], 10, 1), iff2 = parse_number(bytes[3], 10, 1);
    const auto im = parse_number(bytes[4], 10, 2), halted = parse_number(bytes[5], 10, 1);
    const auto ts = parse_number(bytes[6], 10, 0xFFFFFFFF);
    if (!i || !r || !iff1 || !iff2 || !im || !halted || !ts) return in.error("bad I/R line");
    CorpusRegs g;
    g.af = w[0], g.bc = w[1], g.de = w[2], g.hl = w[3];
    g.af_alt = w[4], g.bc_alt = w[5], g.de_alt = w[6], g.hl_alt = w[7];
    // The corpus lists SP before PC, the reverse of their order in the Z80 record.
    g.ix = w[8], g.iy = w[9], g.sp = w[10], g.pc = w[11], g.memptr = w[12];
    g.i = static_cast<uint8_t>(*i), g.r = static_cast<uint8_t>(*r);
    g.iff1 = *iff1 != 0, g.iff2 = *iff2 != 0, g.im = static_cast<uint8_t>(*im), g.halted = *halted != 0;
    g.tstates = *ts;
    return g;
}

// "ADDR BYTE BYTE ... -1"
Result<MemoryRun> parse_memory_run(const LineReader& in, const Tokens& t) {
    // A lone -1 is refused here, so parse_inputs has to recognise the line that closes a case
    // before calling this. "0000 -1" passes and gives an empty run.
    if (t.size() < 2 || t.back() != "-1") return in.error("memory line must end with -1");
    const auto addr = parse_number(t[0], 16, 0xFFFF);
    if (!addr) return in.error("bad memory address '{}'", t[0]);
    MemoryRun run{static_cast<uint16_t>(*addr), {}};
    // k + 1 < size stops short of the closing -1.
    for (size_t k = 1; k + 1 < t.size(); ++k) {
        const auto b = parse_number(t[k], 16, 0xFF);
        if (!b) return in.error("bad memory byte '{}'", t[k]);
        run.bytes.push_back(static_cast<uint8_t>(*b));
    }
    return run;
}

// A case is a name line, two register lines, then memory lines up to a line holding just -1. The
// first malformed line ends the parse with an error, so a broken file yields no partial list.
Result<std::vector<CorpusCase>> parse_inputs(std::string_view text) {
    LineReader in{text, "tests.in"};
    std::vector<CorpusCase> cases;
    while (auto name = in.next_tokens()) {
        CorpusCase c;
        c.name = std::string((*name)[0]);
        // Two separate statements fix the reading order; the check for a missing line can wait
        // until both are read, because a reader at its end keeps returning nothing.
        const auto words = in.next_tokens();
        const auto bytes = in.next_tokens();
        if (!words || !bytes) return in.error("case {} ends before its registers", c.name);
        auto regs = parse_regs(in, *words, *bytes);
        if (!regs) return regs.error().context("case {}", c.name);
        c.start = *regs;
        for (;;) {
            const auto t = in.next_tokens();
            if (!t) return in.error("case {} ends without its closing -1", c.name);
            // Memory lines end in -1 too, so the closing line is told apart by having no other
            // token.
            if (t->size() == 1 && (*t)[0] == "-1") break;
            auto run = parse_memory_run(in, *t);
            if (!run) return run.error().context("case {}", c.name);
            c.memory.push_back(std::move(*run));
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::optional<Transfer> transfer_kind(std::string_view type) {
    if (type == "MR") return Transfer::MemRead;
    if (type == "MW") return Transfer::MemWrite;
    if (type == "PR") return Transfer::PortRead;
    if (type == "PW") return Transfer::PortWrite;
    return std::nullopt;
}

// Fills events, end and changed of cases already read from tests.in, which must list them in the same order.
Result<void> parse_expected(std::string_view text, std::vector<CorpusCase>& cases) {
    LineReader in{text, "tests.expected"};
    size_t index = 0;
    while (auto name = in.next_tokens()) {
        // Checked before cases is indexed, so an extra case in tests.expected is reported and not
        // read past the end of the vector.
        if (index == cases.size()) return in.error("case {} is not in tests.in", (*name)[0]);
        CorpusCase& c = cases[index++];
        if ((*name)[0] != c.name) return in.error("case {} found where {} was expected", (*name)[0], c.name);
        std::optional<Tokens> t = in.next_tokens();
        // Event lines have 3 or 4 tokens and a register line has 13, so the token count ends the
        // loop. t is then left holding the register line, which parse_regs takes below.
        for (; t && (t->size() == 3 || t->size() == 4); t = in.next_tokens()) {
            const std::string_view type = (*t)[1];
            if (type == "MC" || type == "PC") continue;  // contention points; our host has none
            const auto kind = transfer_kind(type);
            const auto time = parse_number((*t)[0], 10, 0xFFFFFFFF);
            const auto addr = parse_number((*t)[2], 16, 0xFFFF);
            // A line without a data byte is acceptable for contention markers, skipped above; a
            // transfer such as "4 MR 0000" is refused.
            const auto data = t->size() == 4 ? parse_number((*t)[3], 16, 0xFF) : std::nullopt;
            if (!kind || !time || !addr || !data) return in.error("bad event line in case {}", c.name);
            c.events.push_back({*kind, static_cast<uint16_t>(*addr), static_cast<uint8_t>(*data), *time});
        }
        const auto bytes = in.next_tokens();
        if (!t || !bytes) return in.error("case {} ends before its registers", c.name);
        auto regs = parse_regs(in, *t, *bytes);
        if (!regs) return regs.error().context("case {}", c.name);
        c.end = *regs;
        // Changed memory runs up to the blank line that ends the case.
        while (!in.at_end()) {
            // Uses next() and not next_tokens(), because here a blank line has a meaning: skipping
            // it would take the next case's name for a memory line. The last case may also end
            // with the text itself.
            const Tokens m = split(in.next());
            if (m.empty()) break;
            auto run = parse_memory_run(in, m);
            if (!run) return run.error().context("case {}", c.name);
            c.changed.push_back(std::move(*run));
        }
    }
    // The loop catches surplus and misnamed cases; this catches a tests.expected that stops early,
    // whose remaining cases would have no expectation.
    if (index != cases.size()) return Error::make("tests.expected has {} cases, tests.in {}", index, cases.size());
    return success();
}

Result<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return Error::make("cannot open {}", p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// tests.in is parsed first because parse_expected fills in the cases it created. The cases own
// copies of their names and bytes, so they stay valid after both texts are freed.
Result<std::vector<CorpusCase>> load_corpus(const std::filesystem::path& dir) {
    auto inputs = read_text(dir / "tests.in");
    if (!inputs) return inputs.error();
    auto expected = read_text(dir / "tests.expected");
    if (!expected) return expected.error();
    auto cases = parse_inputs(*inputs);
    if (!cases) return cases.error();
    if (auto r = parse_expected(*expected, *cases); !r) return r.error();
    return cases;
}

// ---- the host: flat 64 KiB, no wait states, ports read as their high byte ----

struct CorpusHost {
    // One byte for each 16-bit address, so the callbacks can index it without a range check.
    std::array<uint8_t, 0x10000> mem{};
    std::vector<BusEvent> events;

    // Recovers the host from the user pointer that bus() put in the table.
    static CorpusHost& of(void* u) { return *static_cast<CorpusHost*>(u); }
    static uint8_t read(void* u, uint16_t a) {
        CorpusHost& h = of(u);
        // The read callback is not given a time, so 0 is logged; same_event() does not look at it
        // for reads.
        h.events.push_back({Transfer::MemRead, a, h.mem[a], 0});
        return h.mem[a];
    }
    static void write(void* u, uint16_t a, uint8_t v, uint32_t ts) {
        CorpusHost& h = of(u);
        h.mem[a] = v;
        // Logs the time the core reports for the write, the one timestamp that is checked against
        // the corpus.
        h.events.push_back({Transfer::MemWrite, a, v, ts});
    }
    static uint8_t in(void* u, uint16_t port) {
        // Port c1e3 reads as c1, the value in the db sample below.
        const uint8_t v = static_cast<uint8_t>(port >> 8);
        of(u).events.push_back({Transfer::PortRead, port, v, 0});
        return v;
    }
    static void out(void* u, uint16_t port, uint8_t v) { of(u).events.push_back({Transfer::PortWrite, port, v, 0}); }
    // With no wait states added, the T-state total is the core's own count and can be compared
    // with the corpus directly.
    static uint32_t wait_states(void*, uint16_t, uint8_t, uint32_t) { return 0; }
    static uint8_t int_data(void*) { return 0xFF; }
    static void reti(void*) {}
    static void nextreg_write(void*, uint8_t, uint8_t) {}
    static bool retn_override(void*, uint16_t*) { return false; }
    static bool nmi_stackless(void*) { return false; }
    static void nmi_store_return(void*, uint16_t) {}

    // Opcode fetches are memory reads to the corpus, so both entries log MR.
    CpuBus bus() {
        // The entries are positional and must follow the order of CpuBus. The table points at this
        // host, which has to stay in place for as long as the core uses it.
        return CpuBus{this, &read, &read, &write, &in, &out, &wait_states, &int_data, &reti,
                      &nextreg_write, &retn_override, &nmi_stackless, &nmi_store_return};
    }
};

// lastEi and the flavour flags have no counterpart in the corpus and keep their defaults.
Z80 record_from(const CorpusRegs& g) {
    Z80 s;
    s.af = g.af, s.afAlt = g.af_alt;
    s.regs = {g.bc, g.de, g.hl};
    s.regsAlt = {g.bc_alt, g.de_alt, g.hl_alt};
    s.index = {g.ix, g.iy};
    s.pc = g.pc, s.sp = g.sp, s.memptr = g.memptr;
    // I = 3f and R = 81 give ir = 3f81, with r = 81 as the running counter. diff_state puts R
    // together again from both.
    s.ir = static_cast<uint16_t>(g.i << 8 | g.r);  // the low byte keeps R's bit 7
    s.r = g.r;
    s.im = g.im, s.iff1 = g.iff1, s.iff2 = g.iff2, s.halt = g.halted;
    s.prefix = kNoPrefix;
    return s;
}

// ---- running a case ----

// What the core left behind, or why it could not be read back.
struct RunResult {
    // state is meaningful only when has_state is true. Memory, events and the T-state count are
    // filled in even when something went wrong, so the report can show how far the run came.
    std::vector<std::string> faults;  // load, step or blob problems
    bool has_state = false;
    Z80 state;
    uint32_t tstates = 0;
    std::array<uint8_t, 0x10000> mem{};
    std::vector<BusEvent> events;
};

// The 64 KiB image before the run: zero except for the case's runs, a later run winning where two
// overlap. It serves both as the host's starting memory and as the base of the expected memory in
// compare().
std::array<uint8_t, 0x10000> initial_memory(const CorpusCase& c) {
    std::array<uint8_t, 0x10000> mem{};
    for (const MemoryRun& run : c.memory)
        for (size_t k = 0; k < run.bytes.size(); ++k) mem[(run.addr + k) & 0xFFFF] = run.bytes[k];
    return mem;
}

// Runs one case on a core of its own, so nothing carries over between cases: load the start state,
// step until the T-states are used up, then read back registers, memory and the transfer log.
RunResult run_case(const CpuCoreApi& api, const CorpusCase& c) {
    RunResult out;
    CorpusHost host;
    host.mem = initial_memory(c);

    void* core = api.new_core();
    std::array<uint8_t, kBlobMaxSize> blob{}, back{};
    const size_t len = encode_state(record_from(c.start), blob.data());
    api.load_state(core, blob.data(), len);
    // Both buffers start as zeros and are compared over all 56 bytes, so a save that writes past
    // the returned 52 shows as well.
    if (api.save_state(core, back.data(), back.size()) != len || back != blob)
        out.faults.push_back("load: the core does not give back the state it was loaded with");

    const CpuBus bus = host.bus();
    // To the corpus a DD/FD prefix is part of its instruction, so a run never stops between the two; a
    // pending prefix shows as the longer blob. The step cap keeps a core that stops counting from hanging.
    const auto prefix_pending = [&] { return api.save_state(core, nullptr, 0) > kBlobMinSize; };
    // The count is a minimum, since a step runs a whole instruction: the c5 sample asks for 1
    // T-state and ends at 11 after a single PUSH BC.
    for (int steps = 0; (out.tstates < c.start.tstates || prefix_pending()) && steps < 100000; ++steps) {
        // Passes the total so far as the current time, so write times in later steps keep counting
        // from the start of the case, as in the corpus.
        const uint32_t t = api.execute_next(core, &bus, out.tstates, 0);
        // A step without T-states would not move the loop towards its end, so it is recorded as a
        // fault and the run stops.
        if (t == 0) {
            out.faults.push_back(fmt::format("step: a step at pc {:04x} took 0 T-states", api.pc(core)));
            break;
        }
        out.tstates += t;
    }

    // The last use of the core before it is freed; from here on everything works on the copy in
    // back.
    const size_t out_len = api.save_state(core, back.data(), back.size());
    api.free_core(core);
    // Checked before decoding: with a length above the buffer, back does not hold the final state.
    if (out_len > back.size())
        out.faults.push_back(fmt::format("save: state blob of {} bytes", out_len));
    else if (const char* why = decode_state(back.data(), out_len, out.state))
        out.faults.push_back(fmt::format("save: state blob refused: {}", why));
    else
        out.has_state = true;
    out.mem = host.mem;
    out.events = std::move(host.events);
    return out;
}

// ---- comparing ----

void diff_value(std::vector<std::string>& out, const char* field, uint32_t expected, uint32_t actual, int digits) {
    // digits is a minimum width, and every value prints in hexadecimal, T-states included: 11
    // appears as b.
    if (expected != actual) out.push_back(fmt::format("{}: expected {:0{}x}, got {:0{}x}", field, expected, digits, actual, digits));
}

// Adds one line for each field that differs and does not stop at the first, so a failure shows the
// whole picture. Names and widths follow the corpus notation.
void diff_state(std::vector<std::string>& d, const CorpusRegs& e, const Z80& s, uint32_t tstates) {
    diff_value(d, "af", e.af, s.af, 4);
    diff_value(d, "bc", e.bc, s.regs.bc, 4);
    diff_value(d, "de", e.de, s.regs.de, 4);
    diff_value(d, "hl", e.hl, s.regs.hl, 4);
    diff_value(d, "af'", e.af_alt, s.afAlt, 4);
    diff_value(d, "bc'", e.bc_alt, s.regsAlt.bc, 4);
    diff_value(d, "de'", e.de_alt, s.regsAlt.de, 4);
    diff_value(d, "hl'", e.hl_alt, s.regsAlt.hl, 4);
    diff_value(d, "ix", e.ix, s.index.ix, 4);
    diff_value(d, "iy", e.iy, s.index.iy, 4);
    diff_value(d, "sp", e.sp, s.sp, 4);
    diff_value(d, "pc", e.pc, s.pc, 4);
    diff_value(d, "memptr", e.memptr, s.memptr, 4);
    diff_value(d, "i", e.i, s.ir >> 8, 2);
    // Bit 7 comes from the last value loaded into R, bits 0 to 6 from the counter: ir = 3f81 with
    // r = 02 reads as 82.
    diff_value(d, "r", e.r, (s.ir & 0x80) | (s.r & 0x7F), 2);  // as LD A,R reads it
    diff_value(d, "iff1", e.iff1, s.iff1, 1);
    diff_value(d, "iff2", e.iff2, s.iff2, 1);
    diff_value(d, "im", e.im, s.im, 1);
    diff_value(d, "halted", e.halted, s.halt, 1);
    diff_value(d, "tstates", e.tstates, tstates, 1);
}

// The time is printed for memory writes alone, matching what same_event() compares, so a
// difference that does not count is not shown.
std::string describe(const BusEvent& e) {
    static constexpr const char* names[] = {"MR", "MW", "PR", "PW"};
    if (e.kind == Transfer::MemWrite) return fmt::format("MW {:04x} {:02x} @{}", e.addr, e.data, e.time);
    return fmt::format("{} {:04x} {:02x}", names[static_cast<int>(e.kind)], e.addr, e.data);
}

// Read and port times are left out because the host logs 0 for them, or has no matching check,
// while the corpus gives real ones, such as 4 for the fetch in both samples.
bool same_event(const BusEvent& a, const BusEvent& b) {
    return a.kind == b.kind && a.addr == b.addr && a.data == b.data &&
           (a.kind != Transfer::MemWrite || a.time == b.time);
}

// Up to four events from the given index, with "..." when more follow. "(nothing)" means that this
// list had already ended there.
std::string window(const std::vector<BusEvent>& events, size_t from) {
    std::string s;
    for (size_t k = from; k < events.size() && k < from + 4; ++k) s += (s.empty() ? "" : ", ") + describe(events[k]);
    if (events.size() > from + 4) s += ", ...";
    return s.empty() ? "(nothing)" : s;
}

// Finds the first place where the logs part and reports that place once. After one missing or
// extra transfer everything behind it is shifted, so comparing further pairs would only add noise.
void diff_events(std::vector<std::string>& d, const std::vector<BusEvent>& expected, const std::vector<BusEvent>& actual) {
    size_t k = 0;
    while (k < expected.size() && k < actual.size() && same_event(expected[k], actual[k])) ++k;
    // Reaching the end of both lists means they are equal; reaching the end of just one means the
    // other has transfers left over.
    if (k == expected.size() && k == actual.size()) return;
    d.push_back(fmt::format("bus: {} transfers expected, {} made; from #{}: expected [{}], got [{}]", expected.size(),
                            actual.size(), k, window(expected, k), window(actual, k)));
}

// Counts every differing byte but spells out the first six, so a run that scribbles over memory
// still gives a readable line.
void diff_memory(std::vector<std::string>& d, const std::array<uint8_t, 0x10000>& expected,
                 const std::array<uint8_t, 0x10000>& actual) {
    std::string list;
    int count = 0;
    for (size_t a = 0; a < expected.size(); ++a) {
        if (expected[a] == actual[a]) continue;
        if (++count <= 6) list += fmt::format(" {:04x}: expected {:02x}, got {:02x};", a, expected[a], actual[a]);
    }
    if (count) d.push_back(fmt::format("memory: {} bytes differ:{}{}", count, list, count > 6 ? " ..." : ""));
}

// Every field where the run differs from the case's expected end; empty when it matches.
std::vector<std::string> compare(const CorpusCase& c, const RunResult& r) {
    // Starts with the run's own faults, so a case with a load or step problem cannot count as
    // matching even if everything else agrees.
    std::vector<std::string> d = r.faults;
    // Without a decoded state the record holds defaults, and comparing it would add misleading
    // register lines.
    if (r.has_state) diff_state(d, c.end, r.state, r.tstates);
    // The expected image is the starting memory plus the listed changes, so a write to an address
    // the corpus does not mention is reported too.
    std::array<uint8_t, 0x10000> expected_mem = initial_memory(c);
    for (const MemoryRun& run : c.changed)
        for (size_t k = 0; k < run.bytes.size(); ++k) expected_mem[(run.addr + k) & 0xFFFF] = run.bytes[k];
    diff_memory(d, expected_mem, r.mem);
    diff_events(d, c.events, r.events);
    return d;
}

// ---- where the corpus and our rules disagree by design ----

// A deviating case is not skipped: its expectation is corrected to what our rules give, and the run must
// match that exactly.
struct Deviation {
    const char* name;
    uint16_t displacement_at;  // our rules read the JR/DJNZ displacement here; the corpus logs no read
    const char* reason;
};

// A JR cc or DJNZ that is not taken still runs its M:pc+1:3 cycle, and our bus reports every memory cycle
// that is not a fetch as a read; the corpus marks the cycle's contention only.
constexpr Deviation kDeviations[] = {
    {"10", 0x0002, "DJNZ falling through after its last loop still reads its displacement"},
    {"20_2", 0x0001, "JR NZ not taken still reads its displacement"},
    {"28_1", 0x0001, "JR Z not taken still reads its displacement"},
    {"30_2", 0x0001, "JR NC not taken still reads its displacement"},
    {"38_1", 0x0001, "JR C not taken still reads its displacement"},
};

// Returns the table entry whose name is exactly the case's name, or null for a case that must
// match the corpus unchanged.
const Deviation* deviation_for(const std::string& name) {
    for (const Deviation& dv : kDeviations)
        if (name == dv.name) return &dv;
    return nullptr;
}

// The case as our rules run it: the displacement read follows the last fetch of its branch opcode.
CorpusCase per_our_rules(const CorpusCase& c, const Deviation& dv) {
    CorpusCase ours = c;
    // The displacement directly follows the opcode: for case 10 it is at 0002, so the DJNZ itself
    // is at 0001.
    const uint16_t opcode_at = static_cast<uint16_t>(dv.displacement_at - 1);
    // Searches backwards because a loop fetches its branch opcode once per pass, and the extra
    // read belongs to the last pass, the one that falls through. it ends just behind that fetch,
    // where the new event goes.
    auto it = ours.events.end();
    while (it != ours.events.begin() && !((it - 1)->kind == Transfer::MemRead && (it - 1)->addr == opcode_at)) --it;
    // The value comes from the starting memory, so an entry in kDeviations fits only cases that do
    // not overwrite their own displacement byte.
    const uint8_t byte = initial_memory(c)[dv.displacement_at];
    ours.events.insert(it, BusEvent{Transfer::MemRead, dv.displacement_at, byte, 0});
    return ours;
}

// Gives no folder unless both files are there, so an incomplete corpus leads to the skip path and
// not to a load error.
std::optional<std::filesystem::path> corpus_dir() {
    const std::filesystem::path dir = std::filesystem::path(KORVALE_SHARED_DIR) / "testdata" / "z80-bus-tests";
    if (!std::filesystem::exists(dir / "tests.in") || !std::filesystem::exists(dir / "tests.expected")) return std::nullopt;
    return dir;
}

// The library the program would bind, found from this executable's folder.
Result<CpuCoreApi> bind_library() {
    // An unset variable and an unreadable /proc link are both passed on as empty optionals; the
    // choice between the two sources is left to choose_cpu_core_path.
    const char* env = std::getenv("OL_Z80_DYLIB");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto path = choose_cpu_core_path(env ? std::optional<std::string>(env) : std::nullopt,
                                           ec ? std::nullopt : std::optional(exe.parent_path()));
    return bind_cpu_core(path);
}

// ---- tests ----

constexpr std::string_view kSampleIn =
    "c5\n"
    "53e3 1459 775f 1a2f 0000 0000 0000 0000 0000 0000 ec12 0000 0000\n"
    "00 00 0 0 0 0     1\n"
    "0000 c5 -1\n"
    "-1\n"
    "\n"
    "db\n"
    "c100 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000\n"
    "3f 81 1 0 2 1    11\n"
    "0000 db e3 -1\n"
    "-1\n";

// PUSH BC writes the high byte 14 at ec11 first, then 59 at ec10, while the changed run lists them
// by rising address. The IN sample changes no memory and ends with the text, without a blank line.
constexpr std::string_view kSampleExpected =
    "c5\n"
    "    0 MC 0000\n"
    "    4 MR 0000 c5\n"
    "    5 MC ec11\n"
    "    8 MW ec11 14\n"
    "   11 MW ec10 59\n"
    "53e3 1459 775f 1a2f 0000 0000 0000 0000 0000 0000 ec10 0001 0000\n"
    "00 01 0 0 0 0 11\n"
    "ec10 59 14 -1\n"
    "\n"
    "db\n"
    "    4 MR 0000 db\n"
    "    7 PC c1e3\n"
    "    8 PR c1e3 c1\n"
    "c100 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0002 c1e4\n"
    "3f 82 1 0 2 0 11\n";

TEST(BusCorpusParser, ReadsRegistersMemoryAndTransfers) {
    // The samples go through the same two parsers as the real files, so these checks run even
    // where the corpus is not installed.
    auto cases = parse_inputs(kSampleIn);
    ASSERT_TRUE(cases) << cases.error().message();
    ASSERT_TRUE(parse_expected(kSampleExpected, *cases)) << "sample expected text refused";
    ASSERT_EQ(cases->size(), 2u);
    const CorpusCase& push = (*cases)[0];
    EXPECT_EQ(push.start.af, 0x53e3);
    EXPECT_EQ(push.start.sp, 0xec12);
    ASSERT_EQ(push.memory.size(), 1u);
    EXPECT_EQ(push.memory[0].bytes, std::vector<uint8_t>{0xc5});
    ASSERT_EQ(push.events.size(), 3u);  // the MC marker is dropped
    EXPECT_EQ(push.events[1].kind, Transfer::MemWrite);
    EXPECT_EQ(push.events[1].addr, 0xec11);
    EXPECT_EQ(push.events[1].data, 0x14);
    EXPECT_EQ(push.events[1].time, 8u);
    EXPECT_EQ(push.end.sp, 0xec10);
    EXPECT_EQ(push.end.tstates, 11u);
    ASSERT_EQ(push.changed.size(), 1u);
    EXPECT_EQ(push.changed[0].addr, 0xec10);
    EXPECT_EQ(push.changed[0].bytes, (std::vector<uint8_t>{0x59, 0x14}));

    // The second sample has values the first leaves at zero: I, R, IFF1, the interrupt mode, the
    // halted flag and a two-digit decimal T-state count.
    const CorpusCase& in = (*cases)[1];
    EXPECT_EQ(in.start.i, 0x3f);
    EXPECT_EQ(in.start.r, 0x81);
    EXPECT_TRUE(in.start.iff1);
    EXPECT_FALSE(in.start.iff2);
    EXPECT_EQ(in.start.im, 2);
    EXPECT_TRUE(in.start.halted);
    EXPECT_EQ(in.start.tstates, 11u);
    ASSERT_EQ(in.events.size(), 2u);
    EXPECT_EQ(in.events[1].kind, Transfer::PortRead);
    EXPECT_EQ(in.events[1].addr, 0xc1e3);
    EXPECT_EQ(in.end.memptr, 0xc1e4);
    EXPECT_FALSE(in.end.halted);
    EXPECT_TRUE(in.changed.empty());
}

TEST(BusCorpusParser, RefusesBrokenText) {
    // Dropping the last four characters removes the newline and the closing line but leaves "0000
    // db e3 -1", whose own -1 must not be taken for the end of the case.
    EXPECT_FALSE(parse_inputs(kSampleIn.substr(0, kSampleIn.size() - 4)));  // no closing -1
    EXPECT_FALSE(parse_inputs("00\n0000 0000\n00 00 0 0 0 0 1\n-1\n"));   // short register line
    EXPECT_FALSE(parse_inputs("00\n0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000\n"
                              "00 00 0 0 3 0 1\n-1\n"));  // IM 3
    auto cases = parse_inputs(kSampleIn);
    ASSERT_TRUE(cases);
    // Cuts the text before the second case, which leaves one expected case against two inputs; the
    // count check at the end of parse_expected refuses it.
    EXPECT_FALSE(parse_expected(kSampleExpected.substr(0, kSampleExpected.find("db\n")), *cases));  // a case missing
    std::string renamed(kSampleExpected);
    // The first "db" followed by a newline is the case name, so this renames the second case and
    // leaves its events alone.
    renamed.replace(renamed.find("db\n"), 2, "dd");
    EXPECT_FALSE(parse_expected(renamed, *cases));
}

TEST(BusCorpus, EveryCaseMatchesTheCorpus) {
    const auto dir = corpus_dir();
    if (!dir) GTEST_SKIP() << korvale_test::missing_material("corpus folder missing: " KORVALE_SHARED_DIR "/testdata/z80-bus-tests");
    auto cases = load_corpus(*dir);
    ASSERT_TRUE(cases) << cases.error().message();
    // Pins the size of the corpus. If both files were cut short at the same case they would still
    // agree with each other and the run would pass with fewer cases.
    ASSERT_EQ(cases->size(), 1356u);
    // The library is bound once for the whole corpus; run_case creates and frees a core per case.
    auto api = bind_library();
    ASSERT_TRUE(api) << api.error().message();

    std::vector<std::string> failed;
    for (const CorpusCase& c : *cases) {
        const RunResult run = run_case(*api, c);
        std::vector<std::string> diffs = compare(c, run);
        // A listed case has to differ from the corpus as published and then match the corrected
        // version in full. An entry that has become pointless fails the test, and any further
        // difference in such a case still shows.
        if (const Deviation* dv = deviation_for(c.name)) {
            if (diffs.empty()) {
                ADD_FAILURE() << "case " << c.name << " matches the corpus; its deviation (" << dv->reason
                              << ") is no longer needed";
                continue;
            }
            // The same run is compared again, not repeated; only the expectation changes.
            diffs = compare(per_our_rules(c, *dv), run);
        }
        if (diffs.empty()) continue;
        // Each failing name is kept even when its details are not printed, so the closing summary
        // is complete.
        failed.push_back(c.name);
        // Past a few dozen cases more detail only hides the summary; the names still all appear below.
        if (failed.size() <= 60) ADD_FAILURE() << "case " << c.name << ":\n  " << fmt::format("{}", fmt::join(diffs, "\n  "));
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << cases->size() << " cases differ: "
                                << fmt::format("{}", fmt::join(failed, " "));
}

}  // namespace
