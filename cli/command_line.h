// The korvale command line: one table of long options parsed into `Cli`, which also records which options
// were typed, so that settings fill only the rest. Help and version are outcomes for the caller to print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "machines/machine.h"

enum class DebugProtocol : uint8_t { Both, Dzrp, Kdp, None };

struct Cli {
    using Path = std::optional<std::filesystem::path>;
    MachineKind machine = MachineKind::Spectrum48K;
    Path tape;
    Path nex;
    bool select = false;
    Path savestate;
    Path savestate_raw;
    Path loadstate;
    Path state_json;
    DebugProtocol debug_protocol = DebugProtocol::Both;
    uint16_t kdp_port = 11001;
    Path script;
    Path dump_snapshot;
    Path roms_dir;
    Path sd0;
    Path sd1;
    bool sd_read_only = false;
    Path pc_trace;
    uint32_t pc_trace_from = 0;
    uint32_t pc_trace_to = 4294967295u;
    bool esxdos_trace = false;
    bool headless = false;
    Path screenshot;
    uint32_t screenshot_frames = 600;
    Path video;
    std::optional<uint32_t> auto_keys;
    bool no_mem_wait = false;
    bool no_im2_daisy = false;
    std::optional<uint8_t> max_speed;
    std::optional<std::string> keys;
    Path wav;
    Path wav_sources;

    std::set<std::string, std::less<>> typed;  // field names whose value came from the command line
    bool given(std::string_view field) const { return typed.contains(field); }
};

// What the caller does next: run with `cli`, or print `text` on standard output and exit 0.
struct CliOutcome {
    enum class Action : uint8_t { Run, Help, Version };
    Action action = Action::Run;
    Cli cli;
    std::string text;
};

// `args` are the arguments after the program's own name. An error means: print
// `rejection_text(error)` on standard error and exit with status 2.
Result<CliOutcome> parse_command_line(std::span<const std::string> args);
Result<CliOutcome> parse_command_line(int argc, const char* const* argv);
std::string rejection_text(const Error& error);

std::string help_text();
std::string version_text();

struct KeyScriptEntry {
    uint32_t frame = 0;
    uint8_t row = 0;
    uint8_t mask = 0;
    bool operator==(const KeyScriptEntry&) const = default;
};

struct KeyPosition {
    uint8_t row = 0;
    uint8_t mask = 0;
};

// Key names as the debugger's key command reads them, any ASCII case.
std::optional<KeyPosition> parse_key_token(std::string_view name);
// Tokens that do not parse are dropped silently.
std::vector<KeyScriptEntry> parse_key_script(std::string_view text);
