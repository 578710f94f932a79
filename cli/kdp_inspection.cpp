// The console's inspection, capture and machine-action commands: registers, memory, disassembly, the state JSON,
// NextRegs, state files, key presses, pictures, traces and the Next's reports.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "capture/png_writer.h"
#include "cli/command_line.h"
#include "cli/kdp_console.h"
#include "common/file_reader.h"
#include "common/file_writer.h"
#include "machines/debug_access.h"
#include "machines/savestate.h"

namespace {

constexpr uint32_t kMaxMemLength = 4096;

const std::string* arg(const std::vector<std::string>& args, size_t i) { return i < args.size() ? &args[i] : nullptr; }

// The reg command's names and Machine::set_register's indexes.
std::optional<uint8_t> register_index(std::string_view name) {
    static constexpr std::pair<std::string_view, uint8_t> kNames[] = {
        {"pc", 0},  {"sp", 1},  {"af", 2},  {"bc", 3},   {"de", 4},   {"hl", 5},   {"ix", 6},   {"iy", 7}, {"af'", 8},
        {"af2", 8}, {"bc'", 9}, {"bc2", 9}, {"de'", 10}, {"de2", 10}, {"hl'", 11}, {"hl2", 11}, {"i", 12}, {"r", 13}};
    const std::string l = ascii_lower(name);
    for (const auto& [n, index] : kNames) {
        if (n == l) return index;
    }
    return std::nullopt;
}

uint16_t register_value(const RegisterSnapshot& r, uint8_t index) {
    const uint16_t values[] = {r.pc, r.sp,     r.af,     r.bc,     r.de,     r.hl, r.ix,
                               r.iy, r.af_alt, r.bc_alt, r.de_alt, r.hl_alt, r.i,  r.r};
    return values[index];
}

std::string mem(const std::vector<std::string>& args, Machine& machine) {
    const std::string* first = arg(args, 0);
    if (first && ascii_lower(*first) == "write") {
        const auto address = arg(args, 1) ? parse_address(*arg(args, 1)) : std::nullopt;
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i < args.size(); ++i) {
            std::string_view w = args[i];
            while (w.starts_with("0x") || w.starts_with("$")) w.remove_prefix(w.starts_with("$") ? 1 : 2);
            if (w.starts_with("+")) w.remove_prefix(1);
            if (w.empty() || w.starts_with("+")) continue;
            const auto b = parse_address(fmt::format("0x{}", w));
            if (b && *b <= 0xFF) bytes.push_back(static_cast<uint8_t>(*b));
        }
        if (!address || bytes.empty()) return "usage: mem write <addr> <byte...>";
        machine.write_memory(static_cast<uint16_t>(*address), bytes);
        return fmt::format("wrote {} byte(s) @ {:04X}", bytes.size(), *address & 0xFFFF);
    }
    const auto address = first ? parse_address(*first) : std::nullopt;
    if (!address) return "usage: mem <addr> [len] | mem write <addr> <byte...>";
    const uint32_t length = arg(args, 1) ? parse_number(*arg(args, 1)).value_or(16) : 16;
    if (length > kMaxMemLength) return fmt::format("usage: mem <addr> [len]  (len at most {})", kMaxMemLength);
    const uint16_t start = static_cast<uint16_t>(*address);
    const auto bytes = machine.read_memory(start, static_cast<uint16_t>(length));
    std::string out;
    for (size_t line = 0; line < bytes.size(); line += 16) {
        std::vector<std::string> hex;
        for (size_t i = line; i < std::min(bytes.size(), line + 16); ++i)
            hex.push_back(fmt::format("{:02X}", bytes[i]));
        out += fmt::format("{:04X}  {}\n", uint32_t{start} + line, fmt::join(hex, " "));
    }
    return out;
}

std::string disasm(const std::vector<std::string>& args, Machine& machine) {
    const auto address = arg(args, 0) ? parse_address(*arg(args, 0)) : std::nullopt;
    if (!address) return "usage: disasm <addr> [n]";
    const uint32_t count = arg(args, 1) ? parse_number(*arg(args, 1)).value_or(8) : 8;
    // One pass over the address space is the most there is to see.
    if (count > kMaxDisassemblyLines)
        return fmt::format("usage: disasm <addr> [n]  (n at most {})", kMaxDisassemblyLines);
    auto lines = machine.disassemble(static_cast<uint16_t>(*address), count);
    if (!lines) return fmt::format("error: {}", lines.error().message());
    std::vector<std::string> out;
    for (const DisasmLine& l : *lines) out.push_back(fmt::format("{:04X}  {:<11} {}", l.address, l.bytes, l.text));
    return fmt::format("{}", fmt::join(out, "\n"));
}

std::string state_line(Machine& machine) {
    const RegisterSnapshot r = machine.registers();
    return fmt::format(
        "pc={:04X} sp={:04X} af={:04X} bc={:04X} de={:04X} hl={:04X} ix={:04X} iy={:04X} i={:02X} im={} "
        "iff={:02X}",
        r.pc, r.sp, r.af, r.bc, r.de, r.hl, r.ix, r.iy, r.i, r.im, r.iff);
}

