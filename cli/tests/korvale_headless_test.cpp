// korvale --headless as a user runs it: a machine at real speed with the KDP server on the loopback address.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/spawned_korvale.h"
#include "common/test_material.h"
#include "common/tests/loopback_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kRoms = fs::path(KORVALE_SHARED_DIR) / "roms";

// KDP messages end in an empty line.
class KdpClient : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    std::string message(std::chrono::milliseconds deadline = 5000ms) { return read_through("\n\n", deadline); }
    std::string command(const std::string& line) {
        send(line + "\n");
        return message();
    }
};

class Headless : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_headless_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A 48K with only the KDP server, on a free port; false when it did not come up.
    bool start_48k_server(uint16_t port) {
        start({"--headless", "--machine", "48k", "--roms-dir", kRoms.string(), "--debug-protocol", "kdp", "--kdp-port",
               std::to_string(port)});
        return log_shows(fmt::format("kdp: listening on port {}", port));
    }
    void start(std::vector<std::string> words) {
        ASSERT_TRUE(
            spawn_korvale(pid_, dir_, words, {"HOME=" + dir_.string(), "KORVALE_LOG=info", "KORVALE_DEBUG_ADDR"}));
    }
    // Waits until the log holds `text`, or the process ends, or the deadline passes.
    bool log_shows(const std::string& text, std::chrono::milliseconds deadline = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            if (exited()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }
    // The exit status, waiting at most a few seconds.
    int wait_exit() {
        for (int i = 0; i < 500 && !exited(); ++i) std::this_thread::sleep_for(10ms);
        return status_;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    std::string err() { return slurp(dir_ / "stderr.txt"); }

    fs::path dir_;
    pid_t pid_ = 0;
    int status_ = -1;
};

bool have_rom() { return fs::exists(kRoms / "48.rom"); }

TEST_F(Headless, Serves48KOverKdp) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    const uint16_t port = free_loopback_port();
    ASSERT_TRUE(start_48k_server(port)) << err();
    KdpClient c(port);
    ASSERT_TRUE(c.connected());
    const std::string greeting = c.message();
    EXPECT_EQ(greeting.size(), 45u) << greeting;
    EXPECT_EQ(c.command("bp add pc 0x10b0"), "bp #1 added\n\n");
    // The ROM's keyboard scan runs every frame: the running machine stops there at once, and after c again.
    EXPECT_EQ(c.message(), "*stopped pc=10B0 reason=bp id=1\n\n");
    EXPECT_EQ(c.command("c"), "running\n\n");
    EXPECT_EQ(c.message(), "*stopped pc=10B0 reason=bp id=1\n\n");
    EXPECT_TRUE(c.command("reg").starts_with("af=")) << "reg";
    EXPECT_TRUE(c.command("mem 5c00 16").starts_with("5C00  ")) << "mem";
    EXPECT_TRUE(c.command("s").starts_with("pc=")) << "s";
    KdpClient second(port);
    ASSERT_TRUE(second.connected());
    EXPECT_EQ(second.message(300ms), "");  // waits while the first is served
    EXPECT_EQ(c.command("q"), "bye\n\n");
    EXPECT_EQ(second.message().size(), 45u);
    EXPECT_NE(err().find("kdp: client disconnected"), std::string::npos);
}

// 50.08 frames a second, so 501 in 10 s; a loaded machine may be late once, so one retry.
TEST_F(Headless, RunsAtTheMachinesSpeed) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    const uint16_t port = free_loopback_port();
    ASSERT_TRUE(start_48k_server(port)) << err();
    KdpClient c(port);
    c.message();
    const auto frame = [&] { return std::stoul(c.command("frame").substr(6)); };
    unsigned long frames = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const unsigned long first = frame();
        std::this_thread::sleep_for(10s);
        frames = frame() - first;
        if (frames >= 496 && frames <= 506) break;
    }
    EXPECT_GE(frames, 496u);
    EXPECT_LE(frames, 506u);
}

TEST_F(Headless, StopsWithStatusOneWhenItCannotStart) {
    fs::create_directories(dir_ / "empty");
    start({"--headless", "--machine", "48k", "--roms-dir", (dir_ / "empty").string(), "--debug-protocol", "kdp",
           "--kdp-port", std::to_string(free_loopback_port())});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(err().find("Missing ROMs"), std::string::npos) << err();
    start({"--headless", "--machine", "next", "--roms-dir", (dir_ / "empty").string()});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(err().find("headless Next needs an SD image — pass --sd <path.img>"), std::string::npos) << err();
}

}  // namespace
