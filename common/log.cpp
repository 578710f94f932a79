/*
 * Turns the filter text of an environment variable into levels, and hands out named loggers that
 * share one stderr sink. parse_log_filter cuts the text at commas and apply_entry files each piece
 * as the default level, a target's level or a warning. The filter, the sink and the loggers made
 * so far live in one state object, built on first use and guarded by its mutex. Loggers may be
 * requested before init_logging, which then re-levels them, installs the default logger and
 * reports bad entries.
 */
#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "common/result.h"

namespace {

constexpr const char* kFilterVariable = "KORVALE_LOG";

struct LevelName {
    std::string_view name;
    LogLevel level;
};

// Read both ways: parse_log_level goes from word to level, LevelWord from level to word.
constexpr std::array<LevelName, 6> kLevelNames = {{
    {"error", LogLevel::err},
    {"warn", LogLevel::warn},
    {"info", LogLevel::info},
    {"debug", LogLevel::debug},
    {"trace", LogLevel::trace},
    {"off", LogLevel::off},
}};

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Comparing sizes first keeps std::equal, which is given no end for b, from reading past it.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A module path: identifiers joined by "::".
bool is_module_path(std::string_view path) {
    const auto ident = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    // "ui::config" passes as "ui" then "config"; "ui::" fails on the empty segment after the
    // separator, and "ui:config" because ':' is no identifier character.
    while (true) {
        const size_t sep = path.find("::");
        const std::string_view segment = path.substr(0, sep);
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), ident)) return false;
        if (sep == std::string_view::npos) return true;
        path.remove_prefix(sep + 2);
    }
}

// "machines" covers "machines" and "machines::spectrum_next", not "machinesx".
bool covers(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string bad_entry(std::string_view entry, std::string_view reason) {
    return fmt::format("ignoring log filter entry \"{}\": {}", entry, reason);
}

void apply_entry(std::string_view entry, ParsedLogFilter& out) {
    if (entry.empty()) return;  // "info," and ",," are harmless
    // Only the first '=' splits, so "ui=warn=x" has the level name "warn=x" and is rejected.
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
        if (const auto level = parse_log_level(entry)) {
            out.filter.default_level = *level;
        } else {
            out.warnings.push_back(bad_entry(entry, "not a level (error, warn, info, debug, trace, off)"));
        }
        return;
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const std::string_view level_name = trim(entry.substr(eq + 1));
    // Each failed check returns at once, so an entry with both halves bad still yields a single
    // warning.
    if (!is_module_path(target)) {
        out.warnings.push_back(bad_entry(entry, fmt::format("\"{}\" is not a module path like ui::config", target)));
        return;
    }
    const auto level = parse_log_level(level_name);
    if (!level) {
        out.warnings.push_back(bad_entry(entry, fmt::format("\"{}\" is not a level", level_name)));
        return;
    }
    auto& targets = out.filter.targets;
    // Overwriting an existing target lets the later entry win and keeps the list free of
    // duplicates.
    const auto same = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == target; });
    if (same != targets.end()) {
        same->second = *level;
    } else {
        targets.emplace_back(std::string(target), *level);
    }
}

// Prints the level with the same word the filter uses ("warn", not spdlog's "warning").
class LevelWord : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view word = "error";  // critical has no word of its own in the filter
        for (const LevelName& n : kLevelNames) {
            if (n.level == msg.level) word = n.name;
        }
        dest.append(word.data(), word.data() + word.size());
        // Pads to five characters, the longest word, so the text after it lines up: "warn" gets
        // one space, "error" none.
        for (size_t i = word.size(); i < 5; ++i) dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

// KORVALE_LOG_STYLE: "always" or "never" colour the level words; anything else colours only a terminal.
spdlog::color_mode colour_from_environment() {
    const char* text = std::getenv("KORVALE_LOG_STYLE");
    const std::string_view style = text ? text : "auto";
    if (style == "always") return spdlog::color_mode::always;
    if (style == "never") return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

spdlog::sink_ptr make_stderr_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour_from_environment());
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before set_pattern, which compiles the pattern with the flags known
    // by then. %^ and %$ bound the coloured part, here just the level word.
    formatter->add_flag<LevelWord>('*').set_pattern("[%Y-%m-%d %H:%M:%S.%e %^%*%$ %n] %v");
    sink->set_formatter(std::move(formatter));
    return sink;
}

ParsedLogFilter filter_from_environment() {
    const char* text = std::getenv(kFilterVariable);
    return parse_log_filter(text ? text : "info");
}

struct LogState {
    std::mutex mutex;
    // Parse warnings are dropped here; init_logging parses again and logs them.
    LogFilter filter = filter_from_environment().filter;
    spdlog::sink_ptr sink = make_stderr_sink();
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    bool installed = false;
};

// Never destroyed: another static's destructor may still log at exit.
LogState& state() {
    // A local static is initialised once even when several threads arrive together, so no lock is
    // needed here.
    static LogState* s = new LogState;
    return *s;
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view target) const {
    LogLevel level = default_level;
    size_t best = 0;
    bool matched = false;
    for (const auto& [prefix, prefix_level] : targets) {
        // With ui=warn and ui::config=debug, "ui::config::x" matches both and takes debug, as
        // length 10 beats 2 in either order.
        if (covers(prefix, target) && (!matched || prefix.size() > best)) {
            level = prefix_level;
            best = prefix.size();
            matched = true;
        }
    }
    return level;
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
    for (const LevelName& n : kLevelNames) {
        if (equals_ignoring_case(name, n.name)) return n.level;
    }
    return std::nullopt;
}

ParsedLogFilter parse_log_filter(std::string_view text) {
    ParsedLogFilter out;
    while (true) {
        const size_t comma = text.find(',');
        apply_entry(trim(text.substr(0, comma)), out);
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would not end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

void init_logging() {
    LogState& s = state();
    bool again = false;
    {
        std::lock_guard lock(s.mutex);
        // Testing and setting under one lock means that of two simultaneous calls just one sees
        // false.
        again = s.installed;
        s.installed = true;
    }
    if (again) fatal("logging: init_logging called twice");

    // Read again: the variable may have changed since a logger was first asked for.
    const ParsedLogFilter parsed = filter_from_environment();
    // The lock is released by now because set_log_filter and logger take the same non-recursive
    // mutex.
    set_log_filter(parsed.filter);
    spdlog::set_default_logger(logger("korvale"));
    const auto log = logger("common::log");
    // These pass through the filter too: with "error" or "off" as the default level they are not
    // shown.
    for (const std::string& warning : parsed.warnings) log->warn("{}", warning);
}

void set_log_filter(const LogFilter& filter) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    // Stored as well as applied, since logger() reads it to level loggers made later.
    s.filter = filter;
    for (const auto& [target, log] : s.loggers) log->set_level(filter.level_for(target));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    LogState& s = state();
    // Held from lookup to insertion, so two threads asking for a new target get the same logger.
    std::lock_guard lock(s.mutex);
    if (const auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    auto made = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    made->set_level(s.filter.level_for(target));
    try {
        spdlog::register_logger(made);  // so fatal() flushes it with the others
    } catch (const spdlog::spdlog_ex&) {
        // The name was registered by someone else; this logger still works, it is only not flushed by fatal().
    }
    s.loggers.emplace(std::string(target), made);
    return made;
}
