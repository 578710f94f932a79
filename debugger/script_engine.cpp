#include "debugger/script_engine.h"

#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/file_reader.h"
#include "common/utf8.h"
#include "debugger/script_api.h"
#include "machines/machine.h"

namespace {

thread_local std::optional<ScriptHostContext> script_host_slot;

// The operation limit is counted in steps of this many instructions, added up over every coroutine.
constexpr int kCountStep = 100;
// A yield unwinds as a C++ exception in this build, so it costs as much as this many instructions.
constexpr uint64_t kYieldCost = 100;
constexpr uint64_t kMaxScriptFile = 16 << 20;

struct HookBit {
    const char* name;
    HookMask bit;
};
constexpr std::array<HookBit, 12> kHookBits = {{{"on_nextreg", kHookNextRegWrite},
                                                {"on_io_write", kHookPortWrite},
                                                {"on_mem_write", kHookMemWrite},
                                                {"on_sd_command", kHookSdCommand},
                                                {"on_io_read", kHookPortRead},
                                                {"on_dma_xfer_start", kHookDma},
                                                {"on_dma_xfer_end", kHookDma},
                                                {"on_interrupt", kHookInterrupt},
                                                {"on_reti", kHookInterrupt},
                                                {"on_paging", kHookPaging},
                                                {"on_rst", kHookRst},
                                                {"on_divmmc", kHookDivmmc}}};

}  // namespace

struct ScriptEngine::Lua {
    lua_State* L = nullptr;
    size_t used = 0;      // bytes the allocator has handed out
    bool capped = false;  // only script code is held to the memory limit; the host's own pushes never fail
    uint64_t ops = 0;
    int scope = LUA_NOREF;        // the loaded script's environment (an empty one before the first load)
    int running_env = LUA_NOREF;  // the environment `load` gives chunks by default
    int api = LUA_NOREF;

    ~Lua() {
        if (L) lua_close(L);
    }
};

namespace {

ScriptEngine::Lua& lua_of(lua_State* L) { return **static_cast<ScriptEngine::Lua**>(lua_getextraspace(L)); }

void* capped_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto& lua = *static_cast<ScriptEngine::Lua*>(ud);
    const size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        lua.used -= old;
        return nullptr;
    }
    if (lua.capped && nsize > old && lua.used - old + nsize > ScriptEngine::kMemoryLimit) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (!p) return nullptr;
    lua.used = lua.used - old + nsize;
    return p;
}

// Once the limit is passed the hook fires at every instruction, so pcall and coroutine loops end too.
void count_hook(lua_State* L, lua_Debug*) {
    ScriptEngine::Lua& lua = lua_of(L);
    lua.ops += static_cast<uint64_t>(lua_gethookcount(L));
    if (lua.ops > ScriptEngine::kOperationLimit) {
        lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "operation limit of %d exceeded", static_cast<int>(ScriptEngine::kOperationLimit));
    }
    if (lua_gethookcount(L) != kCountStep) lua_sethook(L, count_hook, LUA_MASKCOUNT, kCountStep);
}

int counted_yield(lua_State* L) {
    ScriptEngine::Lua& lua = lua_of(L);
    lua.ops += kYieldCost;
    if (lua.ops > ScriptEngine::kOperationLimit)
        luaL_error(L, "operation limit of %d exceeded", static_cast<int>(ScriptEngine::kOperationLimit));
    return lua_yield(L, lua_gettop(L));
}

// An error value as text without running any script code (a __tostring could raise again).
std::string error_text(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER) {
        size_t n = 0;
        const char* s = lua_tolstring(L, index, &n);
        return std::string(s, n);
    }
    return fmt::format("(error object is a {} value)", luaL_typename(L, index));
}

// Runs the function below its nargs arguments under a fresh operation count; the error text on failure.
std::optional<std::string> run_counted(lua_State* L, int nargs, int nresults) {
    lua_of(L).ops = 0;
    lua_sethook(L, count_hook, LUA_MASKCOUNT, kCountStep);
    lua_of(L).capped = true;
    const int status = lua_pcall(L, nargs, nresults, 0);
    lua_of(L).capped = false;
    if (status == LUA_OK) return std::nullopt;
    std::string text = error_text(L, -1);
    lua_pop(L, 1);
    return text;
}

