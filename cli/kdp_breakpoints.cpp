// The console's bp command: PC breakpoints (by address or by 8 KiB page and offset, with an optional condition),
// memory watchpoints, and the listing the debugger's state keeps of them.
#include <fmt/format.h>

#include "cli/kdp_console.h"

namespace {

constexpr const char* kPcUsage = "usage: bp add pc <addr>|<page>:<off> [if <cond>]";

// A hexadecimal part of page:offset, after any 0x and $ characters in front.
std::optional<uint32_t> hex_part(std::string_view s) {
    while (s.starts_with("0x") || s.starts_with("$")) s.remove_prefix(s.starts_with("$") ? 1 : 2);
    if (s.starts_with("+")) s.remove_prefix(1);
    if (s.empty() || s.starts_with("+")) return std::nullopt;
    return parse_address(fmt::format("0x{}", s));
}

std::string add_pc(const std::vector<std::string>& args, Machine& machine, DebuggerState& state) {
    if (args.size() < 3) return kPcUsage;
    const std::string& target = args[2];
    uint16_t kind = kBreakPc;
    uint16_t address = 0;
    std::string base;
    if (const size_t colon = target.find(':'); colon != std::string::npos) {
        const auto page = hex_part(std::string_view(target).substr(0, colon));
        const auto offset = hex_part(std::string_view(target).substr(colon + 1));
        if (!page || !offset || *page > 0xFF || *offset > 0xFFFF) return "bp add pc: bad page:off (hex, e.g. 05:0F62)";
        kind = static_cast<uint16_t>(kBreakPcInPage | *page << 8);
        address = static_cast<uint16_t>(*offset & 0x1FFF);
        base = fmt::format("{:02X}:{:04X}", *page, address);
    } else {
        const auto parsed = parse_address(target);
        if (!parsed) return "bp add pc: bad address";
        address = static_cast<uint16_t>(*parsed);
        base = fmt::format("{:04X}", address);
    }
    std::optional<Condition> condition;
    std::string text = fmt::format("pc {}", base);
    if (args.size() > 3) {
        if (args[3] != "if") return kPcUsage;
        const std::vector<std::string> rest(args.begin() + 4, args.end());
        const std::string condition_text = fmt::format("{}", fmt::join(rest, " "));
        auto parsed = parse_condition(condition_text);
        if (!parsed) return fmt::format("bad condition: {}", parsed.error().message());
        condition = std::move(*parsed);
        text = fmt::format("pc {} if {}", base, condition_text);
    }
    const uint16_t id = machine.add_breakpoint(kind, address);
    machine.set_breakpoints_enabled(true);
    if (condition) state.set_breakpoint_condition(id, std::move(*condition));
    state.set_breakpoint_description(id, std::move(text));
    return fmt::format("bp #{} added", id);
}

std::string add_mem(const std::vector<std::string>& args, Machine& machine, DebuggerState& state) {
    const auto parsed = args.size() > 2 ? parse_address(args[2]) : std::nullopt;
    if (!parsed) return "bp add mem: bad address";
    const uint16_t address = static_cast<uint16_t>(*parsed);
    const std::string mode = args.size() > 3 ? args[3] : "rw";
    if (mode != "r" && mode != "w" && mode != "rw") return fmt::format("bp add mem: bad mode '{}' (use r|w|rw)", mode);
    machine.set_breakpoints_enabled(true);
    std::string ids;
    const auto add = [&](uint16_t kind, char letter) {
        const uint16_t id = machine.add_breakpoint(kind, address);
        state.set_breakpoint_description(id, fmt::format("mem {} {:04X}", letter, address));
        ids += fmt::format("{}#{}", ids.empty() ? "" : " ", id);
    };
    if (mode != "w") add(kBreakMemRead, 'r');
    if (mode != "r") add(kBreakMemWrite, 'w');
    return fmt::format("bp {} added", ids);
}

}  // namespace

std::string kdp_cmd_bp(const std::vector<std::string>& args, Machine& machine, DebuggerState& state) {
    const std::string sub = args.empty() ? std::string{} : args[0];
    if (sub == "list") {
        const auto listing = state.breakpoint_listing();
        if (listing.empty()) return "no breakpoints";
        std::vector<std::string> lines;
        for (const auto& [id, text] : listing) lines.push_back(fmt::format("#{} {}", id, text));
        return fmt::format("{}", fmt::join(lines, "\n"));
    }
    if (sub == "add") {
        const std::string what = args.size() > 1 ? args[1] : std::string{};
        if (what == "pc") return add_pc(args, machine, state);
        if (what == "mem") return add_mem(args, machine, state);
        return "usage: bp add pc <addr> [if <cond>]  |  bp add mem <addr> [r|w|rw]";
    }
    if (sub == "del") {
        const auto id = args.size() > 1 ? parse_number(args[1]) : std::nullopt;
        if (!id) return "usage: bp del <id>";
        machine.remove_breakpoint(static_cast<uint16_t>(*id));
        state.forget_breakpoint(static_cast<uint16_t>(*id));
        return fmt::format("bp #{} removed", *id);
    }
    if (sub == "clear") {
        for (const auto& [id, text] : state.breakpoint_listing()) {
            machine.remove_breakpoint(id);
            state.forget_breakpoint(id);
        }
        return "all breakpoints cleared";
    }
    return "usage: bp add|list|del|clear";
}
