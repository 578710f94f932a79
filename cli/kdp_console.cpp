#include "cli/kdp_console.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "debugger/disassembler.h"

namespace {

constexpr std::array<const char*, 31> kHelp = {
    "commands:",
    "  c|continue                 resume execution",
    "  runto <addr>               run to a PC address (one-shot breakpoint)",
    "  finish|fin                 run to the current subroutine's return address (step out)",
    "  pause                      stop at the current instruction",
    "  s|step [n]                 single-step n instructions (default 1)  [step-into]",
    "  next|stepover              step over a CALL/RST/block-op (else single-step)",
    "  sb|stepback [n]            reverse-step n snapshots (taken before each step/pause)",
    "  frame                      print the frame counter",
    "  reg [name[=val]]           dump regs / read one / set one (af,bc,de,hl,ix,iy,sp,pc,af',…)",
    "  mem <addr> [len]           hex-dump len bytes (default 16) at addr (paging-resolved)",
    "  mem write <addr> <hex…>    poke bytes, e.g. mem write 8000 DE AD BE EF",
    "  d|disasm <addr> [n]        disassemble n instructions (default 8)",
    "  state                      one-line CPU + paging summary",
    "  get <path>                 read any state field, e.g. get bus.memory.mmu.slots",
    "  nr <reg>                   read a nextreg (hex): live read-back value + stored raw byte",
    "  bt|backtrace               shadow call/interrupt stack (needs debugging enabled)",
    "  isr                        are we inside an interrupt handler?",
    "  bp add pc <addr> [if <c>]  add a (conditional) PC breakpoint, e.g. bp add pc 8000 if a==0x3b",
    "  bp add pc <pg>:<off>       page-qualified (physical) breakpoint for banked code, e.g. bp add pc 05:1118",
    "  bp add mem <addr> [r|w|rw] add a memory watchpoint (break on read/write/either; default rw)",
    "  bp list | del <id> | clear manage breakpoints",
    "  savestate|loadstate <file> save/restore full machine state",
    "  loadsnapshot <file>        load a .sna/.snx/.z80/.nex via the host loader, then pause",
    "  key <tok> [frames]         inject a keypress (enter down up left right space y n); also as",
    "                             bare `enter`/`down`/… — drives the browser without a window",
    "  script load <file>         load a Lua script (event handlers); eval <expr> | list",
    "  q|quit                     close this connection",
    "numbers: 0x.. / $.. / decimal",
    "async events: while running, a stop pushes an unsolicited '*stopped pc=.. reason=bp id=..' line",
    "quoting: wrap a path with spaces in double quotes, e.g. savestate \"/tmp/my save.kvst\"",
};

// The length of the UTF-8 white-space character at s[i], or 0 when there is none there.
size_t white_space_at(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0u; };
    const unsigned b0 = byte(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
        return byte(2) >= 0x80 ? 3 : 0;                              // U+2000-200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim(std::string_view s) {
    size_t a = 0;
    while (a < s.size()) {
        const size_t n = white_space_at(s, a);
        if (!n) break;
        a += n;
    }
    s.remove_prefix(a);
    while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0D))) s.remove_suffix(1);
    return s;
}

