// Capture runs with --script, run as a user would: the hooks' log lines arrive on the standard error stream.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tests/spawned_korvale.h"
#include "common/test_material.h"

namespace fs = std::filesystem;

namespace {

const fs::path kRoms = fs::path(KORVALE_SHARED_DIR) / "roms";

class ScriptedCapture : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_script_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

    // Runs in dir_ with HOME=dir_; the exit status and what reached the standard error stream.
    std::pair<int, std::string> run(std::vector<std::string> words) {
        pid_t pid = 0;
        int status = -1;
        if (spawn_korvale(pid, dir_, words, {"HOME=" + dir_.string()})) {
            waitpid(pid, &status, 0);
            status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        const fs::path err = dir_ / "stderr.txt";
        return {status, slurp(err)};
    }
    // The "[script] ..." lines, in order.
    static std::vector<std::string> script_lines(const std::string& err) {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("[script] ")) lines.push_back(line);
        }
        return lines;
    }

    fs::path dir_;
};

constexpr const char* kCounting =
    "frames = 0\n"
    "function on_frame(n) frames = frames + 1 if frames % 20 == 0 then log('frames ' .. frames) end end\n"
    "function on_breakpoint(id, pc)\n"
    "  log(string.format('bp %d at %04X pc=%d', id, pc, reg('pc')))\n"
    "  clear_breakpoint(pc)\n"
    "end\n";

TEST_F(ScriptedCapture, OnA48kTheHooksLogOnStandardError) {
    if (!fs::exists(kRoms / "48.rom")) GTEST_SKIP() << korvale_test::missing_material((kRoms / "48.rom").string());
    write("count.lua", std::string(kCounting) + "breakpoint(0x0038)\n");
    const auto [status, err] = run({"--machine", "48k", "--roms-dir", kRoms.string(), "--screenshot", "a.png",
                                    "--screenshot-frames", "100", "--script", "count.lua"});
    ASSERT_EQ(status, 0) << err;
    EXPECT_NE(err.find("script: loaded count.lua [on_frame, on_breakpoint]"), std::string::npos) << err;
    // The classic models have no debug view, so reg answers -1 even in a hook.
    // The ROM enables interrupts after its memory test, in the 84th frame.
    EXPECT_EQ(script_lines(err),
              (std::vector<std::string>{"[script] frames 20", "[script] frames 40", "[script] frames 60",
                                        "[script] frames 80", "[script] bp 1 at 0038 pc=-1", "[script] frames 100"}));
}

TEST_F(ScriptedCapture, OnANextTheHooksReadTheMachine) {
    // An empty boot ROM: the Next runs the zeroed ROM bank as NOPs from 0x0000, through 0x0100 in frame 0.
    fs::create_directories(dir_ / "roms");
    std::ofstream(dir_ / "roms" / "tbblue_loader.rom", std::ios::binary);
    write("count.lua", std::string(kCounting) + "breakpoint(0x0100)\n");
    const auto [status, err] = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png",
                                    "--screenshot-frames", "40", "--script", "count.lua"});
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(script_lines(err),
              (std::vector<std::string>{"[script] bp 1 at 0100 pc=256", "[script] frames 20", "[script] frames 40"}));
}

TEST_F(ScriptedCapture, AScriptThatFailsToLoadEndsTheRun) {
    fs::create_directories(dir_ / "roms");
    std::ofstream(dir_ / "roms" / "tbblue_loader.rom", std::ios::binary);
    write("bad.lua", "function on_frame(\n");
    const auto [status, err] = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png",
                                    "--screenshot-frames", "1", "--script", "bad.lua"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("headless capture failed: script load failed: bad.lua:2:"), std::string::npos) << err;
    const auto [missing_status, missing_err] = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png",
                                                    "--screenshot-frames", "1", "--script", "none.lua"});
    EXPECT_EQ(missing_status, 1);
    EXPECT_NE(missing_err.find("headless capture failed: reading none.lua: "), std::string::npos) << missing_err;
}

// The README's example, run with the command the README shows.
TEST_F(ScriptedCapture, TheReadmeExampleRunsAsShown) {
    if (!fs::exists(kRoms / "48.rom")) GTEST_SKIP() << korvale_test::missing_material((kRoms / "48.rom").string());
    const std::string readme = slurp(fs::path(KORVALE_SOURCE_DIR) / "README.md");
    const size_t marker = readme.find("<!-- script example:");
    ASSERT_NE(marker, std::string::npos);
    const auto block = [&](size_t from, const std::string& fence) {
        const size_t start = readme.find(fence, from) + fence.size();
        const size_t end = readme.find("\n```", start);
        return std::pair{readme.substr(start, end - start + 1), end + 4};
    };
    const auto [script, after_script] = block(marker, "```lua\n");
    const auto [expected, after_expected] = block(after_script, "```\n");
    write("count.lua", script);
    const auto [status, err] = run({"--machine", "48k", "--roms-dir", kRoms.string(), "--screenshot", "out.png",
                                    "--screenshot-frames", "200", "--script", "count.lua"});
    ASSERT_EQ(status, 0) << err;
    std::string got;
    for (const std::string& line : script_lines(err)) got += line + "\n";
    EXPECT_EQ(got, expected);
    EXPECT_NE(readme.find("`korvale --machine 48k --screenshot out.png --screenshot-frames 200 --script count.lua`"),
              std::string::npos);
}

}  // namespace