// load, limited to text chunks; without an environment a chunk gets the running script's.
int safe_load(lua_State* L) {
    const int given = lua_gettop(L);
    lua_settop(L, 4);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, 2);
    lua_pushliteral(L, "t");
    if (given >= 4) {
        lua_pushvalue(L, 4);
    } else {
        lua_rawgeti(L, LUA_REGISTRYINDEX, lua_of(L).running_env);
    }
    lua_call(L, 4, LUA_MULTRET);
    return lua_gettop(L) - 4;
}

// __newindex of an environment: remembers the order in which globals first appear.
int record_global(lua_State* L) {
    lua_settop(L, 3);
    if (lua_type(L, 2) == LUA_TSTRING) {
        lua_pushvalue(L, 2);
        if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TNIL) {
            lua_pushvalue(L, 2);
            lua_pushboolean(L, 1);
            lua_rawset(L, lua_upvalueindex(1));
            lua_pushvalue(L, 2);
            lua_rawseti(L, lua_upvalueindex(1), static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1))) + 1);
        }
        lua_pop(L, 1);
    }
    lua_rawset(L, 1);
    return 0;
}

// A fresh environment on the stack: its own globals, the API and the libraries behind a locked metatable.
void push_new_env(lua_State* L, int api) {
    lua_newtable(L);
    lua_createtable(L, 0, 4);
    lua_rawgeti(L, LUA_REGISTRYINDEX, api);
    lua_setfield(L, -2, "__index");
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "__order");
    lua_pushcclosure(L, record_global, 1);
    lua_setfield(L, -2, "__newindex");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "_G");
}

// Copies the named fields of the table at `from` into the table at `to`.
void copy_fields(lua_State* L, int from, int to, std::initializer_list<const char*> names) {
    from = lua_absindex(L, from);
    to = lua_absindex(L, to);
    for (const char* name : names) {
        lua_getfield(L, from, name);
        lua_setfield(L, to, name);
    }
}

// Turns the value at `index` into texts: display text, or the command lines a hook's result gives.
struct TextsJob {
    std::vector<std::string>* out;
    bool commands;
};

int collect_texts(lua_State* L) {
    const auto* job = static_cast<const TextsJob*>(lua_touserdata(L, 1));
    const auto add = [&](int index) {
        size_t n = 0;
        const char* s = luaL_tolstring(L, index, &n);
        job->out->emplace_back(s, n);
        lua_pop(L, 1);
    };
    if (!job->commands) {
        add(2);
        return 0;
    }
    if (lua_isnil(L, 2)) return 0;
    if (lua_type(L, 2) != LUA_TTABLE) {
        add(2);
        return 0;
    }
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, 2));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, 2, i);
        add(-1);
        lua_pop(L, 1);
    }
    return 0;
}

// Converts the value on the top of the stack (and pops it), still under the run's operation count.
std::optional<std::string> texts_of(lua_State* L, std::vector<std::string>& out, bool commands) {
    TextsJob job{&out, commands};
    lua_pushcfunction(L, collect_texts);
    lua_insert(L, -2);
    lua_pushlightuserdata(L, &job);
    lua_insert(L, -2);
    lua_of(L).capped = true;
    const int status = lua_pcall(L, 2, 0, 0);
    lua_of(L).capped = false;
    if (status == LUA_OK) return std::nullopt;
    std::string text = error_text(L, -1);
    lua_pop(L, 1);
    return text;
}

// Pushes the loaded script's global `name` when it holds a function; false (and nothing pushed) otherwise.
bool push_function(lua_State* L, int env, std::string_view name) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, env);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (lua_type(L, -1) == LUA_TFUNCTION) return true;
    lua_pop(L, 1);
    return false;
}

}  // namespace

const ScriptHostContext* script_host() { return script_host_slot ? &*script_host_slot : nullptr; }

ScriptHostScope::ScriptHostScope(DebugAccess* debug, uint32_t frame, std::optional<uint16_t> scanline) {
    if (!debug) return;
    script_host_slot = ScriptHostContext{debug, frame, scanline};
    set_ = true;
}