std::optional<uint32_t> digits(std::string_view s, unsigned base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = unsigned(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = unsigned(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = unsigned(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        value = value * base + d;
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool take_prefix(std::string_view& s, std::string_view prefix) {
    if (!s.starts_with(prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
}

std::string arg(const std::vector<std::string>& words, size_t i) { return i < words.size() ? words[i] : std::string{}; }

std::string pc_reply(Machine& machine) { return fmt::format("pc={:04X}", machine.pc()); }

void push_snapshot(Machine& machine, DebuggerState& state) { state.step_history.push(machine.save_state(true)); }

std::string step_back(Machine& machine, DebuggerState& state, uint32_t count) {
    auto snapshot = state.step_history.pop(count);
    if (!snapshot) return "no earlier state in history";
    if (auto loaded = machine.load_state(*snapshot); !loaded) {
        return fmt::format("stepback load error: {}", loaded.error().chain().front());
    }
    return fmt::format("stepped back; pc={:04X} ({} states left)", machine.pc(), state.step_history.size());
}

std::string backtrace(Machine& machine) {
    const auto stack = machine.call_stack();
    if (stack.empty()) return "stack empty (enable debugging early — shadow stack only tracks calls since then)";
    std::string out;
    for (size_t i = 0; i < stack.size(); ++i) {
        const auto& [address, interrupt] = stack[stack.size() - 1 - i];
        out += fmt::format("#{} {:04X}{}\n", i, address, interrupt ? "  <interrupt>" : "");
    }
    return out;
}

std::string execute(const std::vector<std::string>& words, Machine& machine, DebuggerState& state, ScriptEngine* host) {
    const std::string first = arg(words, 0);
    const std::string command = ascii_lower(first);
    const std::vector<std::string> args(words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
    const std::string a1 = arg(args, 0);
    if (command == "c" || command == "continue") {
        state.paused = false;
        return "running";
    }
    if (command == "runto" || command == "run") {
        const auto address = parse_address(a1);
        if (!address) return "usage: runto <addr>";
        return run_to(machine, state, static_cast<uint16_t>(*address), fmt::format("runto {:04X}", *address & 0xFFFF));
    }
    if (command == "finish" || command == "fin") {
        const auto stack = machine.call_stack();
        if (stack.empty()) return "call stack empty (enable debugging before the call to step out of it)";
        const uint16_t target = stack.back().first;
        return run_to(machine, state, target, fmt::format("finish {:04X}", target));
    }
    if (command == "pause") {
        // A pause ends the run its one-shot breakpoints were set for.
        remove_temporary_breakpoints(machine, state);
        state.paused = true;
        machine.set_breakpoints_enabled(true);
        push_snapshot(machine, state);
        return fmt::format("paused pc={:04X}", machine.pc());
    }
    if (command == "s" || command == "step") return kdp_step(machine, state, parse_number(a1).value_or(1));
    if (command == "next" || command == "stepover") {
        const uint16_t pc = machine.pc();
        if (const auto target = step_over_target(machine, pc)) {
            return run_to(machine, state, *target, fmt::format("next {:04X}", *target));
        }
        return kdp_step(machine, state, 1);
    }
    if (command == "sb" || command == "stepback") return step_back(machine, state, parse_number(a1).value_or(1));
    if (command == "frame") return fmt::format("frame {}", machine.frame_counter());
    if (command == "bt" || command == "backtrace") return backtrace(machine);
    if (command == "isr") return fmt::format("in_isr={} (pc={:04X})", machine.in_interrupt(), machine.pc());
    if (command == "q" || command == "quit") return std::string(kCloseSentinel);
    if (command == "help" || command == "?") return fmt::format("{}", fmt::join(kHelp, "\n"));
    if (command == "bp") return kdp_cmd_bp(args, machine, state);
    if (command == "reg") return kdp_cmd_reg(args, machine);
    if (command == "get") return kdp_cmd_get(args, machine);
    if (command == "script") return host ? kdp_cmd_script(args, machine, *host) : "no script host on this console";
    if (auto reply = kdp_inspection(command, args, machine, state)) return std::move(*reply);
    return fmt::format("unknown command '{}' (try 'help')", first);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

std::vector<std::string> split_command_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool started = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            started = true;
            ++i;
        } else if (quoted && c == '\\') {
            if (i + 1 < line.size()) word += line[i + 1];
            i += 2;
        } else if (const size_t n = quoted ? 0 : white_space_at(line, i)) {
            if (started) words.push_back(std::exchange(word, {}));
            started = false;
            i += n;
        } else {
            word += c;
            started = true;
            ++i;
        }
    }
    if (started) words.push_back(std::move(word));
    return words;
}

std::optional<uint32_t> parse_number(std::string_view text) {
    std::string_view s = trim(text);
    if (take_prefix(s, "0x") || take_prefix(s, "0X") || take_prefix(s, "$")) return digits(s, 16);
    return digits(s, 10);
}

std::optional<uint32_t> parse_address(std::string_view text) {
    std::string_view s = trim(text);
    if (take_prefix(s, "#")) return digits(s, 10);
    take_prefix(s, "0x") || take_prefix(s, "0X") || take_prefix(s, "$");
    return digits(s, 16);
}

std::optional<uint16_t> step_over_target(Machine& machine, uint16_t pc) {
    auto lines = machine.disassemble(pc, 1);
    if (!lines || lines->empty()) return std::nullopt;
    const DisasmLine& line = lines->front();
    std::string text;
    for (const char c : line.text) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    static constexpr std::array<std::string_view, 11> kOver = {"CALL", "RST",  "DJNZ", "LDIR", "LDDR", "CPIR",
                                                               "CPDR", "INIR", "INDR", "OTIR", "OTDR"};
    if (std::none_of(kOver.begin(), kOver.end(), [&](std::string_view w) { return text.starts_with(w); })) {
        return std::nullopt;
    }
    const auto bytes = machine.read_memory(line.address, 4);
    const std::array<uint8_t, 4> window{bytes[0], bytes[1], bytes[2], bytes[3]};
    const DisasmLine decoded = disassemble_one(window, true);
    return static_cast<uint16_t>(line.address + decoded.length);
}

// Remote clients choose the count, and the console runs on the machine's own thread between frames: a count
// in the billions would hold the machine for hours.
constexpr uint32_t kMaxStepCount = 65536;

std::string kdp_step(Machine& machine, DebuggerState& state, uint32_t count) {
    if (count > kMaxStepCount) return fmt::format("at most {} steps at a time", kMaxStepCount);
    state.paused = true;
    machine.set_breakpoints_enabled(true);
    // Only the last steps' snapshots stay in the history, so only those are taken.
    const uint32_t unkept = count > StepHistory::kCapacity ? count - static_cast<uint32_t>(StepHistory::kCapacity) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (i >= unkept) push_snapshot(machine, state);
        machine.step_instruction();
    }
    return pc_reply(machine);
}

std::string run_to(Machine& machine, DebuggerState& state, uint16_t address, std::string description) {
    const uint16_t id = machine.add_breakpoint(kBreakPc, address);
    machine.set_breakpoints_enabled(true);
    state.set_breakpoint_description(id, std::move(description));
    state.mark_temporary_breakpoint(id);
    state.paused = false;
    return fmt::format("running to {:04X} (temp bp #{})", address, id);
}

void remove_temporary_breakpoints(Machine& machine, DebuggerState& state) {
    for (const uint16_t id : state.take_temporary_breakpoints()) {
        machine.remove_breakpoint(id);
        state.forget_breakpoint(id);
    }
}

std::optional<BreakpointHit> take_breakpoint_stop(Machine& machine, DebuggerState& state) {
    const BreakpointHit hit = machine.take_breakpoint_hit();
    if (hit.kind == kNoHit) return std::nullopt;
    if (hit.kind != kStopWithoutBreakpoint) {
        if (const Condition* condition = state.breakpoint_condition(hit.id);
            condition && !machine.eval_condition(*condition)) {
            return std::nullopt;
        }
    }
    state.paused = true;
    remove_temporary_breakpoints(machine, state);
    return hit;
}

std::string kdp_execute(std::string_view line, Machine& machine, DebuggerState& state, ScriptEngine* host) {
    return execute(split_command_words(line), machine, state, host);
}
