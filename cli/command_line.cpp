#include "cli/command_line.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "common/version.h"

namespace {

// Not fixed elsewhere yet; one place to change them.
constexpr std::string_view kSerialiserName = "state_codec";
constexpr std::string_view kScriptLanguage = "Lua";
constexpr std::string_view kAbout = "Cycle-accurate ZX Spectrum Next emulator + developer tooling";

enum class Kind : uint8_t { Flag, Value, OptionalValue };

// Stores the value (empty for flags and a bare optional value) or says why it is refused.
using Setter = std::optional<std::string> (*)(Cli&, std::string_view);

struct Option {
    std::string_view name;
    std::string_view alias;  // hidden from the help
    std::string_view field;
    std::string_view value_name;
    Kind kind;
    std::string help;
    std::string_view default_text;
    std::string_view possible;
    Setter set;
};

struct MachineName {
    std::string_view name;
    std::string_view alias;
    MachineKind kind;
};
constexpr std::array<MachineName, 6> kMachines = {{
    {"16k", "16", MachineKind::Spectrum16K},
    {"48k", "", MachineKind::Spectrum48K},
    {"128k", "128", MachineKind::Spectrum128K},
    {"plus2a", "+2a", MachineKind::SpectrumPlus2A},
    {"plus3", "+3", MachineKind::SpectrumPlus3},
    {"next", "", MachineKind::SpectrumNext},
}};
constexpr std::array<std::string_view, 4> kProtocols = {"both", "dzrp", "kdp", "none"};

template <class T>
std::optional<std::string> parse_decimal(std::string_view text, T& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    for (char c : text)
        if (c < '0' || c > '9') return "invalid digit found in string";
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v > std::numeric_limits<T>::max())
        return fmt::format("{} is not in 0..={}", text, uint64_t{std::numeric_limits<T>::max()});
    out = static_cast<T>(v);
    return std::nullopt;
}

template <auto Field>
std::optional<std::string> set_path(Cli& c, std::string_view v) {
    c.*Field = std::filesystem::path(std::string(v));
    return std::nullopt;
}

template <auto Field>
std::optional<std::string> set_flag(Cli& c, std::string_view) {
    c.*Field = true;
    return std::nullopt;
}

template <auto Field>
std::optional<std::string> set_number(Cli& c, std::string_view v) {
    return parse_decimal(v, c.*Field);
}

template <auto Field, class T>
std::optional<std::string> set_optional_number(Cli& c, std::string_view v) {
    T n{};
    if (auto why = parse_decimal(v, n)) return why;
    c.*Field = n;
    return std::nullopt;
}

std::optional<std::string> set_machine(Cli& c, std::string_view v) {
    for (const MachineName& m : kMachines) {
        if (v == m.name || (!m.alias.empty() && v == m.alias)) {
            c.machine = m.kind;
            return std::nullopt;
        }
    }
    return std::string("possible values: 16k, 48k, 128k, plus2a, plus3, next");
}

std::optional<std::string> set_protocol(Cli& c, std::string_view v) {
    for (size_t i = 0; i < kProtocols.size(); ++i) {
        if (v == kProtocols[i]) {
            c.debug_protocol = static_cast<DebugProtocol>(i);
            return std::nullopt;
        }
    }
    return std::string("possible values: both, dzrp, kdp, none");
}

std::optional<std::string> set_auto_keys(Cli& c, std::string_view v) {
    if (v.empty()) {
        c.auto_keys = 160;  // the bare flag
        return std::nullopt;
    }
    return set_optional_number<&Cli::auto_keys, uint32_t>(c, v);
}

std::optional<std::string> set_keys(Cli& c, std::string_view v) {
    c.keys = std::string(v);
    return std::nullopt;
}

