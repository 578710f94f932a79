// The emulation side of the DZRP server: each request run against the machine and the debugger's state on the
// thread that owns them, between frames, and the pause notices of the stops. The client keys breakpoints and
// stops by bank, so every model reports the banks of the client's memory model for it: the Next its 8 KiB
// pages, the 128K family four 16 KiB slots (ROM as bank 8 or 9), the 16K and 48K a ROM bank 0 and a RAM bank 1.
#pragma once

#include <cstdint>
#include <vector>

#include "common/channel.h"
#include "debugger/debugger_state.h"
#include "debugger/dzrp_server.h"
#include "machines/machine.h"

inline constexpr uint16_t kExecAsmOrigin = 0x8000;
inline constexpr uint16_t kExecAsmSaved = 1129;  // 0x8000-0x8468: the snippet and its stack
inline constexpr uint16_t kExecAsmStack = 0x8469;
inline constexpr uint16_t kExecAsmReturn = 0x8003;
inline constexpr size_t kExecAsmMaxCode = 1024;
// About a second of the machine's own time, so a runaway snippet holds up the frame loop (and the client waiting
// on it) for a fraction of a second.
inline constexpr uint32_t kExecAsmMaxInstructions = 1'000'000;

// The model's byte in the Init reply.
uint8_t dzrp_machine_type(MachineKind kind);
// The bank byte of a notice for this PC: the bank of its slot plus one (255 for the Next's pages 254 up).
uint8_t dzrp_bank_byte(Machine& machine, MachineKind kind, uint16_t pc);
// The slot count and banks that end the GetRegisters reply.
std::vector<uint8_t> dzrp_slots(Machine& machine, MachineKind kind);

void handle_dzrp_request(DzrpRequest request, Machine& machine, MachineKind kind, DebuggerState& state,
                         Sender<DzrpPauseNotice>& notices);

// A hit of this breakpoint that must not stop: it waits for a 16 KiB bank that is not paged in now.
bool dzrp_bank_mismatch(Machine& machine, const DebuggerState& state, uint16_t id);
// The notice of a stop after a frame; call it before the one-shot breakpoints go.
DzrpPauseNotice dzrp_stop_notice(Machine& machine, MachineKind kind, const DebuggerState& state,
                                 const BreakpointHit& hit);