ScriptHostScope::~ScriptHostScope() {
    if (set_) script_host_slot.reset();
}

ScriptEngine::ScriptEngine()
    : lua_(std::make_unique<Lua>()),
      log_queue_(std::make_shared<std::vector<std::string>>()),
      mem_watch_(std::make_shared<MemWatchRange>()),
      actions_(std::make_shared<std::vector<ScriptAction>>()),
      out_(&std::cerr) {
    lua_State* L = lua_newstate(capped_alloc, lua_.get());
    if (!L) fatal("the script engine could not be created");
    lua_->L = L;
    lua_atpanic(L, [](lua_State* state) -> int { fatal(fmt::format("script engine: {}", error_text(state, -1))); });
    *static_cast<Lua**>(lua_getextraspace(L)) = lua_.get();

    luaL_requiref(L, "_G", luaopen_base, 1);
    const int base = lua_gettop(L);
    lua_newtable(L);
    const int api = lua_gettop(L);
    copy_fields(L, base, api,
                {"assert",       "collectgarbage", "error",    "getmetatable", "ipairs", "next",    "pairs",
                 "pcall",        "print",          "rawequal", "rawget",       "rawlen", "rawset",  "select",
                 "setmetatable", "tonumber",       "tostring", "type",         "xpcall", "_VERSION"});
    lua_getfield(L, base, "load");
    lua_pushcclosure(L, safe_load, 1);
    lua_setfield(L, api, "load");
    static constexpr std::pair<const char*, lua_CFunction> kLibraries[] = {{LUA_STRLIBNAME, luaopen_string},
                                                                           {LUA_TABLIBNAME, luaopen_table},
                                                                           {LUA_MATHLIBNAME, luaopen_math},
                                                                           {LUA_UTF8LIBNAME, luaopen_utf8},
                                                                           {LUA_COLIBNAME, luaopen_coroutine}};
    for (const auto& [name, open] : kLibraries) {
        luaL_requiref(L, name, open, 0);
        lua_setfield(L, api, name);
    }
    lua_getfield(L, api, LUA_COLIBNAME);
    lua_pushcfunction(L, counted_yield);
    lua_setfield(L, -2, "yield");
    lua_pop(L, 1);
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
    lua_newtable(L);
    copy_fields(L, -2, -1, {"clock", "time", "date", "difftime"});
    lua_setfield(L, api, "os");
    lua_pop(L, 1);
    // The globals table is never an environment, but nothing dangerous stays reachable through it either.
    for (const char* name : {"dofile", "loadfile", "load", "require"}) {
        lua_pushnil(L);
        lua_setfield(L, base, name);
    }
    lua_pushvalue(L, api);
    register_script_api(L, *this);
    lua_pop(L, 1);
    lua_pushvalue(L, api);
    lua_->api = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, 0);

    push_new_env(L, lua_->api);
    lua_->scope = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua_->scope);
    lua_->running_env = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, 0);
}

ScriptEngine::~ScriptEngine() = default;

namespace {

void set_running_env(lua_State* L, int running_env, int env_index) {
    lua_pushvalue(L, env_index);
    lua_rawseti(L, LUA_REGISTRYINDEX, running_env);
}

}  // namespace

Result<void> ScriptEngine::run_toplevel(std::string_view source, std::string_view name) {
    lua_State* L = lua_->L;
    lua_settop(L, 0);
    const std::string chunk = fmt::format("={}", name);
    if (luaL_loadbufferx(L, source.data(), source.size(), chunk.c_str(), "t") != LUA_OK) {
        std::string text = error_text(L, -1);
        lua_settop(L, 0);
        return Error(std::move(text));
    }
    push_new_env(L, lua_->api);
    set_running_env(L, lua_->running_env, -1);
    lua_pushvalue(L, -1);
    lua_setupvalue(L, 1, 1);
    lua_insert(L, 1);  // env below the chunk
    if (auto failed = run_counted(L, 0, 0)) {
        lua_settop(L, 0);
        return Error(std::move(*failed));
    }
    luaL_unref(L, LUA_REGISTRYINDEX, lua_->scope);
    lua_->scope = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_settop(L, 0);
    loaded_ = true;
    return success();
}

