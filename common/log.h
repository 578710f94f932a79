// Logging: every record goes to the standard error stream tagged with its level and its target, a module
// path such as "ui::config"; the filter in KORVALE_LOG ("info,ui::config=debug") gives each target its level.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using LogLevel = spdlog::level::level_enum;

// A default level plus per-target levels; a target covers itself and every path below it.
struct LogFilter {
    LogLevel default_level = LogLevel::info;
    std::vector<std::pair<std::string, LogLevel>> targets;  // no target appears twice

    // The level of the longest listed target that is `target` or a prefix of it ending at "::".
    LogLevel level_for(std::string_view target) const;
};

struct ParsedLogFilter {
    LogFilter filter;
    std::vector<std::string> warnings;  // one per entry that was skipped
};

// One of error, warn, info, debug, trace, off, in any letter case.
std::optional<LogLevel> parse_log_level(std::string_view name);

// Comma-separated entries, each a level (the default) or target=level; a later entry wins over an earlier
// one for the same target. A malformed entry is skipped and described in `warnings`.
ParsedLogFilter parse_log_filter(std::string_view text);

// Applies KORVALE_LOG (default "info") and warns about its bad entries; calling it twice is a broken invariant.
void init_logging();

// Replaces the filter and re-levels every logger handed out so far.
void set_log_filter(const LogFilter& filter);

// The logger of one target, made on first use; until init_logging the filter already comes from KORVALE_LOG.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
