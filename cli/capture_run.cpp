#include "cli/capture_run.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "capture/frame_channel.h"
#include "capture/png_writer.h"
#include "capture/video_thread.h"
#include "cli/machine_construction.h"
#include "cli/script_host.h"
#include "common/file_reader.h"
#include "common/file_writer.h"
#include "common/log.h"
#include "machines/savestate.h"

namespace {

constexpr uint8_t kEnterRow = 6;
constexpr uint8_t kEnterMask = 0x01;
constexpr uint32_t kKeyHoldFrames = 8;
constexpr uint32_t kEnterBurstFrames = 12;
constexpr uint32_t kSelectDelayFrames = 600;
constexpr uint16_t kVideoFramesPerSecond = 50;
constexpr KeyMatrix kNoKeys = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ENTER goes down and up in steps of three frames, so the ROM sees separate presses.
bool enter_tap(uint64_t frame, uint64_t from) {
    return frame >= from && frame < from + kEnterBurstFrames && (frame / 3) % 2 == 0;
}

class CaptureRun {
public:
    explicit CaptureRun(const Args& args) : args_(args) { scripts_.bind(debugger_); }

    Result<void> run() {
        if (auto set_up = set_up_machine(); !set_up) return set_up;
        if (auto video = start_video(); !video) return video;
        if (auto start = starting_point(); !start) return start;
        if (args_.keys) script_ = parse_key_script(*args_.keys);
        if (auto loaded = load_script(); !loaded) return loaded;
        capture_loop();
        return write_outputs();
    }

    // A started encoder is finished first, so the part of the video it wrote is a valid file.
    void abandon_video() {
        if (!encoder_) return;
        sender_.reset();
        (void)encoder_->join();
        encoder_.reset();
    }

private:
    Result<void> set_up_machine() {
        auto built =
            build_machine(args_.machine, args_.tape, false, args_.wav, args_.roms_dir, args_.sd0, args_.sd1,
                          args_.sd_read_only || args_.sd0_read_only, args_.sd_read_only || args_.sd1_read_only);
        if (!built) return built.error();
        machine_ = std::move(built->machine);

        const auto log = logger("korvale::headless");
        if (args_.max_speed) machine_->set_max_speed(*args_.max_speed);
        if (args_.no_mem_wait) machine_->set_mem_wait(false);
        if (args_.no_im2_daisy) machine_->set_im2_daisy(false);
        if (args_.pc_trace) {
            if (auto started = machine_->start_pc_trace(*args_.pc_trace); !started) return started;
            log->info("pc-trace: {}", args_.pc_trace->string());
        }
        machine_->set_pc_trace_frames(args_.pc_trace_from, args_.pc_trace_to);
        if (args_.esxdos_trace) {
            machine_->enable_esxdos_trace();
            log->info("esxdos-trace: on");
        }
        return success();
    }

    Result<void> start_video() {
        if (!args_.video) return success();
        const auto [width, height] = machine_->frame_size();
        width_ = width;
        height_ = height;
        auto [sender, receiver] = make_frame_channel();
        const bool next = args_.machine == MachineKind::SpectrumNext;
        VideoJob job{std::move(receiver),     *args_.video,         width, height, next ? 2u : 1u,
                     args_.screenshot_frames, kVideoFramesPerSecond};
        auto encoder = start_video_encoder(std::move(job));
        if (!encoder) return encoder.error().context("spawning the video-encoder thread");
        encoder_.emplace(std::move(*encoder));
        sender_.emplace(std::move(sender));
        return success();
    }

    Result<void> starting_point() {
        if (args_.loadstate) {
            auto bytes = read_savestate_file(*args_.loadstate);
            if (!bytes) return bytes.error().context("reading {}", args_.loadstate->string());
            if (auto loaded = machine_->load_state(*bytes); !loaded) return loaded;
            logger("korvale::headless")
                ->info("loaded savestate {} (frame counter resumes at {})", args_.loadstate->string(),
                       machine_->frame_counter());
            return success();
        }
        if (!args_.nex) return success();
        const uint32_t enter_from = args_.auto_keys.value_or(kProgramBootEnterFrame);
        for (uint32_t b = 0; b < kProgramBootFrames; ++b) {
            machine_->set_keyboard(boot_keys(b, enter_from));
            machine_->run_frame();
        }
        machine_->set_keyboard(kNoKeys);
        return machine_->load_snapshot(*args_.nex);
    }

    Result<void> load_script() {
        if (!args_.script) return success();
        const std::string path = args_.script->string();
        auto text = read_script_file(path);
        if (!text) return text.error().context("reading {}", path);
        if (auto ran = engine_.run_toplevel(*text, args_.script->filename().string()); !ran)
            return Error::make("script load failed: {}", ran.error().message());
        logger("korvale::headless")->info("script: loaded {} [{}]", path, fmt::join(engine_.function_names(), ", "));
        machine_->set_pc_history_enabled(true);
        apply_script_actions(engine_, *machine_);
        return success();
    }

