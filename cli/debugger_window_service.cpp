#include "cli/debugger_window_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "cli/dzrp_execute.h"
#include "cli/kdp_console.h"
#include "common/log.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

enum Tag : uint16_t {
    kPause = 0,
    kResume = 1,
    kStep = 2,
    kStepOver = 3,
    kStepBack = 4,
    kAddBreakpoint = 5,
    kRemoveBreakpoint = 6,
    kShowMemory = 7,
    kLoadSymbols = 8,
    kShowDisassembly = 9,
    kScrollDisassembly = 10,
    kClearBreakpoints = 11,
    kConsoleLine = 12,
    kPauseWithText = 13,
};

std::vector<DisasmLine> disassembly(Machine& m, uint16_t address, int64_t count) {
    auto lines = m.disassemble(address, static_cast<size_t>(std::clamp<int64_t>(count, 1, kMaxDisassemblyLines)));
    return lines ? std::move(*lines) : std::vector<DisasmLine>{};
}

void show_disassembly(SharedState& s, Machine& m, uint16_t address) {
    if (auto lines = m.disassemble(address, kDebugDisassemblyLines)) s.debug_disassembly = std::move(*lines);
}

// Where a scroll by `n` instructions from `start` lands. Upwards there is no way to decode backwards, so the
// search starts far enough before (4 bytes a line and a margin) and counts lines up to `start`.
uint16_t scrolled_address(Machine& m, uint16_t start, int32_t n) {
    if (n > 0) {
        const auto lines = disassembly(m, start, int64_t{n} + 1);
        if (lines.empty()) return start;
        return static_cast<size_t>(n) < lines.size() ? lines[static_cast<size_t>(n)].address : lines.back().address;
    }
    if (n == 0) return start;
    const int64_t back = -int64_t{n};
    const int64_t span = std::min<int64_t>(4 * back + 24, 0xFFFF);
    const auto from = static_cast<uint16_t>(std::max<int64_t>(start - span, 0));
    const auto lines = disassembly(m, from, span + 8);
    const auto first =
        std::find_if(lines.begin(), lines.end(), [&](const DisasmLine& l) { return l.address >= start; });
    const int64_t k = first - lines.begin();
    const int64_t index = std::max<int64_t>(k - back, 0);
    return index < static_cast<int64_t>(lines.size()) ? lines[static_cast<size_t>(index)].address : from;
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void refresh_debug_snapshot(SharedState& s, Machine& m) {
    s.debug_registers = m.registers();
    show_disassembly(s, m, s.debug_disasm_fixed ? s.debug_disasm_address : s.debug_registers.pc);
    const std::vector<uint8_t> bytes = m.read_memory(s.debug_memory_address, 256);
    std::copy_n(bytes.begin(), std::min(bytes.size(), s.debug_memory.size()), s.debug_memory.begin());
    s.debug_view_ready = true;
}

DebuggerWindowService::DebuggerWindowService(SharedStateHandle shared, BroadcastSender<StopEvent> stops,
                                             std::optional<Sender<DzrpPauseNotice>> dzrp_notices)
    : shared_(std::move(shared)), stops_(std::move(stops)), dzrp_notices_(std::move(dzrp_notices)) {}

void DebuggerWindowService::serve(Machine& m, DebuggerState& debugger) {
    // A pause from a debug client ends a Step Over as the window's own Pause does.
    if (step_over_ && debugger.paused) cancel_step_over(m);
    auto request = shared_.with([](SharedState& s) { return std::exchange(s.debugger_request, std::nullopt); });
    if (!request || request->tag == DebuggerRequest::kNone) return;
    const std::string text = request->text.value_or("");
    switch (request->tag) {
        case kPause:
        case kPauseWithText: pause(m, debugger); return;
        case kResume:
            // Running on freely: the Step Over's own breakpoint would stop it later for no reason.
            if (step_over_) cancel_step_over(m);
            debugger.paused = false;
            shared_.with([](SharedState& s) { s.paused = false; });
            return;
        case kStep:
            if (step_over_) cancel_step_over(m);
            kdp_step(m, debugger, 1);
            stop_view(m, debugger);
            return;
        case kStepOver: step_over(m, debugger); return;
        case kStepBack: step_back(m, debugger); return;
        case kAddBreakpoint: {
            const uint16_t id = m.add_breakpoint(kBreakPc, request->arg);
            m.set_breakpoints_enabled(true);
            debugger.set_breakpoint_description(id, fmt::format("PC ${:04X}", request->arg));
            publish_listing(debugger);
            return;
        }
        case kRemoveBreakpoint:
            m.remove_breakpoint(request->arg);
            debugger.forget_breakpoint(request->arg);
            publish_listing(debugger);
            return;
        case kShowMemory:
            shared_.with([&](SharedState& s) {
                s.debug_memory_address = request->arg;
                const std::vector<uint8_t> bytes = m.read_memory(request->arg, 256);
                std::copy_n(bytes.begin(), std::min(bytes.size(), s.debug_memory.size()), s.debug_memory.begin());
                s.debug_view_ready = true;
            });
            return;
        case kLoadSymbols:
            if (auto loaded = m.load_symbols(text); !loaded) log().error("load_symbols: {}", loaded.error().message());
            return;
        case kShowDisassembly:
            shared_.with([&](SharedState& s) {
                s.debug_disasm_fixed = true;
                s.debug_disasm_address = request->arg;
                show_disassembly(s, m, request->arg);
                s.debug_view_ready = true;
            });
            return;
        case kScrollDisassembly: scroll(m, request->count); return;
        case kClearBreakpoints:
            for (const auto& [id, description] : debugger.breakpoint_listing()) {
                m.remove_breakpoint(id);
                debugger.forget_breakpoint(id);
            }
            publish_listing(debugger);
            return;
        case kConsoleLine: console_line(m, debugger, text); return;
        default: return;
    }
}

void DebuggerWindowService::pause(Machine& m, DebuggerState& debugger) {
    if (step_over_) cancel_step_over(m);
    debugger.paused = true;
    m.set_breakpoints_enabled(true);
    const auto [pc, kind] = shared_.with([&](SharedState& s) {
        s.debug_disasm_fixed = false;
        s.paused = true;
        refresh_debug_snapshot(s, m);
        s.debug_breakpoints = debugger.breakpoint_listing();
        s.debug_status = fmt::format("paused at ${:04X}", s.debug_registers.pc);
        return std::pair{s.debug_registers.pc, s.machine_kind};
    });
    if (dzrp_notices_) dzrp_notices_->send(DzrpPauseNotice{"pause", m.pc(), 1, dzrp_bank_byte(m, kind, m.pc())});
    stops_.send(make_stop_event(std::nullopt, pc, StopReason::Pause));
}

// The CALL (or RST, DJNZ, block instruction) is executed here, so a breakpoint on it cannot end the run before
// it starts; the rest runs frame by frame in the loop until a stop, the return address, or the routine's return
// elsewhere (an RST $08 that returns past its parameter byte) is seen after a run.
void DebuggerWindowService::step_over(Machine& m, DebuggerState& debugger) {
    if (step_over_) cancel_step_over(m);
    if (!debugger.paused) {
        debugger.paused = true;
        m.set_breakpoints_enabled(true);
    }
    const uint16_t pc = m.pc();
    debugger.step_history.push(m.save_state(true));
    const std::optional<uint16_t> target = step_over_target(m, pc);
    const uint16_t sp = m.registers().sp;
    m.step_instruction();
    if (!target || m.pc() == *target) {
        stop_view(m, debugger);
        return;
    }
    const bool pushed = m.registers().sp == static_cast<uint16_t>(sp - 2);
    const uint16_t id = m.add_breakpoint(kBreakPc, *target);
    m.set_breakpoints_enabled(true);
    step_over_ = StepOver{id, *target, pushed ? std::optional<uint16_t>(sp) : std::nullopt};
    debugger.paused = false;
    shared_.with([](SharedState& s) { s.paused = false; });
}

bool DebuggerWindowService::step_over_ends(Machine& m, DebuggerState& debugger, const BreakpointHit& hit) {
    if (!step_over_) return false;
    bool ends = hit.kind != kNoHit || m.pc() == step_over_->target;
    if (!ends && step_over_->caller_sp) {
        // Bytes on the stack since before the CALL: under 2 (or wrapped past 0) once the return address is gone.
        const auto used = static_cast<uint16_t>(*step_over_->caller_sp - m.registers().sp);
        ends = used < 2 || used > 0x8000;
    }
    if (ends) end_step_over(m, debugger);
    return ends;
}

void DebuggerWindowService::end_step_over(Machine& m, DebuggerState& debugger) {
    cancel_step_over(m);
    debugger.paused = true;
    stop_view(m, debugger);
}

void DebuggerWindowService::cancel_step_over(Machine& m) {
    m.remove_breakpoint(step_over_->breakpoint);
    step_over_.reset();
}

void DebuggerWindowService::step_back(Machine& m, DebuggerState& debugger) {
    if (step_over_) cancel_step_over(m);
    if (auto snapshot = debugger.step_history.pop(1)) {
        if (auto loaded = m.load_state(*snapshot); !loaded)
            log().warn("step-back load error: {}", loaded.error().message());
    } else {
        log().info("step-back: no earlier state in history");
    }
    stop_view(m, debugger);
}

void DebuggerWindowService::scroll(Machine& m, int32_t count) {
    shared_.with([&](SharedState& s) {
        const uint16_t start = s.debug_disasm_fixed ? s.debug_disasm_address : s.debug_registers.pc;
        const uint16_t address = scrolled_address(m, start, count);
        s.debug_disasm_fixed = true;
        s.debug_disasm_address = address;
        show_disassembly(s, m, address);
        s.debug_view_ready = true;
    });
}

void DebuggerWindowService::console_line(Machine& m, DebuggerState& debugger, const std::string& line) {
    std::string reply = kdp_execute(line, m, debugger);
    // Closing is a network client's word; the window's console has no connection to close.
    if (reply == kCloseSentinel) reply.clear();
    if (step_over_ && debugger.paused) cancel_step_over(m);
    shared_.with([&](SharedState& s) {
        s.debug_console_output.push_back("> " + line);
        if (!reply.empty()) s.debug_console_output.push_back(reply);
        s.debug_status = first_line(reply);
        s.paused = debugger.paused;
        refresh_debug_snapshot(s, m);
        s.debug_breakpoints = debugger.breakpoint_listing();
    });
}

void DebuggerWindowService::stop_view(Machine& m, DebuggerState& debugger) {
    shared_.with([&](SharedState& s) {
        s.debug_disasm_fixed = false;
        s.paused = debugger.paused;
        refresh_debug_snapshot(s, m);
        s.debug_breakpoints = debugger.breakpoint_listing();
    });
}

void DebuggerWindowService::publish_listing(const DebuggerState& debugger) {
    shared_.with([&](SharedState& s) {
        s.debug_breakpoints = debugger.breakpoint_listing();
        s.debug_view_ready = true;
    });
}
