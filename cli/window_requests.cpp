#include "cli/window_requests.h"

#include <utility>

#include "cli/loop_start.h"
#include "cli/machine_construction.h"
#include "common/file_writer.h"
#include "common/log.h"
#include "machines/savestate.h"

namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

// What one locked section takes from the record.
struct Taken {
    std::optional<fs::path> open;
    std::optional<MachineKind> machine;
    std::optional<fs::path> tape;
    std::optional<bool> mouse_enabled;
    std::optional<std::pair<uint8_t, uint8_t>> joystick_ports;
    std::optional<bool> classic_kempston;
    std::optional<uint8_t> classic_interface;
    bool tape_rewind = false;
    bool reset = false;
    std::optional<fs::path> disk;
    bool eject_disk = false;
    bool flip_disk = false;
    std::optional<fs::path> disk_save;
    std::optional<Audio> volumes;
    bool quit = false;
    bool tape_playing = false;
};

Taken take_requests(SharedState& s) {
    Taken t;
    t.open = std::exchange(s.pending_open, std::nullopt);
    t.machine = std::exchange(s.pending_machine, std::nullopt);
    t.tape = std::exchange(s.pending_tape, std::nullopt);
    t.mouse_enabled = std::exchange(s.pending_mouse_enabled, std::nullopt);
    t.joystick_ports = std::exchange(s.pending_joystick_ports, std::nullopt);
    t.classic_kempston = std::exchange(s.pending_classic_kempston, std::nullopt);
    t.classic_interface = std::exchange(s.pending_classic_interface, std::nullopt);
    t.tape_rewind = std::exchange(s.tape_rewind_requested, false);
    t.reset = std::exchange(s.reset_requested, false);
    t.disk = std::exchange(s.pending_disk, std::nullopt);
    t.eject_disk = std::exchange(s.eject_disk_requested, false);
    t.flip_disk = std::exchange(s.flip_disk_requested, false);
    t.disk_save = std::exchange(s.pending_disk_save, std::nullopt);
    if (std::exchange(s.volumes_changed, false)) t.volumes = s.volumes;
    t.quit = s.quit_requested;
    t.tape_playing = s.tape_playing;
    return t;
}

ClassicInterface classic_interface(uint8_t code) {
    return code <= 3 ? static_cast<ClassicInterface>(code) : ClassicInterface::None;
}

void apply_settings(Machine& m, const Taken& t) {
    if (t.volumes) m.set_volumes(t.volumes->master, t.volumes->dac, t.volumes->ay, t.volumes->beeper);
    if (t.mouse_enabled) m.set_mouse_enabled(*t.mouse_enabled);
    if (t.joystick_ports) m.set_next_joysticks(t.joystick_ports->first, t.joystick_ports->second);
    if (t.classic_kempston) m.set_kempston_enabled(*t.classic_kempston);
    if (t.classic_interface) m.set_classic_interface(classic_interface(*t.classic_interface));
}

Result<BuiltMachine> build_for_switch(MachineKind kind, const Args* args, Machine& old) {
    if (!args) return Error("no run arguments to build it from");
    return build_machine(kind, args->tape, false, args->wav, args->roms_dir, args->sd0, args->sd1,
                         start_sd_read_only(*args, 0), start_sd_read_only(*args, 1), &old);
}

bool switch_machine(const SharedStateHandle& shared, MachineKind kind, std::unique_ptr<Machine>& machine,
                    DebuggerState& debugger, Args* args, std::optional<AudioOutput>* sound) {
    auto built = build_for_switch(kind, args, *machine);
    if (!built) {
        log().error("cannot switch to {}: {}", machine_kind_name(kind), built.error().message());
        return false;
    }
    machine = std::move(built->machine);
    // The old stream goes first, so the device is free for the new one; the new machine's sound chip comes
    // with its ring, before the start options set its volumes.
    if (sound && *sound) {
        sound->reset();
        *sound = connect_audio(*machine, kind, args->wav, false);
    }
    apply_start_options(*machine, *args);
    args->machine = kind;
    debugger = DebuggerState{};
    shared.with([&](SharedState& s) {
        s.paused = false;
        s.machine_kind = kind;
        s.input_mode = kind == MachineKind::SpectrumNext ? 3 : 0;
    });
    return true;
}

void open_file(Machine& m, const fs::path& path) {
    switch (open_target(path)) {
        case OpenTarget::Disk:
            if (auto r = m.insert_media(1, path); !r)
                log().error("failed to insert disk {}: {}", path.string(), r.error().message());
            return;
        case OpenTarget::Tape:
            if (auto r = m.load_tape(path); !r)
                log().error("failed to load tape {}: {}", path.string(), r.error().message());
            return;
        case OpenTarget::Snapshot:
            if (auto r = m.load_snapshot(path); !r)
                log().error("failed to load {}: {}", path.string(), r.error().message());
            return;
    }
}

void save_state(const SharedStateHandle& shared, Machine& m, const fs::path& path) {
    const std::vector<uint8_t> bytes = m.save_state(true);
    // The atomic writer leaves the previous file whole when the write fails.
    if (auto written = write_whole_file(path, bytes); !written) {
        const std::string why = written.error().message();
        log().error("failed to save state to {}: {}", path.string(), why);
        shared.with([&](SharedState& s) {
            s.pending_error =
                TitledText{"Save State Failed", fmt::format("Could not write {}:\n{}", path.string(), why)};
        });
        return;
    }
    log().info("saved state to {} ({} bytes)", path.string(), bytes.size());
}

