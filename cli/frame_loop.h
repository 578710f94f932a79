// The emulation side of a running program: it owns the machine and runs it a frame at a time at the machine's
// own speed, serves the debug servers' requests between frames (also while paused), reports stops, and publishes
// each picture and the status the window shows. Time comes from a clock the caller gives, so tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "cli/args.h"
#include "cli/capture_run.h"
#include "cli/debugger_window_service.h"
#include "cli/input_feed.h"
#include "cli/menu_idle.h"
#include "cli/shared_state.h"
#include "common/channel.h"
#include "debugger/debugger_state.h"
#include "debugger/dzrp_server.h"
#include "debugger/kdp_server.h"
#include "debugger/script_engine.h"
#include "machines/machine.h"
#include "ui/audio_output.h"

class LoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~LoopClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_until(TimePoint when) = 0;
};

class SystemClock final : public LoopClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_until(TimePoint when) override;
};

// The scripts' side of the loop: which events to record, and the hooks. Without a script nothing is called.
class ScriptHooks {
public:
    virtual ~ScriptHooks() = default;
    virtual bool loaded() const { return false; }
    virtual HookMask hook_mask() const { return 0; }
    virtual MemWatchRange watch_range() const { return std::nullopt; }
    virtual void on_event(Machine&, const DebugEvent&) {}
    virtual void on_frame(Machine&, uint32_t /*frame*/) {}
    virtual void on_breakpoint(Machine&, uint16_t /*id*/, uint16_t /*pc*/) {}
    virtual void on_menu_idle(Machine&, uint16_t /*pc*/) {}
    // The console's script commands work on this host; the commands hooks return run against `state`.
    virtual ScriptEngine* engine() { return nullptr; }
    virtual void bind(DebuggerState& /*state*/) {}
};

struct LoopChannels {
    Receiver<KdpRequest> kdp;
    BroadcastSender<StopEvent> stops;
    std::optional<Receiver<DzrpRequest>> dzrp = std::nullopt;  // none: nothing to serve or tell
    std::optional<Sender<DzrpPauseNotice>> dzrp_notices = std::nullopt;
};

// A program file loaded once the Next has booted, as a capture run boots one: ENTER tapped from frame
// `enter_frame` on, the load after kProgramBootFrames frames.
struct ScheduledLoad {
    std::filesystem::path file;
    uint32_t enter_frame = kProgramBootEnterFrame;
    uint32_t count = 0;
};

class FrameLoop {
public:
    static constexpr std::chrono::microseconds kBusyPoll{25};
    static constexpr std::chrono::milliseconds kIdlePoll{10};
    static constexpr std::chrono::milliseconds kBusyWindow{500};

    FrameLoop(SharedStateHandle shared, std::unique_ptr<Machine> machine, LoopChannels channels, LoopClock& clock,
              ScriptHooks& scripts);

    // One iteration; false once quit was asked for.
    bool iterate();
    void run() {
        while (iterate()) {}
    }
    void schedule_load(ScheduledLoad load) { scheduled_ = std::move(load); }
    // Unpaced: each frame starts at once (the benchmark's form).
    void set_paced(bool paced) { paced_ = paced; }
    // Without a window nothing shows the picture, so it need not be copied out each frame.
    void set_publish_picture(bool publish) { publish_picture_ = publish; }
    // The machine's sound output lives and goes with the machine.
    void set_audio(std::optional<AudioOutput> audio) { audio_ = std::move(audio); }
    // The run's arguments, which a model switch from the window builds the new machine from.
    void set_args(Args args) { args_ = std::move(args); }

    Machine& machine() { return *machine_; }
    DebuggerState& debugger() { return debugger_; }
    InputFeed& input() { return input_; }
    const FramePool& frame_pool() const { return pool_; }

private:
    bool serve_requests();
    MachineKind machine_kind();
    void feed_input();
    void run_one_frame();
    void handle_stop(const BreakpointHit& hit);
    void after_frame();
    void publish();
    void pace();

    SharedStateHandle shared_;
    std::unique_ptr<Machine> machine_;
    std::optional<AudioOutput> audio_;  // after the machine, so the stream stops first
    LoopChannels channels_;
    LoopClock& clock_;
    ScriptHooks& scripts_;
    DebuggerState debugger_;
    FramePool pool_;
    InputFeed input_{shared_};
    DebuggerWindowService debugger_window_;
    std::optional<Args> args_;
    std::optional<ScheduledLoad> scheduled_;
    LoopClock::TimePoint deadline_;
    LoopClock::TimePoint frame_start_;
    LoopClock::TimePoint last_debug_activity_;
    MenuIdle menu_idle_;
    bool frame_completed_ = false;
    bool paced_ = true;
    bool publish_picture_ = true;
};
