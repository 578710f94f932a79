#include "cli/frame_loop.h"

#include <algorithm>
#include <thread>

#include "cli/capture_run.h"
#include "cli/dzrp_execute.h"
#include "cli/kdp_console.h"
#include "cli/window_requests.h"
#include "common/log.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

}  // namespace

void SystemClock::sleep_until(TimePoint when) { std::this_thread::sleep_until(when); }

FrameLoop::FrameLoop(SharedStateHandle shared, std::unique_ptr<Machine> machine, LoopChannels channels,
                     LoopClock& clock, ScriptHooks& scripts)
    : shared_(std::move(shared)),
      machine_(std::move(machine)),
      channels_(std::move(channels)),
      clock_(clock),
      scripts_(scripts),
      debugger_window_(shared_, channels_.stops, channels_.dzrp_notices) {
    const auto now = clock_.now();
    deadline_ = frame_start_ = now;
    last_debug_activity_ = now - std::chrono::seconds(1);
    scripts_.bind(debugger_);
}

bool FrameLoop::iterate() {
    const bool served = serve_requests();
    const WindowOutcome window =
        serve_window_requests(shared_, machine_, debugger_, args_ ? &*args_ : nullptr, &audio_);
    if (window == WindowOutcome::Quit) return false;
    if (window == WindowOutcome::Switched) {
        debugger_window_.forget_step_over();
        // The script's breakpoint ids belonged to the old machine.
        if (ScriptEngine* engine = scripts_.engine()) engine->script_breakpoints().clear();
    }
    debugger_window_.serve(*machine_, debugger_);
    if (debugger_.paused) {
        const auto now = clock_.now();
        if (served) last_debug_activity_ = now;
        clock_.sleep_until(now + (now - last_debug_activity_ < kBusyWindow
                                      ? std::chrono::duration_cast<std::chrono::nanoseconds>(kBusyPoll)
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(kIdlePoll)));
        return true;
    }
    feed_input();
    machine_->set_hook_mask(scripts_.loaded() ? scripts_.hook_mask() : 0, scripts_.watch_range());
    run_one_frame();
    if (frame_completed_) after_frame();
    publish();
    pace();
    return true;
}

bool FrameLoop::serve_requests() {
    bool served = false;
    if (channels_.dzrp && channels_.dzrp_notices) {
        while (auto request = channels_.dzrp->try_recv()) {
            handle_dzrp_request(std::move(*request), *machine_, machine_kind(), debugger_, *channels_.dzrp_notices);
            served = true;
        }
    }
    while (auto request = channels_.kdp.try_recv()) {
        request->reply.send(kdp_execute(request->line, *machine_, debugger_, scripts_.engine()));
        served = true;
    }
    return served;
}

MachineKind FrameLoop::machine_kind() {
    return shared_.with([](SharedState& s) { return s.machine_kind; });
}

void FrameLoop::feed_input() {
    input_.feed(*machine_, debugger_.keys,
                scheduled_ ? boot_keys(scheduled_->count, scheduled_->enter_frame) : kNoKeyRows);
}

// Runs until the frame is complete or a stop ends it. A hit whose condition fails returns early from the frame,
// and the next run goes on past it: every model resumes past the breakpoint it stopped on.
void FrameLoop::run_one_frame() {
    frame_completed_ = false;
    for (;;) {
        const uint32_t frame = machine_->frame_counter();
        machine_->run_frame();
        const BreakpointHit latched = machine_->take_breakpoint_hit();
        if (debugger_window_.step_over_ends(*machine_, debugger_, latched)) return;
        bool went_on = false;
        if (latched.kind != kNoHit) {
            if (const Condition* c = debugger_.breakpoint_condition(latched.id);
                latched.kind != kStopWithoutBreakpoint &&
                ((c && !machine_->eval_condition(*c)) || dzrp_bank_mismatch(*machine_, debugger_, latched.id))) {
                went_on = true;
            } else {
                handle_stop(latched);
                return;
            }
        }
        bool events = false;
        if (scripts_.loaded()) {
            for (const DebugEvent& e : machine_->take_debug_events()) {
                scripts_.on_event(*machine_, e);
                events = true;
            }
        }
        // An early return with nothing to show for it leaves the frame to go on, as a hit or an event does.
        if (!went_on && !events && machine_->frame_counter() != frame) {
            frame_completed_ = true;
            return;
        }
    }
}

void FrameLoop::handle_stop(const BreakpointHit& hit) {
    debugger_.paused = true;
    const uint16_t pc = machine_->pc();
    if (channels_.dzrp_notices) {
        channels_.dzrp_notices->send(dzrp_stop_notice(*machine_, machine_kind(), debugger_, hit));
    }
    if (hit.kind == kStopWithoutBreakpoint) {
        channels_.stops.send(make_stop_event(std::nullopt, pc, StopReason::Breakpoint));
    } else {
        channels_.stops.send(make_stop_event(hit.id, pc, StopReason::Breakpoint));
        if (scripts_.loaded()) scripts_.on_breakpoint(*machine_, hit.id, pc);
    }
    remove_temporary_breakpoints(*machine_, debugger_);
    debugger_window_.stop_view(*machine_, debugger_);
}

void FrameLoop::after_frame() {
    if (scheduled_ && ++scheduled_->count >= kProgramBootFrames) {
        machine_->set_keyboard({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        if (auto loaded = machine_->load_snapshot(scheduled_->file)) {
            log().info("--nex: loaded {}", scheduled_->file.string());
        } else {
            log().error("--nex: loading {} failed: {}", scheduled_->file.string(), loaded.error().message());
        }
        scheduled_.reset();
    }
    if (!scripts_.loaded()) return;
    scripts_.on_frame(*machine_, machine_->frame_counter());
    const uint16_t pc = machine_->pc();
    if (menu_idle_.sample(pc)) scripts_.on_menu_idle(*machine_, pc);
}

void FrameLoop::publish() {
    const auto elapsed = clock_.now() - frame_start_;
    const auto period = machine_->frame_duration();
    const auto [w, h] = machine_->frame_size();
    FrameBuffer buffer;
    if (publish_picture_) buffer = pool_.acquire(machine_->framebuffer().first(size_t{w} * h * 3));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double period_s = std::chrono::duration<double>(period).count();
    const auto speed = static_cast<uint32_t>(std::min(999.0, 100.0 * period_s / std::max(seconds, period_s)));
    shared_.with([&](SharedState& s) {
        if (buffer) {
            s.frame_width = w;
            s.frame_height = h;
            s.frame = std::move(buffer);
            s.showing_static = false;
        }
        s.scanlines = machine_->scanline_weight();
        s.speed_percent = speed;
        s.tape_status = machine_->tape_status();
        if (auto mode = machine_->tape_real_time()) s.tape_real_time = *mode;
        s.disk_status = machine_->disk_drive_status();
        s.sd_status = machine_->sd_status();
        if (!s.sprite_window_visible) {
            s.sprite_snapshot.reset();
        } else if (s.sprite_live || s.sprite_refresh_requested) {
            s.sprite_snapshot = machine_->sprite_pattern_image();
        }
        s.sprite_refresh_requested = false;
    });
}

void FrameLoop::pace() {
    const auto now = clock_.now();
    if (debugger_.paused || !paced_) {
        deadline_ = frame_start_ = now;
        return;
    }
    deadline_ += machine_->frame_duration();
    if (now < deadline_) {
        clock_.sleep_until(deadline_);
    } else {
        deadline_ = now;
    }
    frame_start_ = clock_.now();
}
