#include "cli/args.h"

#include "cli/machine_construction.h"
#include "common/log.h"
#include "ui/home_dir.h"
#include "ui/joystick_kinds.h"

namespace {

struct Servers {
    bool dzrp = false;
    bool kdp = false;
};

Servers servers_for(const Cli& cli, const Config& config) {
    if (cli.given("debug_protocol")) {
        switch (cli.debug_protocol) {
            case DebugProtocol::Both: return {true, true};
            case DebugProtocol::Dzrp: return {true, false};
            case DebugProtocol::Kdp: return {false, true};
            case DebugProtocol::None: return {false, false};
        }
    }
    // The settings text is compared exactly: "KDP" is not a protocol.
    const std::string& p = config.debug.protocol;
    return {p == "dzrp" || p == "both", p == "kdp" || p == "both"};
}

uint8_t classic_interface_code(std::string_view text) {
    if (text == "sinclair1") return 1;
    if (text == "sinclair2") return 2;
    if (text == "cursor") return 3;
    return 0;
}

}  // namespace

std::string_view machine_kind_name(MachineKind kind) {
    switch (kind) {
        case MachineKind::Spectrum16K: return "Spectrum16K";
        case MachineKind::Spectrum48K: return "Spectrum48K";
        case MachineKind::Spectrum128K: return "Spectrum128K";
        case MachineKind::SpectrumPlus2A: return "SpectrumPlus2A";
        case MachineKind::SpectrumPlus3: return "SpectrumPlus3";
        case MachineKind::SpectrumNext: return "SpectrumNext";
    }
    return "unknown";
}

std::optional<MachineKind> machine_from_setting(std::string_view text) {
    const auto model = parse_default_machine(text);
    if (!model) return std::nullopt;
    switch (*model) {
        case MachineModel::Zx16K: return MachineKind::Spectrum16K;
        case MachineModel::Zx48K: return MachineKind::Spectrum48K;
        case MachineModel::Zx128K: return MachineKind::Spectrum128K;
        case MachineModel::Plus2A: return MachineKind::SpectrumPlus2A;
        case MachineModel::Plus3: return MachineKind::SpectrumPlus3;
        case MachineModel::Next: return MachineKind::SpectrumNext;
    }
    return std::nullopt;
}

Args parse_args(const Cli& cli, Config& config) {
    const auto log = logger("korvale::args");
    Args a;

    const Servers servers = servers_for(cli, config);
    a.dzrp_enabled = servers.dzrp;
    a.kdp_enabled = servers.kdp;
    a.kdp_port = cli.given("kdp_port") ? cli.kdp_port : config.debug.kdp_port;

    a.machine = cli.machine;
    if (!cli.given("machine")) {
        if (auto kind = machine_from_setting(config.default_machine)) a.machine = *kind;
    }

    if (cli.given("roms_dir") && cli.roms_dir) config.roms_dir = absolutize_path(*cli.roms_dir);
    a.roms_dir = config.roms_dir ? *config.roms_dir : default_install_dir();
    log->info("roms dir: {}", a.roms_dir.string());

    if (!cli.given("roms_dir") && !cli.given("sd0")) {
        const auto missing = machine_rom_files(a.machine, a.roms_dir);
        if (!missing.empty()) {
            log->info("onboarding: the {} machine can't find its ROMs in {} \u2014 the UI will prompt",
                      machine_kind_name(a.machine), a.roms_dir.string());
            a.setup_pending = true;
        }
    }

    if (cli.given("sd0") && cli.sd0) config.paths.sd0 = absolutize_path(*cli.sd0);
    if (cli.given("sd1") && cli.sd1) config.paths.sd1 = absolutize_path(*cli.sd1);
    a.sd0 = config.paths.sd0;
    a.sd1 = config.paths.sd1;

    if (cli.given("roms_dir") || cli.given("sd0") || cli.given("sd1")) {
        if (auto saved = Config::save(config); !saved)
            log->warn("config: could not persist --sd/--roms-dir ({})", saved.error().message());
    }

    a.max_speed = cli.given("max_speed") ? cli.max_speed : config.emulation.max_speed;
    a.no_mem_wait = cli.given("no_mem_wait") ? cli.no_mem_wait : !config.emulation.mem_wait;
    a.no_im2_daisy = cli.given("no_im2_daisy") ? cli.no_im2_daisy : !config.emulation.im2_daisy;

    a.savestate = cli.savestate_raw ? cli.savestate_raw : cli.savestate;
    a.savestate_raw = cli.savestate_raw.has_value();

    a.tape = cli.tape;
    a.nex = cli.nex;
    a.wav = cli.wav;
    a.wav_sources = cli.wav_sources;
    a.sd_read_only = cli.sd_read_only;
    a.headless = cli.headless;
    a.screenshot = cli.screenshot;
    a.video = cli.video;
    a.screenshot_frames = cli.screenshot_frames;
    a.state_json = cli.state_json;
    a.loadstate = cli.loadstate;
    a.script = cli.script;
    a.dump_snapshot = cli.dump_snapshot;
    a.keys = cli.keys;
    a.auto_keys = cli.auto_keys;
    a.select = cli.select;
    a.pc_trace = cli.pc_trace;
    a.pc_trace_from = cli.pc_trace_from;
    a.pc_trace_to = cli.pc_trace_to;
    a.esxdos_trace = cli.esxdos_trace;

    a.volumes = config.audio;
    a.controller = config.controller;
    a.window = config.window;
    a.view = config.view;
    a.mouse_enabled = config.input.mouse_enabled;
    a.classic_kempston_enabled = config.input.classic_kempston_enabled;
    a.next_joy_left = joystick_kind_from_key(config.input.next_joy_left);
    a.next_joy_right = joystick_kind_from_key(config.input.next_joy_right);
    a.classic_interface = classic_interface_code(config.input.classic_interface);
    a.sd0_read_only = config.paths.sd0_read_only;
    a.sd1_read_only = config.paths.sd1_read_only;
    return a;
}
