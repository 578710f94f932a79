#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "common/log.h"

namespace {

constexpr const char* kLifecycle = "machines::spectrum_next::lifecycle";

void use_filter(const char* text) { set_log_filter(parse_log_filter(text).filter); }

TEST(Logger, IsCachedPerTarget) {
    EXPECT_EQ(logger("ui::config").get(), logger("ui::config").get());
    EXPECT_NE(logger("ui::config").get(), logger("ui::main_window").get());
    EXPECT_EQ(logger("ui::config")->name(), "ui::config");
}

TEST(Logger, TakesItsLevelFromTheFilter) {
    use_filter("warn,machines=debug");
    EXPECT_EQ(logger(kLifecycle)->level(), LogLevel::debug);
    EXPECT_EQ(logger("korvale::frame_loop")->level(), LogLevel::warn);
}

TEST(Logger, IsReleveledWhenTheFilterChanges) {
    use_filter("info");
    const auto log = logger("debugger::dzrp");
    ASSERT_EQ(log->level(), LogLevel::info);
    use_filter("info,debugger=trace");
    EXPECT_EQ(log->level(), LogLevel::trace);
}

// The line of `text` holding `needle`, or empty.
std::string line_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

TEST(Logger, RecordShowsLevelAndTargetOnStderr) {
    use_filter("info");
    testing::internal::CaptureStderr();
    logger("sdcard::protocol")->warn("card {} busy", 1);
    logger("sdcard::protocol")->debug("below the filter");
    const std::string out = testing::internal::GetCapturedStderr();

    const std::string line = line_with(out, "card 1 busy");
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_NE(line.find("warn"), std::string::npos) << line;
    EXPECT_NE(line.find("sdcard::protocol]"), std::string::npos) << line;
    EXPECT_EQ(out.find("below the filter"), std::string::npos) << out;
}

struct EnvCase {
    const char* value;  // nullptr: the variable is unset
    const char* target;
    LogLevel expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << (c.value ? c.value : "(unset)") << " -> " << c.target; }

class InitLoggingDeathTest : public testing::TestWithParam<EnvCase> {};

// Each case runs in a child process, since init_logging may only run once per process.
TEST_P(InitLoggingDeathTest, ReadsTheFilterFromTheEnvironment) {
    const EnvCase& c = GetParam();
    EXPECT_EXIT(
        {
            if (c.value) {
                setenv("KORVALE_LOG", c.value, 1);
            } else {
                unsetenv("KORVALE_LOG");
            }
            init_logging();
            const bool as_expected = logger(c.target)->level() == c.expected;
            std::exit(as_expected && spdlog::default_logger()->name() == "korvale" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, InitLoggingDeathTest,
                         testing::Values(EnvCase{nullptr, "ui::config", LogLevel::info},
                                         EnvCase{"", "ui::config", LogLevel::info},
                                         EnvCase{"warn,ui::config=trace", "ui::config", LogLevel::trace},
                                         EnvCase{"warn,ui::config=trace", "korvale::frame_loop", LogLevel::warn},
                                         EnvCase{"machines=debug,bogus", kLifecycle, LogLevel::debug}));

TEST(InitLoggingDeathTest, WarnsAboutABadEntryAndKeepsTheRest) {
    EXPECT_EXIT(
        {
            setenv("KORVALE_LOG", "debug,ui::config=loud", 1);
            init_logging();
            std::exit(logger("ui::config")->level() == LogLevel::debug ? 0 : 1);
        },
        testing::ExitedWithCode(0), "warn .*ignoring log filter entry \"ui::config=loud\"");
}

TEST(InitLoggingDeathTest, SecondCallStopsTheProgram) {
    EXPECT_DEATH(
        {
            init_logging();
            init_logging();
        },
        "init_logging called twice");
}

}  // namespace