const std::vector<Option>& options() {
    using K = Kind;
    static const std::vector<Option> table = {
        {"machine", "", "machine", "MACHINE", K::Value, "Machine to emulate", "48k",
         "16k, 48k, 128k, plus2a, plus3, next", set_machine},
        {"tape", "", "tape", "TAPE", K::Value, "Tape file to insert (`.tap`/`.tzx`)", "", "", set_path<&Cli::tape>},
        {"nex", "snapshot", "nex", "NEX", K::Value,
         "Load a `.nex` (or, as `--snapshot`, a `.sna`/`.snx`/`.z80`) via the host loader after boot", "", "",
         set_path<&Cli::nex>},
        {"select", "", "select", "", K::Flag,
         "Headless: press ENTER once when the browser is up to launch the highlighted item", "", "",
         set_flag<&Cli::select>},
        {"savestate", "", "savestate", "SAVESTATE", K::Value,
         "After a headless run, write a compressed savestate to this path", "", "", set_path<&Cli::savestate>},
        {"savestate-raw", "", "savestate_raw", "SAVESTATE_RAW", K::Value,
         fmt::format("After a headless run, write an *uncompressed* (raw {}) savestate to this path", kSerialiserName),
         "", "", set_path<&Cli::savestate_raw>},
        {"loadstate", "", "loadstate", "LOADSTATE", K::Value,
         "Before running, restore a savestate (skips boot/nav) and continue from there", "", "",
         set_path<&Cli::loadstate>},
        {"state-json", "", "state_json", "STATE_JSON", K::Value,
         "After a headless run, write the machine state as JSON to this path", "", "", set_path<&Cli::state_json>},
        {"debug-protocol", "", "debug_protocol", "DEBUG_PROTOCOL", K::Value,
         "Which debugger protocol server(s) to start", "both", "both, dzrp, kdp, none", set_protocol},
        {"kdp-port", "", "kdp_port", "KDP_PORT", K::Value, "KDP text-protocol TCP port", "11001", "",
         set_number<&Cli::kdp_port>},
        {"script", "", "script", "SCRIPT", K::Value,
         fmt::format("{} script to load at startup (debugger event handlers)", kScriptLanguage), "", "",
         set_path<&Cli::script>},
        {"dump-snapshot", "", "dump_snapshot", "DUMP_SNAPSHOT", K::Value,
         "Decompose a `.sna`/`.snx`/`.z80` snapshot and exit (no emulation)", "", "", set_path<&Cli::dump_snapshot>},
        {"roms-dir", "", "roms_dir", "ROMS_DIR", K::Value,
         "Directory holding the machine ROMs + SD image (default: nearest ancestor `roms/`)", "", "",
         set_path<&Cli::roms_dir>},
        {"sd", "sd0", "sd0", "SD0", K::Value,
         "SD image for slot 0, overriding the auto-picked `roms/cspect-next-*.img` (Next only)", "", "",
         set_path<&Cli::sd0>},
        {"sd1", "", "sd1", "SD1", K::Value, "SD image for slot 1 (Next only \u2014 the guest's D: drive)", "", "",
         set_path<&Cli::sd1>},
        {"sd-ro", "sd-readonly", "sd_read_only", "", K::Flag,
         "Open `--sd*` images read-only (copy-on-write RAM overlay; backing file never mutated)", "", "",
         set_flag<&Cli::sd_read_only>},
        {"pc-trace", "", "pc_trace", "PC_TRACE", K::Value,
         "Diagnostic: append every instruction's `pc sp` to this file (Next only). Unbounded", "", "",
         set_path<&Cli::pc_trace>},
        {"pc-trace-from", "", "pc_trace_from", "PC_TRACE_FROM", K::Value, "Inclusive first frame for `--pc-trace`", "0",
         "", set_number<&Cli::pc_trace_from>},
        {"pc-trace-to", "", "pc_trace_to", "PC_TRACE_TO", K::Value, "Inclusive last frame for `--pc-trace`",
         "4294967295", "", set_number<&Cli::pc_trace_to>},
        {"esxdos-trace", "", "esxdos_trace", "", K::Flag,
         "Diagnostic: log every esxDOS/NextZXOS `RST $08` call (Next only)", "", "", set_flag<&Cli::esxdos_trace>},
        {"headless", "", "headless", "", K::Flag,
         "Headless server: run the emulator with the debug server(s) bound but NO window, continuously, until "
         "killed (Ctrl-C) \u2014 for CI-testing an KDP/DZRP client. Unlike `--screenshot` (fixed frames then "
         "exit), this keeps running. For the Next it auto-picks / requires an SD image",
         "", "", set_flag<&Cli::headless>},
        {"screenshot", "", "screenshot", "SCREENSHOT", K::Value,
         "Headless screenshot: run N frames, save a PNG here, then exit", "", "", set_path<&Cli::screenshot>},
        {"screenshot-frames", "", "screenshot_frames", "SCREENSHOT_FRAMES", K::Value,
         "Frames to run before the headless screenshot/video", "600", "", set_number<&Cli::screenshot_frames>},
        {"video", "", "video", "VIDEO", K::Value,
         "Headless video: record every frame of the run to this path as an APNG, then exit", "", "",
         set_path<&Cli::video>},
        {"auto-keys", "", "auto_keys", "AUTO_KEYS", K::OptionalValue,
         "Headless: auto-press ENTER then Y from this frame (bare flag \u2192 160)", "", "", set_auto_keys},
        {"no-mem-wait", "", "no_mem_wait", "", K::Flag,
         "Diagnostic: DISABLE the 28 MHz SRAM read-wait (on by default; hardware-faithful)", "", "",
         set_flag<&Cli::no_mem_wait>},
        {"no-im2-daisy", "", "no_im2_daisy", "", K::Flag,
         "Diagnostic: DISABLE the IM2 hardware daisy-chain vector (on by default; hardware-faithful)", "", "",
         set_flag<&Cli::no_im2_daisy>},
        {"max-speed", "", "max_speed", "MAX_SPEED", K::Value,
         "Diagnostic: cap the CPU-speed selector exponent (0=3.5, 1=7, 2=14, 3=28 MHz)", "", "",
         set_optional_number<&Cli::max_speed, uint8_t>},
        {"keys", "", "keys", "KEYS", K::Value, "Headless key script, e.g. `\"1300:enter 1360:enter\"`", "", "",
         set_keys},
        {"wav", "", "wav", "WAV", K::Value, "Dump the audio sent to the speakers (raw interleaved f32 LE) to this path",
         "", "", set_path<&Cli::wav>},
        {"wav-sources", "", "wav_sources", "WAV_SOURCES", K::Value,
         "Diagnostic: capture each audio source (beeper/AY/DAC) as its own unity-mono raw-f32-LE file in this "
         "dir (for measuring the mixer balance). Next only; windowed (records while audio plays)",
         "", "", set_path<&Cli::wav_sources>},
    };
    return table;
}

