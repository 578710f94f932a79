#include "cli/loop_start.h"

#include <thread>

#include "cli/machine_construction.h"
#include "common/file_reader.h"
#include "common/log.h"
#include "machines/savestate.h"
#include "ui/config.h"
#include "ui/home_dir.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

constexpr const char* kDisplayNames[] = {"16K", "48K", "128K", "+2A", "+3", "Next"};

const char* display_name(MachineKind kind) { return kDisplayNames[static_cast<size_t>(kind)]; }

bool sd0_read_only(const Args& a) { return start_sd_read_only(a, 0); }
bool sd1_read_only(const Args& a) { return start_sd_read_only(a, 1); }

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

bool start_sd_read_only(const Args& args, uint8_t slot) {
    return args.sd_read_only || (slot == 0 ? args.sd0_read_only : args.sd1_read_only);
}

void apply_start_options(Machine& m, const Args& args) {
    if (args.max_speed) m.set_max_speed(*args.max_speed);
    if (args.no_mem_wait) m.set_mem_wait(false);
    if (args.no_im2_daisy) m.set_im2_daisy(false);
    m.set_wav_sources(args.wav_sources);
    m.set_volumes(args.volumes.master, args.volumes.dac, args.volumes.ay, args.volumes.beeper);
    m.set_mouse_enabled(args.mouse_enabled);
    m.set_next_joysticks(args.next_joy_left, args.next_joy_right);
    m.set_kempston_enabled(args.classic_kempston_enabled);
    m.set_classic_interface(static_cast<ClassicInterface>(args.classic_interface));
}

SharedStateHandle make_shared_state(const Args& args) {
    SharedStateHandle shared;
    shared.with([&](SharedState& s) {
        s.machine_kind = args.machine;
        s.input_mode = args.machine == MachineKind::SpectrumNext ? 3 : 0;
        s.maintain_aspect = args.view.maintain_aspect;
        s.show_statusbar = args.view.show_statusbar;
        s.initial_fullscreen = args.view.fullscreen;
        s.window_scale = static_cast<uint8_t>(std::clamp<unsigned>(args.view.scale, 1, 4));
        if (args.window)
            s.initial_geometry =
                WindowGeometry{args.window->x, args.window->y, args.window->width, args.window->height};
        s.mouse_enabled = args.mouse_enabled;
        s.sd0_path = args.sd0;
        s.sd1_path = args.sd1;
        s.sd0_read_only = sd0_read_only(args);
        s.sd1_read_only = sd1_read_only(args);
        s.setup_pending = args.setup_pending && !args.headless;
    });
    return shared;
}

std::optional<TitledText> start_problem(const Args& args) {
    const char* name = display_name(args.machine);
    const auto missing = machine_rom_files(args.machine, args.roms_dir);
    if (!missing.empty()) {
        return TitledText{"Missing ROMs",
                          fmt::format("Korvale can't find the ROM files the {} needs:\n  {}\n\nLooked in:\n  {}\n\nUse "
                                      "Download to fetch a starter set, or set the ROM folder in Preferences.",
                                      name, fmt::join(missing, ", "), args.roms_dir.string())};
    }
    if (args.machine != MachineKind::SpectrumNext) return std::nullopt;
    if (!args.sd0) {
        return TitledText{
            "No bootable SD card",
            fmt::format(
                "The ZX Spectrum Next boots from an SD card in slot 0 (drive C:), but none is set.{}\n\nUse "
                "Download to fetch a starter card, or set one in Preferences.",
                args.sd1 ? "\n\n(A card in slot 1 alone won't boot — the bootable card must go in slot 0.)" : "")};
    }
    if (!std::filesystem::exists(*args.sd0)) {
        return TitledText{"SD card not found",
                          fmt::format("The Next's SD boot card (slot 0) wasn't found:\n  {}\n\nUse Download to fetch "
                                      "one, or fix the path in Preferences.",
                                      args.sd0->string())};
    }
    return std::nullopt;
}

bool wait_for_setup(const SharedStateHandle& shared, const std::string& title, const std::string& message,
                    std::chrono::milliseconds poll) {
    log().error("cannot start — {}: {}", title, one_line(message));
    shared.with([&](SharedState& s) {
        s.showing_static = true;
        s.status_text = title;
        s.startup_problem = TitledText{title, message};
        s.startup_answer.reset();
    });
    for (;;) {
        std::optional<bool> answer;
        const bool quit = shared.with([&](SharedState& s) {
            if (s.quit_requested) return true;
            if (s.startup_answer) {
                answer = std::exchange(s.startup_answer, std::nullopt);
                s.startup_problem.reset();
            }
            return false;
        });
        if (quit) return true;
        if (answer) return *answer;
        std::this_thread::sleep_for(poll);
    }
}

void reload_media_paths(Args& args) {
    const Config config = Config::load();
    args.roms_dir = config.roms_dir.value_or(default_install_dir());
    args.sd0 = config.paths.sd0;
    args.sd1 = config.paths.sd1;
}

