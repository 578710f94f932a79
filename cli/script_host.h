// The frame loop's and the capture run's side of the script host: each hook call is followed by writing out the
// script's log, running the console commands the hook returned, and applying its breakpoint requests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/frame_loop.h"
#include "cli/menu_idle.h"
#include "debugger/debugger_state.h"
#include "debugger/script_engine.h"
#include "machines/machine.h"

// Each line through the console like a typed one, each non-empty reply as "script> {} -> {}", then the
// queued breakpoint requests.
void run_script_commands(const std::vector<std::string>& lines, Machine& machine, DebuggerState& state,
                         ScriptEngine& host);

class ScriptHost final : public ScriptHooks {
public:
    explicit ScriptHost(ScriptEngine& engine) : engine_(engine) {}

    bool loaded() const override { return engine_.loaded(); }
    HookMask hook_mask() const override { return engine_.hook_mask(); }
    MemWatchRange watch_range() const override { return engine_.watch_range(); }
    void on_event(Machine& machine, const DebugEvent& event) override;
    void on_frame(Machine& machine, uint32_t frame) override;
    void on_breakpoint(Machine& machine, uint16_t id, uint16_t pc) override;
    void on_menu_idle(Machine& machine, uint16_t pc) override;
    ScriptEngine* engine() override { return &engine_; }
    void bind(DebuggerState& state) override { state_ = &state; }

private:
    void after_hook(Machine& machine, const std::vector<std::string>& lines);

    ScriptEngine& engine_;
    DebuggerState own_state_;
    DebuggerState* state_ = &own_state_;
};

// Loads the --script file into the host; the log record says how it went, under `log_target`.
bool load_startup_script(ScriptEngine& host, Machine& machine, const std::string& path, const char* log_target);
