// The debugger window's side of the frame loop: its one request at a time executed against the machine and the
// debugger's state, and the view it draws (registers, disassembly, memory, breakpoints, status, console) kept
// fresh. A Step Over runs across loop iterations, so the loop keeps serving everything else meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/shared_state.h"
#include "common/channel.h"
#include "debugger/debugger_state.h"
#include "debugger/dzrp_server.h"
#include "debugger/kdp_server.h"
#include "machines/machine.h"

inline constexpr size_t kDebugDisassemblyLines = 30;

// Registers, the disassembly from the PC (or the pinned address), the memory pane; the caller holds the lock.
void refresh_debug_snapshot(SharedState& s, Machine& machine);

class DebuggerWindowService {
public:
    // The window's Pause tells the DZRP client too, when one may listen.
    DebuggerWindowService(SharedStateHandle shared, BroadcastSender<StopEvent> stops,
                          std::optional<Sender<DzrpPauseNotice>> dzrp_notices = std::nullopt);

    // Takes the window's request, if there is one, and serves it.
    void serve(Machine& machine, DebuggerState& debugger);
    // After every run of the machine while a Step Over is under way: true when it ended it, consuming `hit`.
    bool step_over_ends(Machine& machine, DebuggerState& debugger, const BreakpointHit& hit);
    // A stop of the machine: the view follows the PC and shows the breakpoints as they are now.
    void stop_view(Machine& machine, DebuggerState& debugger);
    // The machine it was running on is gone.
    void forget_step_over() { step_over_.reset(); }
    bool stepping_over() const { return step_over_.has_value(); }

private:
    struct StepOver {
        uint16_t breakpoint;
        uint16_t target;
        std::optional<uint16_t> caller_sp;  // the SP before the CALL or RST pushed its return address
    };

    void pause(Machine& machine, DebuggerState& debugger);
    void step_over(Machine& machine, DebuggerState& debugger);
    void end_step_over(Machine& machine, DebuggerState& debugger);
    void cancel_step_over(Machine& machine);
    void step_back(Machine& machine, DebuggerState& debugger);
    void scroll(Machine& machine, int32_t count);
    void console_line(Machine& machine, DebuggerState& debugger, const std::string& line);
    void publish_listing(const DebuggerState& debugger);

    SharedStateHandle shared_;
    BroadcastSender<StopEvent> stops_;
    std::optional<Sender<DzrpPauseNotice>> dzrp_notices_;
    std::optional<StepOver> step_over_;
};
