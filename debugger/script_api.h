// What a script sees of the machine and the debugger: the API functions and the host types MachineState,
// NrView, NrRawView, SlotsView and PortView. Reads go through script_host() at the moment of the call; without
// a context every read answers -1 (integers) or false (booleans).
#pragma once

#include <string>

#include "debugger/script_engine.h"

struct lua_State;

// Adds the API functions to the table on the top of the stack, and registers the host types' metatables.
void register_script_api(lua_State* L, ScriptEngine& host);

// A strict argument check failed: raises the "function not found: name(types)" error.
[[noreturn]] void script_function_not_found(lua_State* L, const char* name);
// The Lua type of each argument as the error names it ("integer", "float", "string", ...), comma-separated.
std::string script_argument_types(lua_State* L);
