// korvale --headless with sound: the device stream, the --wav dump without a device, and the dump's end when the
// run is stopped by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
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
constexpr double kDumpRate = 44100.0;

std::vector<float> read_floats(const fs::path& p) {
    const std::string bytes = slurp(p);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The median time between rising crossings of the mean, in samples, interpolated between samples; a gap of
// silence breaks only the few cycles around it.
double median_period(const std::vector<float>& x) {
    double mean = 0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(x.size());
    std::vector<double> crossings, periods;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < mean && x[i] >= mean) crossings.push_back(i - 1 + (mean - x[i - 1]) / (x[i] - x[i - 1]));
    for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return periods[periods.size() / 2];
}

class KdpClient : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    std::string message() { return read_through("\n\n"); }
    std::string command(const std::string& line) {
        send(line + "\n");
        return message();
    }
};

class HeadlessSound : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_sound_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // `alsa_config` is the text of the ALSA configuration the program sees; empty for none at all.
    void start(std::vector<std::string> words, const std::string& alsa_config = "") {
        std::vector<std::string> env = {"HOME=" + dir_.string(), "KORVALE_LOG=info", "KORVALE_DEBUG_ADDR",
                                        "ALSA_CONFIG_PATH"};
        if (!alsa_config.empty()) {
            std::ofstream(dir_ / "asound.conf") << alsa_config;
            env.back() = "ALSA_CONFIG_PATH=" + (dir_ / "asound.conf").string();
        }
        words.insert(words.begin(), {"--headless", "--roms-dir", kRoms.string()});
        ASSERT_TRUE(spawn_korvale(pid_, dir_, words, env));
    }
    bool log_shows(const std::string& text, std::chrono::milliseconds deadline = 10000ms) {
        for (const auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The raw wait status once the process has ended; -1 when it is still running after a few seconds.
    int stop_with(int sig) {
        ::kill(pid_, sig);
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    std::string err() { return slurp(dir_ / "stderr.txt"); }
    // The sample count the closing dump reported, or -1.
    long long closed_samples() {
        std::smatch m;
        const std::string text = err();
        static const std::regex closed("audio: --wav dump closed after ([0-9]+) samples");
        return std::regex_search(text, m, closed) ? std::stoll(m[1]) : -1;
    }

    fs::path dir_;
    pid_t pid_ = 0;
};

bool have_roms() { return fs::exists(kRoms / "48.rom") && fs::exists(kRoms / "128-0.rom"); }

class StoppedBySignal : public HeadlessSound, public testing::WithParamInterface<int> {};

// Everything handed out reaches the file, the last partly filled buffer too, and the process still ends by
// the signal.
TEST_P(StoppedBySignal, LeavesACompleteDump) {
    if (!have_roms()) GTEST_SKIP() << korvale_test::missing_material("48.rom and 128-0.rom in " + kRoms.string());
    const fs::path dump = dir_ / "out.raw";
    start({"--machine", "48k", "--debug-protocol", "kdp", "--kdp-port", std::to_string(free_loopback_port()), "--wav",
           dump.string()});
    ASSERT_TRUE(log_shows("headless: emulation + debug server(s) running")) << err();
    std::this_thread::sleep_for(700ms);
    const int status = stop_with(GetParam());
    ASSERT_NE(status, -1) << err();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    const long long samples = closed_samples();
    ASSERT_GT(samples, 0) << err();
    EXPECT_EQ(fs::file_size(dump), static_cast<uintmax_t>(samples) * 4);
    EXPECT_NE(fs::file_size(dump) % 8192, 0u) << "only whole buffers were written";
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBySignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

// A tone program on the 128K's AY: channel A alone at full volume, period 252, so 1773450 / (16 * 252) Hz.
TEST_F(HeadlessSound, DumpCarriesAnAyTonesFrequency) {
    if (!have_roms()) GTEST_SKIP() << korvale_test::missing_material("48.rom and 128-0.rom in " + kRoms.string());
    const fs::path dump = dir_ / "tone.raw";
    const uint16_t port = free_loopback_port();
    start({"--machine", "128k", "--debug-protocol", "kdp", "--kdp-port", std::to_string(port), "--wav", dump.string()});
    ASSERT_TRUE(log_shows(fmt::format("kdp: listening on port {}", port))) << err();
    KdpClient kdp(port);
    ASSERT_TRUE(kdp.connected());
    kdp.message();
    // For each (register, value): LD B,$FF; LD A,reg; OUT (C),A; LD B,$BF; LD A,value; OUT (C),A.
    std::string program = "F3 01 FD FF";  // DI; LD BC,$FFFD
    const std::pair<int, int> writes[] = {{7, 0x3E}, {8, 15}, {9, 0}, {10, 0}, {0, 252}, {1, 0}};
    for (const auto& [reg, value] : writes)
        program += fmt::format(" 06 FF 3E {:02X} ED 79 06 BF 3E {:02X} ED 79", reg, value);
    program += " 18 FE";  // JR $
    kdp.command("pause");
    EXPECT_EQ(kdp.command("mem write 8000 " + program).find("error"), std::string::npos);
    kdp.command("reg pc=8000");
    EXPECT_EQ(kdp.command("c"), "running\n\n");
    std::this_thread::sleep_for(1500ms);
    ASSERT_NE(stop_with(SIGTERM), -1) << err();
    const std::vector<float> samples = read_floats(dump);
    ASSERT_GE(samples.size(), 44100u) << err();
    // The last second: the tone started well before it.
    const std::vector<float> tail(samples.end() - 44100, samples.end());
    const double period = median_period(tail);
    ASSERT_GT(period, 0.0) << "no tone in the dump";
    const double expected = 1773450.0 / (16.0 * 252.0);
    EXPECT_NEAR(kDumpRate / period, expected, expected * 0.01);
    std::cout << fmt::format("tone: {:.2f} Hz measured, {:.2f} Hz expected\n", kDumpRate / period, expected);
}

TEST_F(HeadlessSound, PlaysOnTheDefaultDevice) {
    if (!have_roms()) GTEST_SKIP() << korvale_test::missing_material("48.rom and 128-0.rom in " + kRoms.string());
    start({"--machine", "128k", "--debug-protocol", "kdp", "--kdp-port", std::to_string(free_loopback_port())},
          "pcm.!default { type null }\n");
    // The mono machine's stream takes the device's two channels.
    EXPECT_TRUE(
        log_shows("audio: output device \"default\" \u2014 building f32 @ 48000 Hz, 2ch | device native "
                  "default: F32 48000 Hz 2ch"))
        << err();
    EXPECT_TRUE(log_shows("headless: emulation + debug server(s) running")) << err();
    EXPECT_EQ(err().find("audio unavailable"), std::string::npos) << err();
}

// No device: one warning, and the machine runs silent.
TEST_F(HeadlessSound, RunsSilentWithoutADevice) {
    if (!have_roms()) GTEST_SKIP() << korvale_test::missing_material("48.rom and 128-0.rom in " + kRoms.string());
    const uint16_t port = free_loopback_port();
    start({"--machine", "48k", "--debug-protocol", "kdp", "--kdp-port", std::to_string(port)},
          "pcm.!default { type hw card 31 }\n");
    ASSERT_TRUE(log_shows(fmt::format("kdp: listening on port {}", port))) << err();
    EXPECT_NE(err().find("audio unavailable: no audio output device found"), std::string::npos) << err();
    KdpClient kdp(port);
    kdp.message();
    const auto frame = [&] { return std::stoul(kdp.command("frame").substr(6)); };
    const unsigned long first = frame();
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(frame(), first);
}

}  // namespace