bool ScriptEngine::defines(std::string_view name) const {
    if (!loaded_) return false;
    lua_State* L = lua_->L;
    if (!push_function(L, lua_->scope, name)) return false;
    lua_pop(L, 1);
    return true;
}

std::vector<std::string> ScriptEngine::function_names() const {
    std::vector<std::string> names;
    if (!loaded_) return names;
    lua_State* L = lua_->L;
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua_->scope);
    const int env = lua_gettop(L);
    lua_getmetatable(L, env);
    lua_getfield(L, -1, "__order");
    const int order = lua_gettop(L);
    const auto n = static_cast<lua_Integer>(lua_rawlen(L, order));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, order, i);
        lua_pushvalue(L, -1);
        if (lua_rawget(L, env) == LUA_TFUNCTION) names.emplace_back(lua_tostring(L, -2));
        lua_pop(L, 2);
    }
    lua_settop(L, top);
    return names;
}

Result<std::string> ScriptEngine::eval(std::string_view text) {
    lua_State* L = lua_->L;
    lua_settop(L, 0);
    const std::string expression = fmt::format("return {}", text);
    if (luaL_loadbufferx(L, expression.data(), expression.size(), "=eval", "t") != LUA_OK) {
        lua_settop(L, 0);
        if (luaL_loadbufferx(L, text.data(), text.size(), "=eval", "t") != LUA_OK) {
            std::string error = error_text(L, -1);
            lua_settop(L, 0);
            return Error(std::move(error));
        }
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua_->scope);
    set_running_env(L, lua_->running_env, -1);
    lua_setupvalue(L, 1, 1);
    if (auto failed = run_counted(L, 0, LUA_MULTRET)) {
        lua_settop(L, 0);
        return Error(std::move(*failed));
    }
    if (lua_gettop(L) == 0) return std::string();
    lua_settop(L, 1);
    std::vector<std::string> texts;
    if (auto failed = texts_of(L, texts, false)) {
        lua_settop(L, 0);
        return Error(std::move(*failed));
    }
    lua_settop(L, 0);
    return texts.empty() ? std::string() : std::move(texts.front());
}

std::vector<std::string> ScriptEngine::call_hook(std::string_view hook, std::span<const int64_t> ints,
                                                 const HookMap* map) {
    if (!loaded_) return {};
    lua_State* L = lua_->L;
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, lua_->scope);
    lua_pushlstring(L, hook.data(), hook.size());
    if (lua_rawget(L, 1) != LUA_TFUNCTION) {
        lua_settop(L, 0);
        return {};
    }
    const auto fail = [&](std::string_view text) {
        lua_settop(L, 0);
        return std::vector<std::string>{fmt::format("[script {} error: {}]", hook, text)};
    };
    const int wanted = static_cast<int>(ints.size()) + (map ? 1 : 0);
    lua_Debug ar;
    lua_pushvalue(L, 2);
    lua_getinfo(L, ">u", &ar);
    if (ar.nparams != wanted && !(ar.isvararg && ar.nparams < wanted)) {
        std::string types;
        for (size_t i = 0; i < ints.size(); ++i) types += i ? ", integer" : "integer";
        if (map) types += ints.empty() ? "map" : ", map";
        return fail(fmt::format("function not found: {}({})", hook, types));
    }
    set_running_env(L, lua_->running_env, 1);
    for (const int64_t v : ints) lua_pushinteger(L, v);
    if (map) {
        lua_createtable(L, 0, static_cast<int>(map->size()));
        for (const auto& [key, value] : *map) {
            lua_pushlstring(L, key.data(), key.size());
            lua_pushinteger(L, value);
            lua_rawset(L, -3);
        }
    }
    if (auto failed = run_counted(L, wanted, 1)) return fail(*failed);
    if (lua_isnil(L, -1)) {
        lua_settop(L, 0);
        return {};
    }
    std::vector<std::string> lines;
    if (auto failed = texts_of(L, lines, true)) return fail(*failed);
    lua_settop(L, 0);
    return lines;
}