std::string nextreg(const std::vector<std::string>& args, Machine& machine) {
    const auto reg = arg(args, 0) ? parse_address(*arg(args, 0)) : std::nullopt;
    if (!reg) return "usage: nr <reg>  (hex, e.g. nr 7 / nr 22 / nr c0)";
    DebugAccess* view = machine.debug_access();
    if (!view) return "nextreg read not supported by this machine";
    const uint8_t r = static_cast<uint8_t>(*reg);
    return fmt::format("nr {:02X} = {:02X} (raw {:02X})", r, view->read_nextreg(r), view->read_nextreg_raw(r));
}

std::string save_state_file(const std::vector<std::string>& args, Machine& machine) {
    if (!arg(args, 0)) return "usage: savestate <file>";
    if (auto written = write_whole_file(args[0], machine.save_state(true)); !written) {
        return fmt::format("error: {}", written.error().message());
    }
    return fmt::format("saved {}", args[0]);
}

std::string load_state_file(const std::vector<std::string>& args, Machine& machine) {
    if (!arg(args, 0)) return "usage: loadstate <file>";
    auto bytes = read_savestate_file(args[0]);
    if (!bytes) return fmt::format("error: {}", bytes.error().message());
    if (auto loaded = machine.load_state(*bytes); !loaded) return fmt::format("error: {}", loaded.error().message());
    return fmt::format("loaded {}", args[0]);
}

std::string load_snapshot_file(const std::vector<std::string>& args, Machine& machine, DebuggerState& state) {
    if (!arg(args, 0)) return "usage: loadsnapshot <file.sna|snx|z80|nex>";
    if (auto loaded = machine.load_snapshot(args[0]); !loaded) {
        return fmt::format("load error: {}", loaded.error().message());
    }
    state.paused = true;
    machine.set_breakpoints_enabled(true);
    return fmt::format("loaded {}; paused pc={:04X}", args[0], machine.pc());
}

std::string press_key(const std::string& token, const std::string* frames_word, DebuggerState& state) {
    const auto key = parse_key_token(token);
    if (!key) return fmt::format("unknown key '{}'", token);
    const uint32_t frames = frames_word ? parse_number(*frames_word).value_or(8) : 8;
    state.keys.matrix.fill(0xFF);
    state.keys.matrix[key->row] = static_cast<uint8_t>(~key->mask);
    state.keys.frames = std::max<uint32_t>(frames, 1);
    state.keys.active = true;
    return fmt::format("pressed {} for {} frames", token, frames);
}

std::string save_picture(const RgbImage& image, const std::string& path, std::string_view what) {
    if (auto saved = save_png(path, image.width, image.height, image.pixels); !saved) {
        return fmt::format("error: {}", saved.error().message());
    }
    return fmt::format("saved {} ({}x{}) to {}", what, image.width, image.height, path);
}

std::string screenshot(const std::vector<std::string>& args, Machine& machine) {
    if (!arg(args, 0)) return "usage: screenshot <path.png> [ula,sprites,…]";
    std::optional<std::vector<std::string>> layers;
    if (const std::string* list = arg(args, 1)) {
        layers.emplace();
        size_t start = 0;
        for (size_t comma; (comma = list->find(',', start)) != std::string::npos; start = comma + 1) {
            layers->push_back(list->substr(start, comma - start));
        }
        layers->push_back(list->substr(start));
    }
    return save_picture(machine.screenshot(layers), args[0], "screenshot");
}

std::string bankshot(const std::vector<std::string>& args, Machine& machine) {
    const auto page = arg(args, 0) ? parse_number(args[0]) : std::nullopt;
    if (!page || !arg(args, 1)) return "usage: bankshot <page> <path.png>";
    const RgbImage image = machine.bank_screenshot(static_cast<uint8_t>(*page));
    if (auto saved = save_png(args[1], image.width, image.height, image.pixels); !saved) {
        return fmt::format("error: {}", saved.error().message());
    }
    return fmt::format("saved bank {} as screen ({}x{}) to {}", *page, image.width, image.height, args[1]);
}

std::string sprite_ram(const std::vector<std::string>& args, Machine& machine) {
    if (!arg(args, 0)) return "usage: sprram <path.png>";
    const auto image = machine.sprite_pattern_image();
    if (!image) return "error: sprite SRAM only on the Next";
    return save_picture(*image, args[0], "sprite SRAM");
}

std::optional<uint64_t> plain_decimal(const std::string* word) {
    if (!word) return std::nullopt;
    std::string_view s = *word;
    if (s.starts_with("+")) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return parse_number(s);
}

