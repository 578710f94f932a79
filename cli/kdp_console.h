// The debugger's console: one command line run against the machine and the debugger's state, answered with a
// reply text. The KDP clients, the desktop console and the script hooks' commands all come through here, on the
// thread that owns the machine, between frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "debugger/debugger_state.h"
#include "debugger/kdp_server.h"
#include "debugger/script_engine.h"
#include "machines/machine.h"

// The "script" command works on `host`; without one it says so.
std::string kdp_execute(std::string_view line, Machine& machine, DebuggerState& state, ScriptEngine* host = nullptr);

// Words split at white space outside double quotes; inside them a backslash takes the next character as it is.
std::vector<std::string> split_command_words(std::string_view line);
// Command words and key names compare in any ASCII case.
std::string ascii_lower(std::string_view text);
// Counts, lengths, pages, ids: 0x.., $.. hexadecimal, else decimal. Addresses: #.. decimal, 0x.., $.. or bare
// hexadecimal. Both allow a "+" after the prefix and trim white space around.
std::optional<uint32_t> parse_number(std::string_view text);
std::optional<uint32_t> parse_address(std::string_view text);

// Where a step over the instruction at pc stops: after a CALL, RST, DJNZ or repeating block instruction; none
// for every other instruction, which is single-stepped.
std::optional<uint16_t> step_over_target(Machine& machine, uint16_t pc);
// Pauses, then `count` instructions, each after its snapshot goes onto the step-back history; "pc=" and the PC.
std::string kdp_step(Machine& machine, DebuggerState& state, uint32_t count);
// A one-shot PC breakpoint there, then running.
std::string run_to(Machine& machine, DebuggerState& state, uint16_t address, std::string description);

// The frame loop's part after a frame: the latched hit when it stops the machine (none for no hit, or for a
// breakpoint whose condition does not hold). On a stop the debugger pauses and the one-shot breakpoints go.
std::optional<BreakpointHit> take_breakpoint_stop(Machine& machine, DebuggerState& state);
// Every one-shot breakpoint out of the machine and the state.
void remove_temporary_breakpoints(Machine& machine, DebuggerState& state);

// The command groups kdp_execute dispatches to (kdp_breakpoints.cpp, kdp_inspection.cpp).
std::string kdp_cmd_bp(const std::vector<std::string>& args, Machine& machine, DebuggerState& state);
std::string kdp_cmd_reg(const std::vector<std::string>& args, Machine& machine);
std::string kdp_cmd_get(const std::vector<std::string>& args, Machine& machine);
// Another word than an inspection command's: nullopt.
std::optional<std::string> kdp_inspection(const std::string& command, const std::vector<std::string>& args,
                                          Machine& machine, DebuggerState& state);