std::unique_ptr<Machine> start_machine(const SharedStateHandle& shared, Args& args, bool headless,
                                       std::chrono::milliseconds poll, std::optional<AudioOutput>* sound) {
    shared.with([](SharedState& s) {
        s.showing_static = true;
        s.status_text.clear();
    });
    for (;;) {
        const bool quit = shared.with([](SharedState& s) {
            if (s.setup_pending) s.status_text = "Setting up Korvale…";
            return s.quit_requested;
        });
        if (quit) return nullptr;
        if (!shared.with([](SharedState& s) { return s.setup_pending; })) break;
        std::this_thread::sleep_for(poll);
    }
    for (;;) {
        if (auto result = shared.with([](SharedState& s) { return std::exchange(s.setup_result, std::nullopt); })) {
            const auto& [roms, sd] = *result;
            log().info("onboarding: applying roms_dir={} sd0={}", roms.string(), sd ? sd->string() : "none");
            args.roms_dir = roms;
            args.sd0 = sd && std::filesystem::is_regular_file(*sd) ? sd : std::nullopt;
            shared.with([&](SharedState& s) { s.sd0_path = args.sd0; });
        }
        if (args.sd1 && !std::filesystem::exists(*args.sd1)) {
            log().warn("SD slot 1 image not found, ignoring: {}", args.sd1->string());
            args.sd1.reset();
        }
        std::optional<TitledText> problem = start_problem(args);
        std::unique_ptr<Machine> machine;
        if (!problem) {
            shared.with([](SharedState& s) { s.status_text.clear(); });
            auto built = build_machine(args.machine, args.tape, false, args.wav, args.roms_dir, args.sd0, args.sd1,
                                       sd0_read_only(args), sd1_read_only(args));
            if (built) {
                machine = std::move(built->machine);
            } else {
                problem = TitledText{"Couldn't start the machine",
                                     fmt::format("Korvale couldn't start the {} machine:\n\n{}",
                                                 display_name(args.machine), built.error().message())};
            }
        }
        if (machine) {
            if (sound) *sound = connect_audio(*machine, args.machine, args.wav, headless && args.wav);
            apply_start_options(*machine, args);
            if (args.loadstate) {
                auto bytes = read_savestate_file(*args.loadstate);
                auto loaded = bytes ? machine->load_state(*bytes) : Result<void>(bytes.error());
                if (loaded) {
                    log().info("loaded savestate {}", args.loadstate->string());
                } else {
                    log().error("loadstate {} failed: {}", args.loadstate->string(), loaded.error().message());
                }
            }
            shared.with([&](SharedState& s) {
                s.machine_kind = args.machine;
                s.input_mode = args.machine == MachineKind::SpectrumNext ? 3 : 0;
            });
            return machine;
        }
        // Without a window nobody can answer: the problem ends the run.
        if (headless) {
            log().error("cannot start — {}: {}", problem->title, one_line(problem->message));
            return nullptr;
        }
        if (wait_for_setup(shared, problem->title, problem->message, poll)) return nullptr;
        reload_media_paths(args);
    }
}

void write_back_settings(const SharedStateHandle& shared, const Args& args) {
    struct Recorded {
        std::optional<std::filesystem::path> sd0, sd1;
        std::optional<WindowGeometry> geometry;
        uint8_t scale = 1;
        bool maintain_aspect = true, show_statusbar = true, fullscreen = false;
        uint8_t scanlines = 0;
        bool sd0_read_only = false, sd1_read_only = false;
    };
    const Recorded r = shared.with([](SharedState& s) {
        s.quit_requested = true;
        return Recorded{s.sd0_path,       s.sd1_path,   s.window_geometry, s.window_scale,  s.maintain_aspect,
                        s.show_statusbar, s.fullscreen, s.scanlines,       s.sd0_read_only, s.sd1_read_only};
    });
    Config config = Config::load();
    if (r.geometry) config.window = Window{r.geometry->x, r.geometry->y, r.geometry->width, r.geometry->height};
    config.view.maintain_aspect = r.maintain_aspect;
    config.view.show_statusbar = r.show_statusbar;
    config.view.fullscreen = r.fullscreen;
    config.view.scale = r.scale;
    config.view.scanlines = r.scanlines;
    config.paths.sd0 = r.sd0;
    config.paths.sd1 = r.sd1;
    // The flags started as the settings' or --sd-ro's; only the user's own change during the run is kept.
    if (r.sd0_read_only != sd0_read_only(args)) config.paths.sd0_read_only = r.sd0_read_only;
    if (r.sd1_read_only != sd1_read_only(args)) config.paths.sd1_read_only = r.sd1_read_only;
    if (auto saved = Config::save(config); !saved) {
        logger("korvale")->warn("config: could not persist window/view state ({})", saved.error().message());
    }
}
