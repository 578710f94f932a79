// DZRP frames as the server reads them off the socket (length, sequence, command, payload), each decoded by
// dzrp_decode_command and its request run by handle_dzrp_request over a 48K or the Next, the first byte picking
// which. The replies and the pause notices are drained as the server would, and a frame runs while the client
// has the machine going, so breakpoints, steps and stops all get their turn.
#include <set>

#include "cli/dzrp_execute.h"
#include "cli/kdp_console.h"
#include "common/little_endian.h"
#include "fuzz/fuzz_support.h"

namespace {

const MachineKind kKinds[] = {MachineKind::Spectrum48K, MachineKind::SpectrumNext};

// The frame loop's side of a stop: conditions and bank checks first, then the notice and the pause.
void run_frame(Machine& m, MachineKind kind, DebuggerState& state, Sender<DzrpPauseNotice>& notices) {
    m.run_frame();
    const BreakpointHit hit = m.take_breakpoint_hit();
    if (hit.kind == kNoHit) return;
    if (hit.kind != kStopWithoutBreakpoint) {
        const Condition* condition = state.breakpoint_condition(hit.id);
        if ((condition && !m.eval_condition(*condition)) || dzrp_bank_mismatch(m, state, hit.id)) return;
    }
    notices.send(dzrp_stop_notice(m, kind, state, hit));
    state.paused = true;
    remove_temporary_breakpoints(m, state);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({kKinds[0], kKinds[1]});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [selector, rest] = select_first(data, size);
    const size_t which = selector % g_machines.size();
    FuzzMachine& fm = *g_machines[which];
    const MachineKind kind = kKinds[which];
    fm.restore();
    Machine& m = *fm.machine;
    DebuggerState state;
    auto [notice_tx, notice_rx] = make_channel<DzrpPauseNotice>();
    std::set<uint16_t> ids;  // every breakpoint made, so that none reaches the next input

    std::span<const uint8_t> bytes = rest;
    while (bytes.size() >= 6) {
        const uint32_t length = le32(bytes.data());
        if (length > kDzrpMaxPayload) break;
        const size_t n = std::min<size_t>(length, bytes.size() - 6);
        const uint8_t sequence = bytes[4];
        const uint8_t command = bytes[5];
        const std::span<const uint8_t> payload = bytes.subspan(6, n);
        bytes = bytes.subspan(6 + n);

        DzrpDispatch dispatch = dzrp_decode_command(command, payload);
        std::vector<uint8_t> response = std::move(dispatch.response);
        if (dispatch.request) {
            const DzrpRequestKind request_kind = dispatch.request->kind;
            auto [reply_tx, reply_rx] = make_oneshot<DzrpReply>();
            if (request_kind != DzrpRequestKind::Close) dispatch.request->reply.emplace(std::move(reply_tx));
            handle_dzrp_request(std::move(*dispatch.request), m, kind, state, notice_tx);
            std::optional<DzrpReply> reply;
            if (request_kind != DzrpRequestKind::Close) reply = reply_rx.recv();
            if (request_kind == DzrpRequestKind::AddBreakpoint && reply)
                ids.insert(static_cast<uint16_t>(reply->value));
            response = dzrp_response_payload(request_kind, reply);
            // An abandoned snippet has used its whole budget, seconds in this build: one per input keeps it short.
            if (request_kind == DzrpRequestKind::ExecAsm && !response.empty() && response[0] == 3) bytes = {};
        }
        dzrp_response_frame(sequence, response);
        for (const auto& [id, address] : state.dzrp.one_shots) ids.insert(id);
        if (!state.paused) run_frame(m, kind, state, notice_tx);
        while (const auto notice = notice_rx.try_recv()) dzrp_notice_frame(*notice);
    }
    for (const uint16_t id : state.take_temporary_breakpoints()) ids.insert(id);
    for (const uint16_t id : ids) m.remove_breakpoint(id);
    return 0;
}
