// The resolved settings of one run: the command line where the user typed an option, the settings file
// where not. Resolving may write a typed ROM folder or SD image back into the settings file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "machines/machine.h"
#include "ui/config.h"

struct Args {
    using Path = std::optional<std::filesystem::path>;

    std::filesystem::path roms_dir;
    Path tape;
    Path nex;
    Path wav;
    Path wav_sources;
    Path sd0;
    Path sd1;
    bool sd_read_only = false;

    bool headless = false;
    Path screenshot;
    Path video;
    uint32_t screenshot_frames = 600;
    Path savestate;
    bool savestate_raw = false;
    Path state_json;
    Path loadstate;
    Path script;
    Path dump_snapshot;
    std::optional<std::string> keys;
    std::optional<uint32_t> auto_keys;
    bool select = false;

    Path pc_trace;
    uint32_t pc_trace_from = 0;
    uint32_t pc_trace_to = 0;
    bool esxdos_trace = false;
    std::optional<uint8_t> max_speed;
    bool no_mem_wait = false;
    bool no_im2_daisy = false;

    bool dzrp_enabled = false;
    bool kdp_enabled = false;
    uint16_t kdp_port = 11001;

    MachineKind machine = MachineKind::Spectrum48K;
    Audio volumes;
    Controller controller;
    std::optional<Window> window;
    View view;
    bool mouse_enabled = true;
    bool classic_kempston_enabled = true;
    uint8_t next_joy_left = 0;
    uint8_t next_joy_right = 0;
    uint8_t classic_interface = 0;  // 0 none, 1 Sinclair 1, 2 Sinclair 2, 3 cursor
    bool sd0_read_only = false;
    bool sd1_read_only = false;
    bool setup_pending = false;
};

// Never fails: problems are logged and resolution goes on. `config` is the record loaded at start-up; a
// typed --roms-dir, --sd or --sd1 changes it and saves it.
Args parse_args(const Cli& cli, Config& config);

// "SpectrumNext" and so on, as log lines name the models.
std::string_view machine_kind_name(MachineKind kind);

// The model a settings `default_machine` text names; none for any other text.
std::optional<MachineKind> machine_from_setting(std::string_view text);
