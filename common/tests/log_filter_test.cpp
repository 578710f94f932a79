#include <gtest/gtest.h>

#include <string>

#include "common/log.h"

namespace {

struct FilterCase {
    const char* text;
    const char* target;
    LogLevel expected;
    size_t warnings;
    const char* what;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

class LogFilterParse : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterParse, GivesTheTargetItsLevel) {
    const FilterCase& c = GetParam();
    const ParsedLogFilter parsed = parse_log_filter(c.text);
    EXPECT_EQ(parsed.filter.level_for(c.target), c.expected) << c.what << ": \"" << c.text << "\"";
    EXPECT_EQ(parsed.warnings.size(), c.warnings) << c.what << ": \"" << c.text << "\"";
}

constexpr const char* kLifecycle = "machines::spectrum_next::lifecycle";

INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterParse,
    testing::Values(
        FilterCase{"", "ui::config", LogLevel::info, 0, "empty text means info"},
        FilterCase{"debug", "ui::config", LogLevel::debug, 0, "a bare level is the default"},
        FilterCase{"OFF", "ui::config", LogLevel::off, 0, "level names ignore case"},
        FilterCase{"error", "ui::config", LogLevel::err, 0, "error"},
        FilterCase{"warn", "ui::config", LogLevel::warn, 0, "warn"},
        FilterCase{"trace", "ui::config", LogLevel::trace, 0, "trace"},
        FilterCase{"info,ui::config=debug", "ui::config", LogLevel::debug, 0, "exact target"},
        FilterCase{"info,ui::config=debug", "ui::main_window", LogLevel::info, 0, "sibling keeps the default"},
        FilterCase{"machines=debug", kLifecycle, LogLevel::debug, 0, "a prefix covers the paths below it"},
        FilterCase{"machines=debug", "machinesx::cpu", LogLevel::info, 0, "a prefix stops at :: only"},
        FilterCase{"machines::spectrum=debug", kLifecycle, LogLevel::info, 0, "spectrum is not spectrum_next"},
        FilterCase{"warn,machines=debug,machines::spectrum_next=trace", kLifecycle, LogLevel::trace, 0,
                   "the longest prefix wins"},
        FilterCase{"warn,machines::spectrum_next=trace,machines=debug", kLifecycle, LogLevel::trace, 0,
                   "the longest prefix wins whatever the order"},
        FilterCase{"warn,machines::spectrum_next=trace,machines=debug", "machines::spectrum48", LogLevel::debug, 0,
                   "the shorter prefix still covers the rest"},
        FilterCase{"ui=debug,ui=error", "ui::config", LogLevel::err, 0, "a later entry for one target wins"},
        FilterCase{"debug,warn", "ui::config", LogLevel::warn, 0, "a later default wins"},
        FilterCase{" info , ui::config = debug ", "ui::config", LogLevel::debug, 0, "blanks around parts"},
        FilterCase{"info,,debug,", "ui::config", LogLevel::debug, 0, "empty entries are skipped quietly"},
        FilterCase{"ui::config=off", "ui::config", LogLevel::off, 0, "a target can be silenced"},
        FilterCase{"verbose", "ui::config", LogLevel::info, 1, "an unknown bare word is skipped"},
        FilterCase{"debug,ui::config=loud", "ui::config", LogLevel::debug, 1, "an unknown level is skipped"},
        FilterCase{"=debug", "ui::config", LogLevel::info, 1, "a missing target is skipped"},
        FilterCase{"ui::config=", "ui::config", LogLevel::info, 1, "a missing level is skipped"},
        FilterCase{"ui:config=debug", "ui:config", LogLevel::info, 1, "a single colon is no path"},
        FilterCase{"ui::=debug", "ui", LogLevel::info, 1, "an empty last segment is no path"},
        FilterCase{"ui config=debug", "ui config", LogLevel::info, 1, "a blank inside is no path"},
        FilterCase{"a=b=c,trace", "a", LogLevel::trace, 1, "a second = spoils only its own entry"},
        FilterCase{"bad,worse=x,ui=trace", "ui", LogLevel::trace, 2, "good entries survive bad ones"}));

TEST(LogFilterParse, WarningNamesTheEntry) {
    const ParsedLogFilter parsed = parse_log_filter("info,ui::config=loud");
    ASSERT_EQ(parsed.warnings.size(), 1u);
    EXPECT_NE(parsed.warnings[0].find("\"ui::config=loud\""), std::string::npos) << parsed.warnings[0];
}

}  // namespace
