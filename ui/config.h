// The user's settings: the record, its defaults, and its file ~/.korvale/config.json.
// Every user loads its own copy; writers go through Config::modify so concurrent changes are not lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct Paths {
    std::optional<std::filesystem::path> sd0;
    std::optional<std::filesystem::path> sd1;
    bool sd0_read_only = false;
    bool sd1_read_only = false;
    bool operator==(const Paths&) const = default;
};

struct Audio {
    float master = 1.0f;
    float dac = 1.0f;
    float ay = 1.0f;
    float beeper = 1.0f;
    bool operator==(const Audio&) const = default;
};

struct View {
    uint8_t scale = 2;
    bool maintain_aspect = true;
    bool show_statusbar = true;
    bool fullscreen = false;
    uint8_t scanlines = 0;
    bool operator==(const View&) const = default;
};

struct Input {
    std::string cursor_mode = "next_nav";
    bool mouse_enabled = true;
    std::string next_joy_left = "sinclair2";
    std::string next_joy_right = "kempston1";
    bool classic_kempston_enabled = true;
    std::string classic_interface = "none";
    bool operator==(const Input&) const = default;
};

struct DeviceMapping {
    std::string port = "none";
    std::map<std::string, std::vector<std::string>> bindings;
    bool operator==(const DeviceMapping&) const = default;
};

struct Controller {
    float deadzone = 0.5f;
    std::map<std::string, DeviceMapping> devices;
    bool operator==(const Controller&) const = default;
};

struct Emulation {
    std::optional<uint8_t> max_speed;  // 0..3 = 3.5, 7, 14, 28 MHz cap
    bool mem_wait = true;
    bool im2_daisy = true;
    bool operator==(const Emulation&) const = default;
};

struct Debug {
    std::string protocol = "kdp";
    uint16_t kdp_port = 11001;
    bool operator==(const Debug&) const = default;
};

struct Update {
    bool check_enabled = true;
    std::string interval = "weekly";
    std::string last_check;  // "%Y-%m-%d", empty = never
    std::string skip_version;
    bool operator==(const Update&) const = default;
};

struct Window {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Window&) const = default;
};

enum class MachineModel { Zx16K, Zx48K, Zx128K, Plus2A, Plus3, Next };

struct Config {
    std::optional<std::filesystem::path> roms_dir;
    std::string default_machine = "next";
    Paths paths;
    Audio audio;
    View view;
    Input input;
    Controller controller;
    Emulation emulation;
    Debug debug;
    Update update;
    std::optional<Window> window;  // absent until the main window has closed once

    bool operator==(const Config&) const = default;

    static Config defaults() { return {}; }

    // Never fails: a missing, unreadable or corrupt file logs one line and yields the defaults.
    static Config load();

    // Replaces config.json through a temporary file and a rename, so a crash never leaves half a file; a link
    // named config.json is written through to its target and stays a link.
    static Result<void> save(const Config& config);

    // Load, change, save under one process-wide lock; returns the record as saved.
    static Result<Config> modify(const std::function<void(Config&)>& change);
};

// ~/.korvale/config.json; absent without a home folder.
std::optional<std::filesystem::path> config_path();

// Relative paths are joined to the working folder lexically ("." dropped, ".." kept, no links followed).
std::filesystem::path absolutize_path(const std::filesystem::path& path);
void make_paths_absolute(Config& config);

// The model that `default_machine` names after trimming and lower-casing ("48k", "+2a", "next"); absent otherwise.
std::optional<MachineModel> parse_default_machine(std::string_view text);

// The written form, byte for byte; fails on a path that is not UTF-8.
Result<std::string> config_to_json(const Config& config);

// The strict read form; the error names the fault and its line and column.
Result<Config> config_from_json(std::string_view text);