void load_state(const SharedStateHandle& shared, Machine& m, const fs::path& path) {
    auto bytes = read_savestate_file(path);
    const Result<void> loaded = bytes ? m.load_state(*bytes) : Result<void>(bytes.error());
    if (!loaded) {
        const std::string why = loaded.error().message();
        log().error("failed to load state from {}: {}", path.string(), why);
        shared.with([&](SharedState& s) {
            s.pending_error =
                TitledText{"Load State Failed", fmt::format("Could not load {}:\n{}", path.string(), why)};
        });
        return;
    }
    log().info("loaded state from {}", path.string());
}

void serve_tape_and_disk(const SharedStateHandle& shared, Machine& m, const Taken& t) {
    if (t.tape) {
        if (auto r = m.load_tape(*t.tape); !r)
            log().error("failed to load tape {}: {}", t.tape->string(), r.error().message());
    }
    if (t.tape_rewind) {
        if (auto r = m.rewind_tape(); !r) log().error("rewind failed: {}", r.error().message());
    }
    if (auto mode = shared.with([](SharedState& s) { return std::exchange(s.pending_tape_mode, std::nullopt); }))
        m.set_tape_real_time(*mode);
    m.set_tape_playing(t.tape_playing);

    if (t.disk) {
        if (auto r = m.insert_media(1, *t.disk); !r)
            log().error("failed to insert disk {}: {}", t.disk->string(), r.error().message());
    }
    if (t.eject_disk) m.eject_media(1);
    if (t.flip_disk) m.flip_disk();
    if (t.disk_save)
        log().warn("save disk A → {}: writing drive A back to a file is not supported", t.disk_save->string());
}

void serve_sd(const SharedStateHandle& shared, Machine& m, Args* args) {
    struct SdRequests {
        std::optional<std::pair<uint8_t, fs::path>> attach;
        std::optional<uint8_t> eject, reformat;
        bool read_only[2];
    };
    SdRequests r = shared.with([](SharedState& s) {
        return SdRequests{std::exchange(s.pending_sd_attach, std::nullopt),
                          std::exchange(s.pending_sd_eject, std::nullopt),
                          std::exchange(s.pending_sd_reformat, std::nullopt),
                          {s.sd0_read_only, s.sd1_read_only}};
    });
    if (r.attach) {
        const auto& [slot, path] = *r.attach;
        if (auto attached = m.attach_sd(slot, path, r.read_only[slot == 0 ? 0 : 1]); !attached) {
            log().error("failed to attach SD slot {}: {}", slot, attached.error().message());
        } else {
            shared.with([&](SharedState& s) { (slot == 0 ? s.sd0_path : s.sd1_path) = path; });
            if (args) (slot == 0 ? args->sd0 : args->sd1) = path;
            m.reset();
        }
    }
    if (r.eject) {
        const uint8_t slot = *r.eject;
        m.eject_sd(slot);
        shared.with([&](SharedState& s) { (slot == 0 ? s.sd0_path : s.sd1_path).reset(); });
        if (args) (slot == 0 ? args->sd0 : args->sd1).reset();
        m.reset();
    }
    if (r.reformat) {
        if (auto formatted = m.reformat_sd(*r.reformat); !formatted) {
            log().error("failed to reformat SD slot {}: {}", *r.reformat, formatted.error().message());
        } else {
            m.reset();
        }
    }
}

}  // namespace

OpenTarget open_target(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // ".profile" and ".." have no extension.
    if (dot == std::string::npos || dot == 0 || name == "..") return OpenTarget::Snapshot;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (ext == "dsk" || ext == "edsk") return OpenTarget::Disk;
    if (ext == "tap" || ext == "tzx") return OpenTarget::Tape;
    return OpenTarget::Snapshot;
}

WindowOutcome serve_window_requests(const SharedStateHandle& shared, std::unique_ptr<Machine>& machine,
                                    DebuggerState& debugger, Args* args, std::optional<AudioOutput>* sound) {
    const Taken t = shared.with(take_requests);
    if (t.quit) return WindowOutcome::Quit;
    apply_settings(*machine, t);
    const bool switched = t.machine && switch_machine(shared, *t.machine, machine, debugger, args, sound);
    Machine& m = *machine;
    if (t.reset) m.reset();
    if (auto code = shared.with([](SharedState& s) { return std::exchange(s.pending_hotkey, std::nullopt); }))
        m.machine_action(*code);
    if (t.open) open_file(m, *t.open);

    auto [save, load] = shared.with([](SharedState& s) {
        return std::pair{std::exchange(s.pending_save_state, std::nullopt),
                         std::exchange(s.pending_load_state, std::nullopt)};
    });
    if (save) save_state(shared, m, *save);
    if (load) load_state(shared, m, *load);

    serve_tape_and_disk(shared, m, t);
    serve_sd(shared, m, args);
    return switched ? WindowOutcome::Switched : WindowOutcome::Served;
}
