// The script host: one Lua state, the loaded script's environment, and the queues its API fills (log lines, the
// memory watch, breakpoint requests). It lives on the thread that runs the machine and is used only there.
// The machine is reached through the per-thread ScriptHostContext, present only while a hook or an eval runs.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "debugger/debug_event.h"

class DebugAccess;
class Machine;

struct ScriptHostContext {
    DebugAccess* debug = nullptr;
    uint32_t frame = 0;
    std::optional<uint16_t> scanline;  // the reported event's beam line; none outside event hooks
};

// This thread's context; null while no hook call or console evaluation runs for a machine with a debug view.
const ScriptHostContext* script_host();

// Puts a context in the slot only when there is a debug view (the classic models have none), and takes it
// out again at the end of the scope.
class ScriptHostScope {
public:
    ScriptHostScope(DebugAccess* debug, uint32_t frame, std::optional<uint16_t> scanline = std::nullopt);
    ~ScriptHostScope();
    ScriptHostScope(const ScriptHostScope&) = delete;
    ScriptHostScope& operator=(const ScriptHostScope&) = delete;

private:
    bool set_ = false;
};

inline constexpr uint16_t kScriptClearBreakpoint = 0;
inline constexpr uint16_t kScriptSetBreakpoint = 1;

struct ScriptAction {
    uint16_t kind = kScriptSetBreakpoint;
    uint16_t address = 0;
    bool operator==(const ScriptAction&) const = default;
};

// A cell the host and the API functions that fill it both hold; single-threaded, so no lock.
template <class T>
using SharedCell = std::shared_ptr<T>;

// One argument of a hook: an integer, or a map of integers under text keys.
using HookMap = std::vector<std::pair<std::string_view, int64_t>>;

class ScriptEngine {
public:
    static constexpr uint64_t kOperationLimit = 5'000'000;  // Lua instructions per run, coroutines included
    static constexpr size_t kMemoryLimit = size_t{256} << 20;

    ScriptEngine();
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // Compiles and runs a script's top level in a fresh environment, which becomes the loaded script only when
    // both succeed; otherwise the old script stays and the error text is returned. `name` prefixes positions.
    Result<void> run_toplevel(std::string_view source, std::string_view name = "script");
    bool loaded() const { return loaded_; }
    // A function-valued global of that name, whatever its parameters.
    bool defines(std::string_view name) const;
    // The function-valued globals, in the order they were first assigned.
    std::vector<std::string> function_names() const;
    // The display text of the value of `text` run in the script's environment ("" for no value).
    Result<std::string> eval(std::string_view text);
    // Calls a hook with `ints` then `map` (when given) as its arguments, and turns its result into command
    // lines. Nothing when the hook is not defined; one "[script {} error: {}]" line when it fails.
    std::vector<std::string> call_hook(std::string_view hook, std::span<const int64_t> ints,
                                       const HookMap* map = nullptr);

    // The event kinds the defined hooks want (0 without a script), and the memory-write range.
    HookMask hook_mask() const;
    MemWatchRange watch_range() const { return *mem_watch_; }

    // Where "[script] ..." lines and the replies of hook commands go; the standard error stream by default.
    void set_output(std::ostream& out) { out_ = &out; }
    std::ostream& output() { return *out_; }

    SharedCell<std::vector<std::string>>& log_queue() { return log_queue_; }
    SharedCell<MemWatchRange>& mem_watch() { return mem_watch_; }
    SharedCell<std::vector<ScriptAction>>& actions() { return actions_; }
    // The machine breakpoints this host made, by address.
    std::map<uint16_t, uint16_t>& script_breakpoints() { return script_breakpoints_; }

    struct Lua;  // the Lua state and its bookkeeping (script_engine.cpp)

private:
    std::unique_ptr<Lua> lua_;
    SharedCell<std::vector<std::string>> log_queue_;
    SharedCell<MemWatchRange> mem_watch_;
    SharedCell<std::vector<ScriptAction>> actions_;
    std::map<uint16_t, uint16_t> script_breakpoints_;
    std::ostream* out_;
    bool loaded_ = false;
};

// Writes out and empties the log queue, a "[script] {}" line each.
void flush_script_log(ScriptEngine& host);
// Carries out and empties the breakpoint requests: one machine breakpoint per address, and clears only remove
// the host's own.
void apply_script_actions(ScriptEngine& host, Machine& machine);

// A script file's text: a regular file of UTF-8 text.
Result<std::string> read_script_file(const std::string& path);
// Loads a script file: read, run its top level, and turn the machine's PC history on (which `bt` reads).
Result<void> load_script_file(ScriptEngine& host, Machine& machine, const std::string& path);

// The hook callers: each sets the context from the machine's debug view (none on the classic models).
std::vector<std::string> call_hook_1(ScriptEngine& host, std::string_view hook, int64_t value, DebugAccess* debug,
                                     uint32_t frame);
std::vector<std::string> call_hook_2(ScriptEngine& host, std::string_view hook, int64_t first, int64_t second,
                                     DebugAccess* debug, uint32_t frame, std::optional<uint16_t> scanline);
std::vector<std::string> call_hook_mem_write(ScriptEngine& host, uint16_t address, uint8_t value, uint16_t pc,
                                             DebugAccess* debug, uint32_t frame, uint16_t scanline);
std::vector<std::string> call_hook_map(ScriptEngine& host, std::string_view hook, const HookMap& map,
                                       DebugAccess* debug, uint32_t frame, uint16_t scanline);
std::vector<std::string> call_hook_rst(ScriptEngine& host, int64_t number, const HookMap& map, DebugAccess* debug,
                                       uint32_t frame, uint16_t scanline);

// The hook and the command lines one recorded event gives.
std::vector<std::string> dispatch_debug_event(ScriptEngine& host, const DebugEvent& event, DebugAccess* debug,
                                              uint32_t frame);

// The console's "script" command, on the words after "script".
std::string kdp_cmd_script(const std::vector<std::string>& words, Machine& machine, ScriptEngine& host);
