/*
 * Checks how an error gathers context on its way up a call chain, how a Result gives out either
 * its value or its error, and how fatal() ends the process. Two small digit parsers play the
 * callers: the inner one makes an error, the outer one adds which digit failed. The death tests
 * run their statement in a child process, so they compare its exit code and stderr text; the flush
 * test also reads back a log file that the child leaves on disk.
 */
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace {

struct ChainCase {
    std::vector<std::string> contexts;  // innermost first, as callers add them on the way up
    // The contexts run from last added to first, then the root, joined by ": ". Contexts a, b on
    // root r read "b: a: r"; with no context the message is the root alone.
    std::string message;
};

class ErrorChain : public testing::TestWithParam<ChainCase> {};

TEST_P(ErrorChain, ReadsOutermostFirst) {
    const ChainCase& c = GetParam();
    Error e("4 bytes wanted, 1 left");
    // context() returns a new error and leaves e as it was, so the result must be assigned back or
    // the context is lost.
    for (const std::string& ctx : c.contexts) e = e.context("{}", ctx);

    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.root(), "4 bytes wanted, 1 left");
    // One link per context plus the root. The ASSERT ends the test here on a wrong size, before
    // front() is used.
    ASSERT_EQ(e.chain().size(), c.contexts.size() + 1);
    // The first table row has no contexts, and back() on an empty vector is undefined.
    if (!c.contexts.empty()) {
        EXPECT_EQ(e.chain().front(), c.contexts.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorChain,
                         testing::Values(ChainCase{{}, "4 bytes wanted, 1 left"},
                                         ChainCase{{"decoding Ula.frame"},
                                                   "decoding Ula.frame: 4 bytes wanted, 1 left"},
                                         ChainCase{{"decoding Ula.frame", "reading game.kvst"},
                                                   "reading game.kvst: decoding Ula.frame: 4 bytes wanted, 1 left"}));

TEST(Error, MakeAndContextFormatTheirArguments) {
    const Error e = Error::make("{} bytes wanted, {} left", 4, 1).context("reading {}", "a.tap");
    EXPECT_EQ(e.message(), "reading a.tap: 4 bytes wanted, 1 left");
}

TEST(Error, ContextLeavesTheOriginalAlone) {
    const Error inner("no such file");
    const Error outer = inner.context("reading {}", "48.rom");
    EXPECT_EQ(inner.message(), "no such file");
    EXPECT_EQ(outer.message(), "reading 48.rom: no such file");
}

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error::make("'{}' is not a digit", c);
    return c - '0';
}

// "42" gives 4 * 10 + 2 = 42. "4x" passes the size check and the first digit, then fails with
// "digit 2: 'x' is not a digit". Each early return ensures that the final line dereferences only
// results that hold a value.
Result<int> parse_two_digits(const std::string& s) {
    if (s.size() != 2) return Error::make("{} characters, 2 wanted", s.size());
    auto high = parse_digit(s[0]);
    if (!high) return high.error().context("digit 1");
    auto low = parse_digit(s[1]);
    if (!low) return low.error().context("digit 2");
    return *high * 10 + *low;
}

TEST(Result, CarriesAValue) {
    const Result<int> r = parse_two_digits("42");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(static_cast<bool>(r));
    EXPECT_EQ(r.value(), 42);
    EXPECT_EQ(*r, 42);
}

TEST(Result, CarriesAnErrorWithItsContext) {
    const Result<int> r = parse_two_digits("4x");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(static_cast<bool>(r));
    EXPECT_EQ(r.error().message(), "digit 2: 'x' is not a digit");
    EXPECT_EQ(r.error().root(), "'x' is not a digit");
}

TEST(Result, ArrowAndStarReachTheValue) {
    Result<std::string> r = std::string("tape");
    EXPECT_EQ(r->size(), 4u);
    *r += "s";
    EXPECT_EQ(r.value(), "tapes");
}

TEST(Result, MovesOutAMoveOnlyValue) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
    // A unique_ptr cannot be copied, so this compiles only while value() on an rvalue Result gives
    // up its content by move.
    const std::unique_ptr<int> p = std::move(r).value();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 7);
}

TEST(Result, VoidSuccessAndFailure) {
    const Result<void> good = success();
    EXPECT_TRUE(good.ok());
    EXPECT_TRUE(static_cast<bool>(good));

    const Result<void> bad = Error("disk full").context("writing {}", "config.json");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "writing config.json: disk full");
}

TEST(FatalDeathTest, PrintsTheMessageAndExitsWithOne) {
    EXPECT_EXIT(fatal("broken invariant {}", 7), testing::ExitedWithCode(1), "broken invariant 7");
}

TEST(FatalDeathTest, ReadingTheWrongSideOfAResultStops) {
    const Result<int> failed = Error("no such file").context("reading 48.rom");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT((void)failed.value(), testing::ExitedWithCode(1), "value\\(\\) called on an error: reading 48.rom");
    const Result<int> fine = 1;
    EXPECT_EXIT((void)fine.error(), testing::ExitedWithCode(1), "error\\(\\) called on a value");
    const Result<void> done = success();
    EXPECT_EXIT((void)done.error(), testing::ExitedWithCode(1), "error\\(\\) called on a success");
}

// A file logger buffers its records; fatal() exits without running destructors, so it must flush them itself.
TEST(FatalDeathTest, FlushesLoggedRecordsFirst) {
    // The process id keeps test runs that share the temp directory out of each other's file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("korvale-fatal-flush-" + std::to_string(getpid()) + ".log");
    // A leftover file with the same name could otherwise satisfy the check even if the child wrote
    // nothing.
    std::filesystem::remove(file);
    EXPECT_EXIT(
        {
            spdlog::basic_logger_mt("fatal_flush_probe", file.string(), true)->info("last words");
            fatal("stop");
        },
        testing::ExitedWithCode(1), "stop");

    std::ifstream in(file);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is already in memory, so the file can go before the check and a failure still
    // prints what it held.
    std::filesystem::remove(file);
    EXPECT_NE(written.find("last words"), std::string::npos) << "log file: \"" << written << "\"";
}

}  // namespace