HookMask ScriptEngine::hook_mask() const {
    if (!loaded_) return 0;
    HookMask mask = 0;
    for (const HookBit& h : kHookBits) {
        if (!(mask & h.bit) && defines(h.name)) mask |= h.bit;
    }
    return mask;
}

void flush_script_log(ScriptEngine& host) {
    if (host.log_queue()->empty()) return;
    const std::vector<std::string> lines = std::exchange(*host.log_queue(), {});
    for (const std::string& line : lines) host.output() << "[script] " << line << '\n';
    host.output().flush();
}

void apply_script_actions(ScriptEngine& host, Machine& machine) {
    if (host.actions()->empty()) return;
    const std::vector<ScriptAction> actions = std::exchange(*host.actions(), {});
    auto& made = host.script_breakpoints();
    for (const ScriptAction& a : actions) {
        if (a.kind == kScriptSetBreakpoint) {
            if (made.contains(a.address)) continue;
            made[a.address] = machine.add_breakpoint(0, a.address);
            machine.set_breakpoints_enabled(true);
        } else if (auto it = made.find(a.address); it != made.end()) {
            const uint16_t id = it->second;
            made.erase(it);
            machine.remove_breakpoint(id);
        }
    }
}

Result<std::string> read_script_file(const std::string& path) {
    auto bytes = read_regular_file(path, kMaxScriptFile, [](uint64_t size) {
        return Error::make("the script is {} bytes, more than a script may be", size);
    });
    if (!bytes) return bytes.error();
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) return Error("the script is not UTF-8 text");
    return text;
}

Result<void> load_script_file(ScriptEngine& host, Machine& machine, const std::string& path) {
    auto text = read_script_file(path);
    if (!text) return text.error();
    if (auto ran = host.run_toplevel(*text, std::filesystem::path(path).filename().string()); !ran) return ran;
    machine.set_pc_history_enabled(true);
    return success();
}

std::vector<std::string> call_hook_1(ScriptEngine& host, std::string_view hook, int64_t value, DebugAccess* debug,
                                     uint32_t frame) {
    ScriptHostScope scope(debug, frame);
    const std::array<int64_t, 1> args{value};
    return host.call_hook(hook, args);
}

std::vector<std::string> call_hook_2(ScriptEngine& host, std::string_view hook, int64_t first, int64_t second,
                                     DebugAccess* debug, uint32_t frame, std::optional<uint16_t> scanline) {
    ScriptHostScope scope(debug, frame, scanline);
    const std::array<int64_t, 2> args{first, second};
    return host.call_hook(hook, args);
}

std::vector<std::string> call_hook_mem_write(ScriptEngine& host, uint16_t address, uint8_t value, uint16_t pc,
                                             DebugAccess* debug, uint32_t frame, uint16_t scanline) {
    ScriptHostScope scope(debug, frame, scanline);
    const std::array<int64_t, 3> args{address, value, pc};
    return host.call_hook("on_mem_write", args);
}

std::vector<std::string> call_hook_map(ScriptEngine& host, std::string_view hook, const HookMap& map,
                                       DebugAccess* debug, uint32_t frame, uint16_t scanline) {
    ScriptHostScope scope(debug, frame, scanline);
    return host.call_hook(hook, {}, &map);
}

std::vector<std::string> call_hook_rst(ScriptEngine& host, int64_t number, const HookMap& map, DebugAccess* debug,
                                       uint32_t frame, uint16_t scanline) {
    ScriptHostScope scope(debug, frame, scanline);
    const std::array<int64_t, 1> args{number};
    return host.call_hook("on_rst", args, &map);
}

