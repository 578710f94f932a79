#include "cli/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/home_dir.h"
#include "ui/tests/config_fixture.h"

namespace {

class ResolveArgs : public TempHome {
protected:
    std::vector<std::string> logged_targets() const override { return {"korvale::args", "ui::config"}; }

    Cli cli(std::vector<std::string> words) {
        auto parsed = parse_command_line(words);
        EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
        return parsed ? parsed->cli : Cli{};
    }
};

TEST_F(ResolveArgs, PlainStartUsesTheSettingsAndWritesNothing) {
    Config config = Config::defaults();
    const Args a = parse_args(cli({}), config);
    EXPECT_EQ(a.machine, MachineKind::SpectrumNext);
    EXPECT_FALSE(a.dzrp_enabled);
    EXPECT_TRUE(a.kdp_enabled);
    EXPECT_EQ(a.kdp_port, 11001);
    EXPECT_EQ(a.roms_dir, default_install_dir());
    EXPECT_TRUE(a.setup_pending);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_NE(log_text().find("info|roms dir: " + default_install_dir().string()), std::string::npos);
    EXPECT_NE(log_text().find("info|onboarding: the SpectrumNext machine can't find its ROMs in "), std::string::npos);
}

struct ResolveCase {
    const char* what;
    std::vector<std::string> words;
    std::function<void(Config&)> settings;
    std::function<bool(const Args&)> check;
};

class ResolveCases : public ResolveArgs, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveCases, GiveTheirFields) {
    Config config = Config::defaults();
    if (GetParam().settings) GetParam().settings(config);
    EXPECT_TRUE(GetParam().check(parse_args(cli(GetParam().words), config))) << GetParam().what;
}

const auto no_settings = std::function<void(Config&)>{};

INSTANTIATE_TEST_SUITE_P(
    Precedence, ResolveCases,
    testing::Values(
        ResolveCase{"typed both beats the settings' kdp", {"--debug-protocol", "both"}, no_settings,
                    [](const Args& a) { return a.dzrp_enabled && a.kdp_enabled; }},
        ResolveCase{"typed none", {"--debug-protocol", "none"}, no_settings,
                    [](const Args& a) { return !a.dzrp_enabled && !a.kdp_enabled; }},
        ResolveCase{"settings KDP in capitals starts nothing", {}, [](Config& c) { c.debug.protocol = "KDP"; },
                    [](const Args& a) { return !a.dzrp_enabled && !a.kdp_enabled; }},
        ResolveCase{"settings dzrp", {}, [](Config& c) { c.debug.protocol = "dzrp"; },
                    [](const Args& a) { return a.dzrp_enabled && !a.kdp_enabled; }},
        ResolveCase{"settings port", {}, [](Config& c) { c.debug.kdp_port = 12000; },
                    [](const Args& a) { return a.kdp_port == 12000; }},
        ResolveCase{"typed port", {"--kdp-port", "12001"}, [](Config& c) { c.debug.kdp_port = 12000; },
                    [](const Args& a) { return a.kdp_port == 12001; }},
        ResolveCase{"typed 48k beats next", {"--machine", "48k"}, no_settings,
                    [](const Args& a) { return a.machine == MachineKind::Spectrum48K; }},
        ResolveCase{"typed 128k beats +3", {"--machine", "128k"}, [](Config& c) { c.default_machine = "+3"; },
                    [](const Args& a) { return a.machine == MachineKind::Spectrum128K; }},
        ResolveCase{"Plus2A in the settings", {}, [](Config& c) { c.default_machine = "Plus2A"; },
                    [](const Args& a) { return a.machine == MachineKind::SpectrumPlus2A; }},
        ResolveCase{"unknown name keeps the parser's model", {}, [](Config& c) { c.default_machine = "spectrum"; },
                    [](const Args& a) { return a.machine == MachineKind::Spectrum48K; }},
        ResolveCase{"typed --no-mem-wait", {"--no-mem-wait"}, no_settings,
                    [](const Args& a) { return a.no_mem_wait && !a.no_im2_daisy; }},
        ResolveCase{"settings mem_wait off", {}, [](Config& c) { c.emulation.mem_wait = false; },
                    [](const Args& a) { return a.no_mem_wait; }},
        ResolveCase{"settings im2_daisy off", {}, [](Config& c) { c.emulation.im2_daisy = false; },
                    [](const Args& a) { return a.no_im2_daisy; }},
        ResolveCase{"settings max speed", {}, [](Config& c) { c.emulation.max_speed = 2; },
                    [](const Args& a) { return a.max_speed == uint8_t{2}; }},
        ResolveCase{"typed max speed", {"--max-speed", "1"}, [](Config& c) { c.emulation.max_speed = 2; },
                    [](const Args& a) { return a.max_speed == uint8_t{1}; }},
        ResolveCase{"raw savestate wins",
                    {"--savestate", "a", "--savestate-raw", "b"},
                    no_settings,
                    [](const Args& a) { return a.savestate == std::filesystem::path("b") && a.savestate_raw; }},
        ResolveCase{"compressed savestate", {"--savestate", "a"}, no_settings,
                    [](const Args& a) { return a.savestate == std::filesystem::path("a") && !a.savestate_raw; }},
        ResolveCase{"input settings become codes", {},
                    [](Config& c) {
                        c.input.next_joy_left = "md1";
                        c.input.next_joy_right = "nonsense";
                        c.input.classic_interface = "cursor";
                    },
                    [](const Args& a) {
                        return a.next_joy_left == 5 && a.next_joy_right == 0 && a.classic_interface == 3;
                    }},
        ResolveCase{"sd read-only flags stay per slot", {"--sd-ro"}, [](Config& c) { c.paths.sd1_read_only = true; },
                    [](const Args& a) { return a.sd_read_only && !a.sd0_read_only && a.sd1_read_only; }}));

