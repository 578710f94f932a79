#include "cli/script_host.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/kdp_console.h"
#include "common/log.h"

void run_script_commands(const std::vector<std::string>& lines, Machine& machine, DebuggerState& state,
                         ScriptEngine& host) {
    for (const std::string& line : lines) {
        const std::string reply = kdp_execute(line, machine, state, &host);
        if (!reply.empty() && reply != kCloseSentinel) host.output() << "script> " << line << " -> " << reply << '\n';
    }
    if (!lines.empty()) host.output().flush();
    apply_script_actions(host, machine);
}

void ScriptHost::after_hook(Machine& machine, const std::vector<std::string>& lines) {
    flush_script_log(engine_);
    run_script_commands(lines, machine, *state_, engine_);
}

void ScriptHost::on_event(Machine& machine, const DebugEvent& event) {
    after_hook(machine, dispatch_debug_event(engine_, event, machine.debug_access(), machine.frame_counter()));
}

void ScriptHost::on_frame(Machine& machine, uint32_t frame) {
    after_hook(machine, call_hook_1(engine_, "on_frame", frame, machine.debug_access(), frame));
}

void ScriptHost::on_breakpoint(Machine& machine, uint16_t id, uint16_t pc) {
    after_hook(machine,
               call_hook_2(engine_, "on_breakpoint", id, pc, machine.debug_access(), machine.frame_counter(), {}));
}

void ScriptHost::on_menu_idle(Machine& machine, uint16_t pc) {
    after_hook(machine, call_hook_1(engine_, "on_menu_idle", pc, machine.debug_access(), machine.frame_counter()));
}

bool load_startup_script(ScriptEngine& host, Machine& machine, const std::string& path, const char* log_target) {
    const auto log = logger(log_target);
    if (auto loaded = load_script_file(host, machine, path); !loaded) {
        log->error("script: load {} failed: {}", path, loaded.error().message());
        return false;
    }
    log->info("script: loaded {} [{}]", path, fmt::join(host.function_names(), ", "));
    return true;
}