std::vector<std::string> dispatch_debug_event(ScriptEngine& host, const DebugEvent& event, DebugAccess* debug,
                                              uint32_t frame) {
    const std::vector<uint32_t>& f = event.fields;
    // The machine records each kind's fields in its own order; these are the positions the hooks read.
    const auto at = [&](size_t i) -> int64_t { return i < f.size() ? f[i] : 0; };
    const auto line = [&](size_t i) { return static_cast<uint16_t>(at(i)); };
    const auto map_of = [&](std::initializer_list<std::pair<std::string_view, size_t>> keys) {
        HookMap map;
        for (const auto& [key, index] : keys) map.emplace_back(key, at(index));
        return map;
    };
    switch (static_cast<DebugEventKind>(event.kind)) {
        case DebugEventKind::NextRegWrite: return call_hook_2(host, "on_nextreg", at(0), at(1), debug, frame, line(2));
        case DebugEventKind::PortWrite: return call_hook_2(host, "on_io_write", at(1), at(0), debug, frame, line(2));
        case DebugEventKind::PortRead: return call_hook_2(host, "on_io_read", at(1), at(0), debug, frame, line(2));
        case DebugEventKind::MemWrite:
            return call_hook_mem_write(host, static_cast<uint16_t>(at(1)), static_cast<uint8_t>(at(0)),
                                       static_cast<uint16_t>(at(2)), debug, frame, line(3));
        case DebugEventKind::SdCommand: return call_hook_1(host, "on_sd_command", at(0), debug, frame);
        case DebugEventKind::Dma:
            return call_hook_map(host, at(4) ? "on_dma_xfer_start" : "on_dma_xfer_end",
                                 map_of({{"src", 7},
                                         {"dest", 8},
                                         {"count", 12},
                                         {"src_io", 5},
                                         {"dest_io", 6},
                                         {"src_mode", 0},
                                         {"dest_mode", 1},
                                         {"prescaler", 2},
                                         {"pattern_index", 9},
                                         {"sprite", 3},
                                         {"pc", 10},
                                         {"line", 11}}),
                                 debug, frame, line(11));
        case DebugEventKind::Interrupt:
            return call_hook_map(
                host, "on_interrupt",
                map_of({{"source", 0}, {"vector", 1}, {"im2", 2}, {"pc", 3}, {"sp", 4}, {"line", 5}, {"ts", 6}}), debug,
                frame, line(5));
        case DebugEventKind::Reti:
            return call_hook_map(host, "on_reti", map_of({{"pc", 0}, {"line", 1}}), debug, frame, line(1));
        case DebugEventKind::Paging:
            return call_hook_map(host, "on_paging",
                                 map_of({{"slot", 0}, {"bank", 1}, {"source", 2}, {"pc", 3}, {"line", 4}}), debug,
                                 frame, line(4));
        case DebugEventKind::Rst:
            return call_hook_rst(host, at(0), map_of({{"pc", 2}, {"ret", 3}, {"dm_active", 1}, {"line", 4}}), debug,
                                 frame, line(4));
        case DebugEventKind::Divmmc:
            return call_hook_map(
                host, "on_divmmc",
                map_of({{"automap", 1}, {"conmem", 2}, {"mapram", 3}, {"bank", 0}, {"pc", 4}, {"line", 5}}), debug,
                frame, line(5));
    }
    return {};
}

std::string kdp_cmd_script(const std::vector<std::string>& words, Machine& machine, ScriptEngine& host) {
    const std::string_view sub = words.empty() ? std::string_view() : std::string_view(words[0]);
    if (sub == "load") {
        if (words.size() < 2) return "usage: script load <file>";
        if (auto loaded = load_script_file(host, machine, words[1]); !loaded)
            return fmt::format("script load error: {}", loaded.error().message());
        return fmt::format("loaded {}; handlers: [{}]", words[1], fmt::join(host.function_names(), ", "));
    }
    if (sub == "eval") {
        if (words.size() < 2) return "usage: script eval <expr>";
        const std::string text = fmt::format("{}", fmt::join(words.begin() + 1, words.end(), " "));
        ScriptHostScope scope(machine.debug_access(), machine.frame_counter());
        auto value = host.eval(text);
        if (!value) return fmt::format("eval error: {}", value.error().message());
        return std::move(*value);
    }
    if (sub == "list") {
        if (!host.loaded()) return "no script loaded";
        return fmt::format("handlers: [{}]", fmt::join(host.function_names(), ", "));
    }
    return "usage: script load <file> | eval <expr> | list";
}
