// The Next's two execution traces for automated runs: a PC trace file (one line per instruction inside a frame
// range) and the esxDOS log (each RST $08 disk-API call and its return). Owns the trace file and the pending
// calls; the frame loop calls the two hooks before each instruction with the values they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "z80_record.h"

class NextTraces {
public:
    // The frame loop checks these inline before calling a hook, so a trace that is off costs one test.
    bool esxdos_on() const { return esxdos_on_; }
    bool pc_trace_due(uint32_t frame) const { return pc_file_ && pc_from_ <= frame && frame <= pc_to_; }
    // Either trace may still write: per-instruction work must not be skipped.
    bool active() const { return esxdos_on_ || pc_file_ != nullptr; }

    // Creates or truncates the file; on success it replaces the previous one (whose buffer is flushed),
    // on failure the previous one stays.
    Result<void> start_pc_trace(const std::filesystem::path& path);
    // Inclusive frame numbers; every frame until set.
    void set_pc_trace_frames(uint32_t from, uint32_t to) {
        pc_from_ = from;
        pc_to_ = to;
    }
    // Nothing switches it off again.
    void enable_esxdos_trace() { esxdos_on_ = true; }

    // Before each instruction, while esxdos_on() (it does nothing otherwise): logs the return of the newest pending
    // call when PC and SP are back at its return point, and records an RST $08 call at PC. `read_mem` is the debugger's
    // side-effect-free read; `read_regs` is asked only when a call or return is found.
    void before_instruction_esxdos(uint32_t frame, uint16_t pc, uint16_t sp,
                                   const std::function<uint8_t(uint16_t)>& read_mem,
                                   const std::function<Z80()>& read_regs);
    // Before each instruction, when pc_trace_due(frame): one "PPPP SSSS OO" line, `opcode` being the byte at PC.
    // A write error is logged once and the run goes on.
    void pc_trace_instruction(uint32_t frame, uint16_t pc, uint16_t sp, uint8_t opcode);

    // A call that has not returned yet.
    struct PendingCall {
        std::string name;  // the F_OPEN file name, else empty
        uint32_t frame = 0;
        uint16_t return_pc = 0;  // the RST's address + 2: the handler skips the function code byte
        uint16_t sp = 0;
        uint8_t a = 0;
        uint16_t bc = 0, de = 0, hl = 0, ix = 0;
        uint8_t code = 0;
    };
    static constexpr size_t kMaxPending = 64;
    const std::deque<PendingCall>& pending() const { return pending_; }

    static const char* esxdos_function_name(uint8_t code);

    NextTraces();
    ~NextTraces();
    NextTraces(NextTraces&&);
    NextTraces& operator=(NextTraces&&);

private:
    class PcTraceFile;
    std::unique_ptr<PcTraceFile> pc_file_;
    uint32_t pc_from_ = 0;
    uint32_t pc_to_ = UINT32_MAX;
    bool esxdos_on_ = false;
    std::deque<PendingCall> pending_;  // oldest first
};