TEST_F(ResolveArgs, TypedRomsDirBecomesAbsoluteAndIsSaved) {
    Config config = Config::defaults();
    const Args a = parse_args(cli({"--roms-dir", "roms"}), config);
    EXPECT_EQ(a.roms_dir, root_ / "roms");
    EXPECT_FALSE(a.setup_pending);  // a typed folder skips the first-run check
    EXPECT_EQ(config.roms_dir, root_ / "roms");
    const auto saved = config_from_json(read(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->roms_dir, root_ / "roms");
}

TEST_F(ResolveArgs, TypedSdIsSavedAndSkipsTheRomCheck) {
    Config config = Config::defaults();
    config.roms_dir = root_ / "empty";
    const Args a = parse_args(cli({"--sd", "card.img", "--sd-ro"}), config);
    EXPECT_EQ(a.sd0, root_ / "card.img");
    EXPECT_FALSE(a.setup_pending);
    const auto saved = config_from_json(read(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->paths.sd0, root_ / "card.img");
    EXPECT_FALSE(saved->paths.sd0_read_only);  // --sd-ro is for this run only
    EXPECT_FALSE(saved->paths.sd1);
}

TEST_F(ResolveArgs, RomsPresentMeansNoSetup) {
    std::filesystem::create_directories(root_ / "r");
    write(root_ / "r" / "48.rom", std::string(16384, '\0'));
    Config config = Config::defaults();
    config.roms_dir = root_ / "r";
    EXPECT_FALSE(parse_args(cli({"--machine", "48k"}), config).setup_pending);
    EXPECT_TRUE(parse_args(cli({"--machine", "128k"}), config).setup_pending);
}

TEST_F(ResolveArgs, FailedSaveIsLoggedAndResolutionGoesOn) {
    write(root_ / ".korvale", "a file where the folder should be");
    Config config = Config::defaults();
    const Args a = parse_args(cli({"--roms-dir", "/x/roms"}), config);
    EXPECT_EQ(a.roms_dir, std::filesystem::path("/x/roms"));
    EXPECT_NE(log_text().find("warning|config: could not persist --sd/--roms-dir ("), std::string::npos) << log_text();
}

}  // namespace