std::string usage_of(const Option& o) {
    switch (o.kind) {
        case Kind::Flag: return fmt::format("--{}", o.name);
        case Kind::Value: return fmt::format("--{} <{}>", o.name, o.value_name);
        case Kind::OptionalValue: return fmt::format("--{} [<{}>]", o.name, o.value_name);
    }
    return {};
}

const Option* find_option(std::string_view name) {
    for (const Option& o : options())
        if (name == o.name || (!o.alias.empty() && name == o.alias)) return &o;
    return nullptr;
}

}  // namespace

std::string version_text() { return fmt::format("Korvale {} ({})\n", kKorvaleVersion, kKorvaleBuildNote); }

std::string help_text() {
    std::string out = fmt::format("{}\n\nUsage: korvale [OPTIONS]\n\nOptions:\n", kAbout);
    for (const Option& o : options()) {
        out += fmt::format("      {}\n          {}\n", usage_of(o), o.help);
        if (!o.default_text.empty()) out += fmt::format("          [default: {}]\n", o.default_text);
        if (!o.possible.empty()) out += fmt::format("          [possible values: {}]\n", o.possible);
        out += "\n";
    }
    out += "  -h, --help\n          Print help\n\n  -V, --version\n          Print version\n";
    return out;
}

std::string rejection_text(const Error& error) {
    return fmt::format("error: {}\n\nUsage: korvale [OPTIONS]\n\nFor more information, try '--help'.\n",
                       error.message());
}

Result<CliOutcome> parse_command_line(std::span<const std::string> args) {
    CliOutcome out;
    Cli& cli = out.cli;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") return CliOutcome{CliOutcome::Action::Help, {}, help_text()};
        if (arg == "-V" || arg == "--version") return CliOutcome{CliOutcome::Action::Version, {}, version_text()};
        if (!arg.starts_with("--") || arg == "--") return Error::make("unexpected argument '{}' found", arg);

        const std::string_view body = std::string_view(arg).substr(2);
        const size_t eq = body.find('=');
        const Option* opt = find_option(body.substr(0, eq));
        if (!opt) return Error::make("unexpected argument '{}' found", arg);
        if (cli.given(opt->field))
            return Error::make("the argument '{}' cannot be used multiple times", usage_of(*opt));

        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = std::string(body.substr(eq + 1));
            if (opt->kind == Kind::Flag)
                return Error::make("unexpected value '{}' for '{}' found; no more were expected", *value,
                                   usage_of(*opt));
        } else if (opt->kind == Kind::Value) {
            if (i + 1 >= args.size())
                return Error::make("a value is required for '{}' but none was supplied", usage_of(*opt));
            value = args[++i];
        } else if (opt->kind == Kind::OptionalValue && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
            value = args[++i];
        }
        if (auto why = opt->set(cli, value.value_or("")))
            return Error::make("invalid value '{}' for '{}': {}", value.value_or(""), usage_of(*opt), *why);
        cli.typed.emplace(opt->field);
    }
    return out;
}

Result<CliOutcome> parse_command_line(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_command_line(args);
}

std::optional<KeyPosition> parse_key_token(std::string_view name) {
    struct Named {
        std::string_view name;
        KeyPosition pos;
    };
    static constexpr std::array<Named, 8> kKeys = {{
        {"enter", {6, 0x01}},
        {"space", {7, 0x01}},
        {"y", {5, 0x10}},
        {"n", {7, 0x08}},
        {"up", {4, 0x08}},
        {"down", {4, 0x10}},
        {"left", {3, 0x10}},
        {"right", {4, 0x04}},
    }};
    std::string lowered(name);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Named& k : kKeys)
        if (lowered == k.name) return k.pos;
    return std::nullopt;
}

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t white_space_length(std::string_view s) {
    const auto b = [&](size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; };
    const uint8_t c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && b(1) == 0x80) {
        const uint8_t c2 = b(2);
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::vector<KeyScriptEntry> parse_key_script(std::string_view text) {
    std::vector<KeyScriptEntry> entries;
    size_t i = 0;
    while (i < text.size()) {
        if (size_t ws = white_space_length(text.substr(i))) {
            i += ws;
            continue;
        }
        size_t end = i;
        while (end < text.size() && white_space_length(text.substr(end)) == 0) ++end;
        std::string_view token = text.substr(i, end - i);
        i = end;

        const size_t colon = token.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view frame_text = token.substr(0, colon);
        if (frame_text.starts_with('+')) frame_text.remove_prefix(1);
        uint32_t frame = 0;
        if (parse_decimal(frame_text, frame)) continue;
        const auto key = parse_key_token(token.substr(colon + 1));
        if (!key) continue;
        entries.push_back({frame, key->row, key->mask});
    }
    return entries;
}
