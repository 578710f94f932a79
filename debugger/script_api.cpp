#include "debugger/script_api.h"

#include <fmt/format.h>
#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "debugger/condition.h"
#include "machines/debug_access.h"

namespace {

constexpr uint32_t kPageSize = 0x2000;
constexpr uint32_t kRamBase = 0x40000;  // physical address of RAM page 0

enum class Arg { Int, Text };

// The arguments are exactly these types; integers are integers, text is a string (no coercions).
bool args_are(lua_State* L, std::initializer_list<Arg> types) {
    if (lua_gettop(L) != static_cast<int>(types.size())) return false;
    int i = 1;
    for (const Arg t : types) {
        const bool ok = t == Arg::Int ? lua_isinteger(L, i) != 0 : lua_type(L, i) == LUA_TSTRING;
        if (!ok) return false;
        ++i;
    }
    return true;
}

void check_args(lua_State* L, const char* name, std::initializer_list<Arg> types) {
    if (!args_are(L, types)) script_function_not_found(L, name);
}

ScriptEngine& host_of(lua_State* L) { return *static_cast<ScriptEngine*>(lua_touserdata(L, lua_upvalueindex(1))); }

DebugAccess* debug() {
    const ScriptHostContext* c = script_host();
    return c ? c->debug : nullptr;
}

std::string_view text_arg(lua_State* L, int i) {
    size_t n = 0;
    const char* s = lua_tolstring(L, i, &n);
    return {s, n};
}

int push_int(lua_State* L, int64_t v) {
    lua_pushinteger(L, v);
    return 1;
}

int push_bool(lua_State* L, bool v) {
    lua_pushboolean(L, v);
    return 1;
}

int64_t read_register(uint8_t id) {
    DebugAccess* d = debug();
    return d && id != 0xFF ? int64_t{d->read_register(id)} : -1;
}

bool read_flag(uint8_t id) {
    DebugAccess* d = debug();
    return d && id != 0xFF && d->read_flag(id);
}

int64_t read_slot(int64_t n) {
    DebugAccess* d = debug();
    if (!d || n < 0 || n > 7) return -1;
    return d->read_nextreg(static_cast<uint8_t>(0x50 + n));
}

int64_t read_physical(uint32_t address) {
    DebugAccess* d = debug();
    if (!d || address >= d->physical_memory_size()) return -1;
    const auto page = static_cast<uint16_t>(address / kPageSize);
    return d->read_sram_byte(page, static_cast<uint16_t>(address % kPageSize));
}

int64_t frame_number() {
    const ScriptHostContext* c = script_host();
    return c ? int64_t{c->frame} : -1;
}

int64_t beam_line() {
    const ScriptHostContext* c = script_host();
    if (!c) return -1;
    return c->scanline ? *c->scanline : static_cast<int64_t>(c->debug->scanline() & 0xFFFF);
}

int64_t field_of(uint64_t word, std::string_view name,
                 std::initializer_list<std::pair<std::string_view, std::pair<int, uint64_t>>> fields) {
    for (const auto& [n, shift_mask] : fields) {
        if (n == name) return static_cast<int64_t>(word >> shift_mask.first & shift_mask.second);
    }
    return -1;
}

int64_t divmmc_field(std::string_view name) {
    DebugAccess* d = debug();
    if (!d) return -1;
    const uint64_t w = d->divmmc_state();
    if (name == "active") return (w & 0x1) || (w >> 8 & 0x1) ? 1 : 0;
    return field_of(w, name,
                    {{"bank", {32, 0xFF}},
                     {"conmem", {8, 1}},
                     {"mapram", {16, 1}},
                     {"automap", {0, 1}},
                     {"hold_on", {24, 1}},
                     {"hold_off", {40, 1}}});
}

int64_t rom_paging_field(std::string_view name) {
    DebugAccess* d = debug();
    if (!d) return -1;
    return field_of(d->rom_paging_state(), name,
                    {{"bank", {24, 0xFF}},
                     {"config", {16, 1}},
                     {"altrom", {32, 1}},
                     {"rom1ffd", {0, 1}},
                     {"rom7ffd", {8, 1}},
                     {"rom_bank", {24, 0xFF}}});
}

// --- the functions ---

int api_reg(lua_State* L) {
    check_args(L, "reg", {Arg::Text});
    return push_int(L, read_register(register_id(text_arg(L, 1))));
}

int api_mem(lua_State* L) {
    check_args(L, "mem", {Arg::Int});
    DebugAccess* d = debug();
    return push_int(L, d ? int64_t{d->read_byte(static_cast<uint16_t>(lua_tointeger(L, 1)))} : -1);
}

int api_pmem(lua_State* L) {
    check_args(L, "pmem", {Arg::Int, Arg::Int});
    const auto page = static_cast<uint16_t>(lua_tointeger(L, 1));
    return push_int(L, read_physical(kRamBase + uint32_t{page} * kPageSize + (lua_tointeger(L, 2) & 0x1FFF)));
}

int api_sram(lua_State* L) {
    check_args(L, "sram", {Arg::Int, Arg::Int});
    const auto page = static_cast<uint16_t>(lua_tointeger(L, 1));
    return push_int(L, read_physical(uint32_t{page} * kPageSize + (lua_tointeger(L, 2) & 0x1FFF)));
}

int api_nr(lua_State* L) {
    check_args(L, "nr", {Arg::Int});
    DebugAccess* d = debug();
    return push_int(L, d ? int64_t{d->read_nextreg(static_cast<uint8_t>(lua_tointeger(L, 1)))} : -1);
}

int api_nrraw(lua_State* L) {
    check_args(L, "nrraw", {Arg::Int});
    DebugAccess* d = debug();
    return push_int(L, d ? int64_t{d->read_nextreg_raw(static_cast<uint8_t>(lua_tointeger(L, 1)))} : -1);
}

int api_flag(lua_State* L) {
    check_args(L, "flag", {Arg::Text});
    return push_bool(L, read_flag(flag_id(text_arg(L, 1))));
}

int api_slot(lua_State* L) {
    check_args(L, "slot", {Arg::Int});
    return push_int(L, read_slot(lua_tointeger(L, 1)));
}

int api_dm(lua_State* L) {
    check_args(L, "dm", {Arg::Text});
    return push_int(L, divmmc_field(text_arg(L, 1)));
}

int api_rompg(lua_State* L) {
    check_args(L, "rompg", {Arg::Text});
    return push_int(L, rom_paging_field(text_arg(L, 1)));
}

int api_frame(lua_State* L) {
    check_args(L, "frame", {});
    return push_int(L, frame_number());
}

int api_cycles(lua_State* L) {
    check_args(L, "cycles", {});
    DebugAccess* d = debug();
    return push_int(L, d ? static_cast<int64_t>(d->cycle_count() & 0x7FFF'FFFF'FFFF'FFFF) : -1);
}

int api_scanline(lua_State* L) {
    check_args(L, "scanline", {});
    return push_int(L, beam_line());
}

int api_log(lua_State* L) {
    check_args(L, "log", {Arg::Text});
    host_of(L).log_queue()->emplace_back(text_arg(L, 1));
    return 0;
}

int api_bt(lua_State* L) {
    check_args(L, "bt", {Arg::Int});
    DebugAccess* d = debug();
    if (!d) return 0;
    const std::vector<uint32_t> history = d->pc_history();
    const auto n =
        static_cast<size_t>(std::clamp<lua_Integer>(lua_tointeger(L, 1), 0, static_cast<lua_Integer>(history.size())));
    auto& queue = *host_of(L).log_queue();
    for (size_t i = history.size() - n; i < history.size(); ++i)
        queue.push_back(fmt::format("bt[{}] pc={:04X} sp={:04X}", i, history[i] & 0xFFFF, history[i] >> 16));
    return 0;
}

int api_watch_mem(lua_State* L) {
    check_args(L, "watch_mem", {Arg::Int, Arg::Int});
    *host_of(L).mem_watch() =
        std::pair{static_cast<uint16_t>(lua_tointeger(L, 1)), static_cast<uint16_t>(lua_tointeger(L, 2))};
    return 0;
}

int queue_breakpoint(lua_State* L, const char* name, uint16_t kind) {
    check_args(L, name, {Arg::Int});
    host_of(L).actions()->push_back(ScriptAction{kind, static_cast<uint16_t>(lua_tointeger(L, 1))});
    return 0;
}

int api_breakpoint(lua_State* L) { return queue_breakpoint(L, "breakpoint", kScriptSetBreakpoint); }
int api_clear_breakpoint(lua_State* L) { return queue_breakpoint(L, "clear_breakpoint", kScriptClearBreakpoint); }

// --- the host types: markers without data that read the machine when indexed ---

constexpr const char* kMachineState = "MachineState";
constexpr const char* kNrView = "NrView";
constexpr const char* kNrRawView = "NrRawView";
constexpr const char* kSlotsView = "SlotsView";
constexpr const char* kPortView = "PortView";

int push_view(lua_State* L, const char* type) {
    lua_newuserdatauv(L, 0, 0);
    luaL_setmetatable(L, type);
    return 1;
}

int api_get_machine_state(lua_State* L) {
    check_args(L, "get_machine_state", {});
    return push_view(L, kMachineState);
}

constexpr std::array<const char*, 22> kRegisterProperties = {"a",  "f",  "b",   "c",   "d",   "e",  "h",  "l",
                                                             "af", "bc", "de",  "hl",  "ix",  "iy", "sp", "pc",
                                                             "i",  "r",  "af_", "bc_", "de_", "hl_"};
constexpr std::array<const char*, 6> kFlagProperties = {"sf", "zf", "hf", "pf", "nf", "cf"};

int machine_state_index(lua_State* L) {
    if (lua_type(L, 2) != LUA_TSTRING)
        return luaL_error(L, "%s has no property of type %s", kMachineState, luaL_typename(L, 2));
    const std::string_view key = text_arg(L, 2);
    for (size_t i = 0; i < kRegisterProperties.size(); ++i) {
        if (key == kRegisterProperties[i]) return push_int(L, read_register(static_cast<uint8_t>(i)));
    }
    for (size_t i = 0; i < kFlagProperties.size(); ++i) {
        if (key == kFlagProperties[i]) return push_bool(L, read_flag(static_cast<uint8_t>(i)));
    }
    DebugAccess* d = debug();
    const auto copper = [&](int shift, uint64_t mask) {
        return d ? static_cast<int64_t>(d->copper_state() >> shift & mask) : -1;
    };
    if (key == "iff1") return push_bool(L, d && d->iff1());
    if (key == "iff2") return push_bool(L, d && d->iff2());
    if (key == "im") return push_int(L, d ? int64_t{d->interrupt_mode()} : -1);
    if (key == "halt") return push_bool(L, d && d->halt_flag());
    if (key == "port_ff") return push_int(L, d ? int64_t{d->port_value(0xFF)} : -1);
    if (key == "copper_mode") return push_int(L, copper(16, 0xFF));
    if (key == "copper_exec") return push_int(L, copper(0, 0xFFFF));
    if (key == "copper_write") return push_int(L, copper(32, 0xFFFF));
    if (key == "frame") return push_int(L, frame_number());
    if (key == "scanline") return push_int(L, beam_line());
    if (key == "nr") return push_view(L, kNrView);
    if (key == "nrraw") return push_view(L, kNrRawView);
    if (key == "slots") return push_view(L, kSlotsView);
    if (key == "port") return push_view(L, kPortView);
    return luaL_error(L, "%s has no property '%s'", kMachineState, lua_tostring(L, 2));
}

int64_t view_index(lua_State* L, const char* type) {
    if (!lua_isinteger(L, 2)) luaL_error(L, "%s is indexed by integers, not by %s", type, luaL_typename(L, 2));
    return lua_tointeger(L, 2);
}

int nr_view_index(lua_State* L) {
    const int64_t i = view_index(L, kNrView);
    DebugAccess* d = debug();
    return push_int(L, d ? int64_t{d->read_nextreg(static_cast<uint8_t>(i))} : -1);
}

int nr_raw_view_index(lua_State* L) {
    const int64_t i = view_index(L, kNrRawView);
    DebugAccess* d = debug();
    return push_int(L, d ? int64_t{d->read_nextreg_raw(static_cast<uint8_t>(i))} : -1);
}

int slots_view_index(lua_State* L) { return push_int(L, read_slot(view_index(L, kSlotsView))); }

int port_view_index(lua_State* L) {
    const int64_t i = view_index(L, kPortView);
    DebugAccess* d = debug();
    if (!d || (i & 0xFF) != 0xFF) return push_int(L, -1);
    return push_int(L, d->port_value(static_cast<uint16_t>(i)));
}

int read_only(lua_State* L) {
    const char* name = luaL_getmetafield(L, 1, "__name") == LUA_TSTRING ? lua_tostring(L, -1) : "value";
    return luaL_error(L, "%s is read-only", name);
}

void register_type(lua_State* L, const char* name, lua_CFunction index) {
    luaL_newmetatable(L, name);  // sets __name, which type errors and tostring show
    lua_pushcfunction(L, index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, read_only);
    lua_setfield(L, -2, "__newindex");
    lua_pushstring(L, name);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

}  // namespace

std::string script_argument_types(lua_State* L) {
    std::string types;
    for (int i = 1; i <= lua_gettop(L); ++i) {
        if (i > 1) types += ", ";
        if (lua_type(L, i) == LUA_TNUMBER) {
            types += lua_isinteger(L, i) ? "integer" : "float";
        } else {
            types += luaL_typename(L, i);
        }
    }
    return types;
}

void script_function_not_found(lua_State* L, const char* name) {
    const std::string types = script_argument_types(L);
    luaL_error(L, "function not found: %s(%s)", name, types.c_str());
    std::abort();  // luaL_error does not return
}

void register_script_api(lua_State* L, ScriptEngine& host) {
    static constexpr std::pair<const char*, lua_CFunction> kFunctions[] = {
        {"reg", api_reg},
        {"mem", api_mem},
        {"pmem", api_pmem},
        {"nr", api_nr},
        {"nrraw", api_nrraw},
        {"flag", api_flag},
        {"slot", api_slot},
        {"dm", api_dm},
        {"rompg", api_rompg},
        {"sram", api_sram},
        {"frame", api_frame},
        {"cycles", api_cycles},
        {"scanline", api_scanline},
        {"log", api_log},
        {"bt", api_bt},
        {"watch_mem", api_watch_mem},
        {"breakpoint", api_breakpoint},
        {"clear_breakpoint", api_clear_breakpoint},
        {"get_machine_state", api_get_machine_state},
    };
    for (const auto& [name, function] : kFunctions) {
        lua_pushlightuserdata(L, &host);
        lua_pushcclosure(L, function, 1);
        lua_setfield(L, -2, name);
    }
    register_type(L, kMachineState, machine_state_index);
    register_type(L, kNrView, nr_view_index);
    register_type(L, kNrRawView, nr_raw_view_index);
    register_type(L, kSlotsView, slots_view_index);
    register_type(L, kPortView, port_view_index);
}