    void capture_loop() {
        for (uint32_t f = 0; f < args_.screenshot_frames; ++f) {
            KeyMatrix keys = capture_keys(f, script_, args_.auto_keys, args_.nex.has_value(), args_.select);
            if (KeyInjection& injected = debugger_.keys; injected.active) {
                for (size_t i = 0; i < keys.size(); ++i) keys[i] &= injected.matrix[i];
                if (--injected.frames == 0) injected.active = false;
            }
            machine_->set_keyboard(keys);
            machine_->set_hook_mask(engine_.loaded() ? engine_.hook_mask() : 0, engine_.watch_range());
            run_whole_frame();
            send_video_frame();
            if (!engine_.loaded()) continue;
            scripts_.on_frame(*machine_, machine_->frame_counter());
            if (const uint16_t pc = machine_->pc(); idle_.sample(pc)) scripts_.on_menu_idle(*machine_, pc);
        }
    }

    // Runs one video frame to its end: a frame cut short by a breakpoint or a recorded event is continued.
    // A breakpoint never pauses the run; only PC breakpoints reach the script.
    void run_whole_frame() {
        for (;;) {
            machine_->run_frame();
            const BreakpointHit hit = machine_->take_breakpoint_hit();
            if (hit.kind == kBreakPc && engine_.loaded()) scripts_.on_breakpoint(*machine_, hit.id, hit.address);
            const std::vector<DebugEvent> events = machine_->take_debug_events();
            if (engine_.loaded()) {
                for (const DebugEvent& e : events) scripts_.on_event(*machine_, e);
            }
            if (hit.kind == kNoHit && events.empty()) return;
        }
    }

    void send_video_frame() {
        if (!sender_) return;
        const size_t size = size_t{width_} * height_ * 3;
        const auto frame = machine_->framebuffer();
        if (frame.size() < size) return;
        // A frame the stopped encoder cannot take is dropped; its error comes with the join.
        (void)sender_->send(Frame(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size)));
    }

    Result<void> write_outputs() {
        if (args_.savestate) {
            const auto state = machine_->save_state(!args_.savestate_raw);
            if (auto written = write_whole_file(*args_.savestate, state); !written)
                return written.error().context("writing {}", args_.savestate->string());
        }
        if (args_.state_json) {
            if (auto written = write_whole_file(*args_.state_json, machine_->state_json().dump(2)); !written)
                return written.error().context("writing {}", args_.state_json->string());
        }
        if (encoder_) {
            sender_.reset();
            auto finished = encoder_->join();
            encoder_.reset();
            if (!finished) return finished;
        }
        if (args_.screenshot) {
            const auto [width, height] = machine_->frame_size();
            if (auto saved = save_png(*args_.screenshot, width, height, machine_->framebuffer()); !saved) return saved;
        }
        machine_.reset();
        const auto log = logger("korvale");
        if (args_.video) log->info("saved video to {}", args_.video->string());
        if (args_.screenshot) log->info("saved screenshot to {}", args_.screenshot->string());
        return success();
    }

    const Args& args_;
    std::unique_ptr<Machine> machine_;
    std::optional<std::vector<KeyScriptEntry>> script_;
    DebuggerState debugger_;
    ScriptEngine engine_;
    ScriptHost scripts_{engine_};
    MenuIdle idle_;
    std::optional<VideoEncoderThread> encoder_;
    std::optional<FrameSender> sender_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

}  // namespace

KeyMatrix boot_keys(uint32_t b, uint32_t enter_from) {
    KeyMatrix keys = kNoKeys;
    if (enter_tap(b, enter_from)) keys[kEnterRow] &= ~kEnterMask;
    return keys;
}

KeyMatrix capture_keys(uint32_t f, const std::optional<std::vector<KeyScriptEntry>>& script,
                       std::optional<uint32_t> auto_keys, bool program_given, bool select) {
    KeyMatrix keys = kNoKeys;
    if (script) {
        for (const KeyScriptEntry& e : *script) {
            if (f >= e.frame && uint64_t{f} < uint64_t{e.frame} + kKeyHoldFrames && e.row < keys.size())
                keys[e.row] &= static_cast<uint8_t>(~e.mask);
        }
    } else if (auto_keys && !program_given) {
        const uint64_t a = *auto_keys;
        if (enter_tap(f, a) || (select && enter_tap(f, a + kSelectDelayFrames))) keys[kEnterRow] &= ~kEnterMask;
    }
    return keys;
}

int run_capture(const Args& args) {
    CaptureRun run(args);
    if (auto done = run.run(); !done) {
        run.abandon_video();
        logger("korvale")->error("headless capture failed: {}", done.error().message());
        return 1;
    }
    return 0;
}
