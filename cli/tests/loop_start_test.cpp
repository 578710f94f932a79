// The loop's start-up against a window played by the test: the first-run setup, start-up problems and their
// answers, and the settings written back at the desktop's end.
#include "cli/loop_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/test_material.h"
#include "ui/config.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kRoms = fs::path(KORVALE_SHARED_DIR) / "roms";

// A HOME of its own, so the settings file read and written is the test's.
class LoopStart : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_loop_start_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* home = std::getenv("HOME");
        old_home_ = home ? home : "";
        setenv("HOME", dir_.c_str(), 1);
        fs::create_directories(dir_ / "empty");
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Args args_for(MachineKind kind, const fs::path& roms) {
        Args a;
        a.machine = kind;
        a.roms_dir = roms;
        return a;
    }
    // Plays the window: waits for a problem, records it, then answers.
    std::thread answer_when_asked(const SharedStateHandle& shared, bool give_up, std::function<void()> before = {}) {
        return std::thread([this, shared, give_up, before] {
            for (int i = 0; i < 2000; ++i) {
                const auto problem = shared.with([](SharedState& s) { return s.startup_problem; });
                if (problem) {
                    asked.push_back(problem->title);
                    if (before) before();
                    shared.with([&](SharedState& s) { s.startup_answer = give_up; });
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    fs::path dir_;
    std::string old_home_;
    std::vector<std::string> asked;
};

TEST_F(LoopStart, HeadlessEndsAtTheFirstProblem) {
    Args a = args_for(MachineKind::Spectrum48K, dir_ / "empty");
    auto shared = make_shared_state(a);
    EXPECT_EQ(start_machine(shared, a, true, 1ms), nullptr);
    EXPECT_FALSE(shared.with([](SharedState& s) { return s.startup_problem.has_value(); }));
}

TEST_F(LoopStart, ProblemsInTheirOrder) {
    Args a = args_for(MachineKind::Spectrum48K, dir_ / "empty");
    EXPECT_EQ(start_problem(a)->title, "Missing ROMs");
    EXPECT_NE(start_problem(a)->message.find("the 48K needs:\n  48.rom"), std::string::npos)
        << start_problem(a)->message;
    if (!fs::exists(kRoms / "48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    a.roms_dir = kRoms;
    EXPECT_EQ(start_problem(a), std::nullopt);
}

TEST_F(LoopStart, NextProblemsNameTheSlots) {
    fs::create_directories(dir_ / "next");
    std::ofstream(dir_ / "next" / "tbblue_loader.rom");
    Args a = args_for(MachineKind::SpectrumNext, dir_ / "next");
    ASSERT_TRUE(start_problem(a));
    a.sd1 = dir_ / "card1.img";
    EXPECT_EQ(start_problem(a)->title, "No bootable SD card");
    EXPECT_NE(start_problem(a)->message.find("(A card in slot 1 alone won't boot"), std::string::npos);
    a.sd0 = dir_ / "missing.img";
    EXPECT_EQ(start_problem(a)->title, "SD card not found");
}

TEST_F(LoopStart, RetriesWithTheSetupsRomFolderAfterTheAnswer) {
    if (!fs::exists(kRoms / "48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    Args a = args_for(MachineKind::Spectrum48K, dir_ / "empty");
    auto shared = make_shared_state(a);
    std::thread window = answer_when_asked(shared, false, [&] {
        shared.with([&](SharedState& s) { s.setup_result.emplace(kRoms, dir_ / "no-such.img"); });
    });
    auto machine = start_machine(shared, a, false, 1ms);
    window.join();
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{"Missing ROMs"});
    EXPECT_EQ(a.roms_dir, kRoms);
    EXPECT_EQ(a.sd0, std::nullopt);  // the setup's SD image does not exist
    EXPECT_FALSE(shared.with([](SharedState& s) { return s.startup_problem.has_value(); }));
}

TEST_F(LoopStart, GivingUpOrQuittingBuildsNothing) {
    Args a = args_for(MachineKind::Spectrum48K, dir_ / "empty");
    auto shared = make_shared_state(a);
    std::thread window = answer_when_asked(shared, true);
    EXPECT_EQ(start_machine(shared, a, false, 1ms), nullptr);
    window.join();
    EXPECT_EQ(shared.with([](SharedState& s) { return s.status_text; }), "Missing ROMs");

    auto quitting = make_shared_state(a);
    quitting.with([](SharedState& s) {
        s.setup_pending = true;
        s.quit_requested = true;
    });
    EXPECT_EQ(start_machine(quitting, a, false, 1ms), nullptr);
}

TEST_F(LoopStart, DesktopEndWritesTheWindowAndKeepsOtherSettings) {
    Config before = Config::load();
    before.audio.master = 0.25f;  // changed by the preferences meanwhile
    ASSERT_TRUE(Config::save(before));
    Args a = args_for(MachineKind::Spectrum48K, dir_ / "empty");
    a.sd_read_only = true;  // --sd-ro for this run only
    auto shared = make_shared_state(a);
    shared.with([&](SharedState& s) {
        s.window_geometry = WindowGeometry{10, 20, 800, 600};
        s.window_scale = 3;
        s.show_statusbar = false;
        s.sd0_path = dir_ / "card.img";
        s.sd1_read_only = false;  // the user unticked slot 1's read-only box
    });
    write_back_settings(shared, a);
    const Config after = Config::load();
    EXPECT_TRUE(shared.with([](SharedState& s) { return s.quit_requested; }));
    EXPECT_EQ(after.audio.master, 0.25f);
    ASSERT_TRUE(after.window);
    EXPECT_EQ(after.window->width, 800);
    EXPECT_EQ(after.view.scale, 3);
    EXPECT_FALSE(after.view.show_statusbar);
    EXPECT_EQ(after.paths.sd0, dir_ / "card.img");
    EXPECT_FALSE(after.paths.sd0_read_only);  // --sd-ro did not stick
    EXPECT_FALSE(after.paths.sd1_read_only);
}

}  // namespace