std::string sprite_slots(const std::vector<std::string>& args, Machine& machine) {
    const auto start = plain_decimal(arg(args, 0));
    if (!start) return "usage: sprslots <start> [end]";
    return machine.sprite_patterns_json(*start, plain_decimal(arg(args, 1)).value_or(*start));
}

std::string pc_trace(const std::vector<std::string>& args, Machine& machine) {
    if (!arg(args, 0)) return "usage: pctrace <file>";
    if (auto started = machine.start_pc_trace(args[0]); !started) {
        return fmt::format("pctrace error: {}", started.error().message());
    }
    return fmt::format("pc-trace -> {}", args[0]);
}

std::string layer(const std::vector<std::string>& args, Machine& machine) {
    uint8_t mode = 2;
    if (const std::string* m = arg(args, 1)) {
        if (*m == "off" || *m == "hide" || *m == "0") mode = 0;
        if (*m == "on" || *m == "show" || *m == "1") mode = 1;
    }
    return machine.set_layer_visibility(arg(args, 0) ? std::optional(args[0]) : std::nullopt, mode);
}

}  // namespace

std::string kdp_cmd_reg(const std::vector<std::string>& args, Machine& machine) {
    const RegisterSnapshot r = machine.registers();
    if (args.empty()) {
        return fmt::format(
            "af={:04X} bc={:04X} de={:04X} hl={:04X} ix={:04X} iy={:04X} sp={:04X} pc={:04X} af'={:04X} "
            "bc'={:04X} de'={:04X} hl'={:04X} i={:02X} r={:02X}",
            r.af, r.bc, r.de, r.hl, r.ix, r.iy, r.sp, r.pc, r.af_alt, r.bc_alt, r.de_alt, r.hl_alt, r.i, r.r);
    }
    const std::string& word = args[0];
    const size_t eq = word.find('=');
    const std::string name = word.substr(0, eq);
    const auto index = register_index(name);
    if (!index) return fmt::format("unknown register '{}'", name);
    const auto value = eq == std::string::npos ? std::nullopt : parse_address(std::string_view(word).substr(eq + 1));
    if (!value) return fmt::format("{} = {:04X}", name, register_value(r, *index));
    machine.set_register(*index, static_cast<uint16_t>(*value));
    return fmt::format("{} = {:04X}", name, *value);
}

std::string kdp_cmd_get(const std::vector<std::string>& args, Machine& machine) {
    if (args.empty()) return "usage: get <path>  (e.g. get bus.memory.mmu.slots)";
    const nlohmann::json state = machine.state_json();
    if (state.is_null()) return "state interrogation not supported by this machine";
    const nlohmann::json* at = &state;
    const std::string& path = args[0];
    for (size_t start = 0; start <= path.size();) {
        size_t dot = path.find('.', start);
        if (dot == std::string::npos) dot = path.size();
        const std::string segment = path.substr(start, dot - start);
        start = dot + 1;
        const size_t bracket = segment.find('[');
        const std::string key = segment.substr(0, bracket);
        if (!key.empty()) {
            if (!at->is_object() || !at->contains(key)) return fmt::format("no such field: {}", key);
            at = &(*at)[key];
        }
        if (bracket == std::string::npos || !segment.ends_with("]")) continue;
        const auto index = parse_number(std::string_view(segment).substr(bracket + 1, segment.size() - bracket - 2));
        if (!index) continue;
        if (!at->is_array() || *index >= at->size()) return fmt::format("index {} out of range", *index);
        at = &(*at)[*index];
    }
    return at->dump();
}

std::optional<std::string> kdp_inspection(const std::string& command, const std::vector<std::string>& args,
                                          Machine& machine, DebuggerState& state) {
    if (command == "mem") return mem(args, machine);
    if (command == "d" || command == "disasm") return disasm(args, machine);
    if (command == "state") return state_line(machine);
    if (command == "nr") return nextreg(args, machine);
    if (command == "savestate") return save_state_file(args, machine);
    if (command == "loadstate") return load_state_file(args, machine);
    if (command == "loadsnapshot" || command == "loadsnap") return load_snapshot_file(args, machine, state);
    if (command == "key") {
        if (args.empty()) return "usage: key <enter|down|up|left|right|space|y|n> [frames]";
        return press_key(args[0], arg(args, 1), state);
    }
    if (parse_key_token(command)) return press_key(command, arg(args, 0), state);
    if (command == "screenshot" || command == "shot") return screenshot(args, machine);
    if (command == "bankshot") return bankshot(args, machine);
    if (command == "sprram") return sprite_ram(args, machine);
    if (command == "sprslots") return sprite_slots(args, machine);
    if (command == "pctrace") return pc_trace(args, machine);
    if (command == "layer" || command == "ly") return layer(args, machine);
    if (command == "overlays" || command == "ov") return machine.overlays_report();
    if (command == "sprites" || command == "spr") return machine.sprites_report();
    if (command == "dma") return machine.dma_report();
    if (command == "copper" || command == "cop") return machine.copper_report();
    return std::nullopt;
}
