#include "ui/config.h"

#include <sys/stat.h>

#include <limits>
#include <thread>

#include "common/tests/fifo_reader.h"
#include "ui/tests/config_fixture.h"

namespace {

constexpr const char* kDefaults = R"({
  "roms_dir": null,
  "default_machine": "next",
  "paths": {
    "sd0": null,
    "sd1": null,
    "sd0_read_only": false,
    "sd1_read_only": false
  },
  "audio": {
    "master": 1.0,
    "dac": 1.0,
    "ay": 1.0,
    "beeper": 1.0
  },
  "view": {
    "scale": 2,
    "maintain_aspect": true,
    "show_statusbar": true,
    "fullscreen": false,
    "scanlines": 0
  },
  "input": {
    "cursor_mode": "next_nav",
    "mouse_enabled": true,
    "next_joy_left": "sinclair2",
    "next_joy_right": "kempston1",
    "classic_kempston_enabled": true,
    "classic_interface": "none"
  },
  "controller": {
    "deadzone": 0.5,
    "devices": {}
  },
  "emulation": {
    "max_speed": null,
    "mem_wait": true,
    "im2_daisy": true
  },
  "debug": {
    "protocol": "kdp",
    "kdp_port": 11001
  },
  "update": {
    "check_enabled": true,
    "interval": "weekly",
    "last_check": "",
    "skip_version": ""
  },
  "window": null
})";

class ConfigFile : public TempHome {};

TEST_F(ConfigFile, FirstStartWritesTheDefaultsTemplate) {
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_EQ(log_text(), "info|config: no " + file().string() + " yet — writing a defaults template\n");
    EXPECT_FALSE(std::filesystem::exists(bad_copy()));
}

TEST_F(ConfigFile, NoHomeGivesDefaultsAndSaveFails) {
    unsetenv("HOME");
    // Only meaningful where the user database has no home either; elsewhere the fallback is covered by HomeDir.
    if (config_path()) GTEST_SKIP() << "this user has a home folder in the user database";
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: cannot resolve the home directory — using defaults (not persisted)\n");
    const auto saved = Config::save(Config::defaults());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "cannot resolve the home directory");
}

struct CorruptCase {
    const char* text;
    const char* fault;  // the parser's description inside the log line
};

class CorruptFile : public TempHome, public testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptFile, IsKeptAsBadAndReplacedByDefaults) {
    write(file(), GetParam().text);
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: " + file().string() + " is corrupt (" + GetParam().fault +
                              "); using defaults and rewriting\n");
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_EQ(read(bad_copy()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptFile,
    testing::Values(
        CorruptCase{"", "unexpected end of the text at line 1, column 1"},
        CorruptCase{"{\"view\": {\"scale\": 2,}}", "expected a key string at line 1, column 22"},
        CorruptCase{"\xEF\xBB\xBF{}", "unexpected character at line 1, column 1"},
        CorruptCase{"{\"view\": {\"scale\": 2.0}}", "\"scale\" must be a whole number at line 1, column 20"},
        CorruptCase{"{\"view\": {\"scale\": 300}}", "\"scale\" is outside 0 to 255 at line 1, column 20"},
        CorruptCase{"{\"debug\": {\"kdp_port\": -1}}", "\"kdp_port\" is outside 0 to 65535 at line 1, column 24"},
        CorruptCase{"{\"emulation\": {\"max_speed\": 1e0}}",
                    "\"max_speed\" must be a whole number at line 1, column 29"},
        CorruptCase{"{\"window\": {\"x\": 10, \"y\": 20, \"width\": 800}}",
                    "window lacks \"height\" at line 1, column 12"},
        CorruptCase{"{\"window\": [1, 2, 3]}", "window lacks \"height\" at line 1, column 12"},
        CorruptCase{"{\"audio\": [1, 1, 1, 1, 1]}", "too many values for audio at line 1, column 11"},
        CorruptCase{"{\"paths\": null}", "paths must be an object or an array at line 1, column 11"},
        CorruptCase{"{\"view\": {\"fullscreen\": 1}}", "\"fullscreen\" must be true or false at line 1, column 25"},
        CorruptCase{"{\"roms_dir\": 5}", "\"roms_dir\" must be a string at line 1, column 14"},
        CorruptCase{"{\"input\": {\"cursor_mode\": null}}", "\"cursor_mode\" must be a string at line 1, column 27"},
        CorruptCase{"{\"x\": 1,\n \"x\": 2}", "key \"x\" repeated in the settings at line 2, column 7"},
        CorruptCase{"{\"audio\": {\"ay\": 1e99}}", "\"ay\" is out of range at line 1, column 18"},
        CorruptCase{"[null, 7]", "\"default_machine\" must be a string at line 1, column 8"},
        CorruptCase{"\"next\"", "the settings must be an object at line 1, column 1"}));

// config.json.bad, then config.json.bad.1 and on.
std::filesystem::path bad_copy_name(const std::filesystem::path& file, int n) {
    std::filesystem::path p = file;
    p += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    return p;
}

// Keeping the bad copy replaces nothing but a regular file of its name: a folder or a link there is left as it
// was, and the copy takes the next free name.
TEST_F(ConfigFile, BadCopyReplacesOnlyARegularFile) {
    namespace fs = std::filesystem;
    const auto bad = [this](int n) { return bad_copy_name(file(), n); };
    write(bad(0) / "keep.txt", "precious");
    write(file(), "{\"view\": 1");
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(read(bad(0) / "keep.txt"), "precious");
    EXPECT_EQ(read(bad(1)), "{\"view\": 1");
    EXPECT_EQ(read(file()), kDefaults);

    write(file(), "{\"view\": 2");
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(read(bad(1)), "{\"view\": 2") << "a regular file of the name is replaced";
    EXPECT_EQ(read(bad(0) / "keep.txt"), "precious");

    fs::remove(bad(1));
    write(root_ / "elsewhere.txt", "linked");
    fs::create_symlink(root_ / "elsewhere.txt", bad(1));
    write(file(), "{\"view\": 3");
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_TRUE(fs::is_symlink(bad(1)));
    EXPECT_EQ(read(root_ / "elsewhere.txt"), "linked");
    EXPECT_EQ(read(bad(2)), "{\"view\": 3");
    EXPECT_EQ(log_text().find("could not keep"), std::string::npos) << log_text();
}

TEST_F(ConfigFile, BadCopyThatCannotBeKeptIsLoggedAndTheDefaultsAreUsed) {
    namespace fs = std::filesystem;
    for (int n = 0; n < 100; ++n) fs::create_directories(bad_copy_name(file(), n) / "x");
    write(file(), "[1");
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_NE(log_text().find("warning|config: could not keep the old settings: " + file().string() +
                              ".bad and the 99 names after it are taken"),
              std::string::npos)
        << log_text();
    for (int n = 0; n < 100; ++n) EXPECT_TRUE(fs::is_directory(bad_copy_name(file(), n) / "x")) << n;
    EXPECT_EQ(read(file()), "[1");  // with nowhere to keep it, the old file is not written over
}

TEST_F(ConfigFile, FolderInPlaceOfTheFileIsUnreadable) {
    std::filesystem::create_directories(file() / "inside");
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: cannot read " + file().string() + " (Is a directory); using defaults\n");
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_TRUE(std::filesystem::is_directory(bad_copy() / "inside"));
}

TEST_F(ConfigFile, TextThatIsNotUtf8IsUnreadable) {
    const std::string text = "{\"default_machine\": \"\xFF\"}";
    write(file(), text);
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(),
              "warning|config: cannot read " + file().string() + " (the text is not valid UTF-8); using defaults\n");
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_EQ(read(bad_copy()), text);
}

TEST_F(ConfigFile, HugeFileIsUnreadableWithoutBeingRead) {
    write(file(), "{}");
    std::filesystem::resize_file(file(), (uint64_t{16} << 20) + 1);  // sparse: takes no disk space
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: cannot read " + file().string() +
                              " (16777217 bytes is over the 16777216-byte limit); using defaults\n");
    EXPECT_EQ(read(file()), kDefaults);
}

TEST_F(ConfigFile, FileWithoutReadPermissionIsUnreadable) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write(file(), "{}");
    chmod(file().c_str(), 0);
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: cannot read " + file().string() + " (Permission denied); using defaults\n");
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_TRUE(std::filesystem::exists(bad_copy()));
}

Config every_key_changed() {
    Config c;
    c.roms_dir = "/roms/zx";
    c.default_machine = " 48K ";
    c.paths = {"/sd/a.img", "/sd/b \"q\".img", true, true};
    c.audio = {0.75f, 0.1f, 2.0f, 0.0f};
    c.view = {4, false, false, true, 3};
    c.input = {"kempston", false, "md1", "io", false, "cursor"};
    c.controller.deadzone = 0.25f;
    c.controller.devices["Pad\t2"] = {"right", {{"fire", {"a", "b"}}, {"up", {}}}};
    c.controller.devices["Arcade"] = {"left", {}};
    c.emulation = {3, false, false};
    c.debug = {"both", 0};
    c.update = {false, "daily", "2026-07-28", "1.2.3"};
    c.window = Window{-10, 20, 800, 600};
    return c;
}

TEST_F(ConfigFile, EveryKeySurvivesSaveAndLoad) {
    const Config c = every_key_changed();
    ASSERT_TRUE(Config::save(c));
    EXPECT_EQ(Config::load(), c);
    EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigFile, MapsListsAndEscapesHaveTheirWrittenForm) {
    const auto text = config_to_json(every_key_changed());
    ASSERT_TRUE(text);
    const std::string expected_controller = R"(  "controller": {
    "deadzone": 0.25,
    "devices": {
      "Arcade": {
        "port": "left",
        "bindings": {}
      },
      "Pad\t2": {
        "port": "right",
        "bindings": {
          "fire": [
            "a",
            "b"
          ],
          "up": []
        }
      }
    }
  },
)";
    EXPECT_NE(text->find(expected_controller), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("sd1": "/sd/b \"q\".img",)"), std::string::npos);
    EXPECT_NE(text->find(R"("master": 0.75,)"), std::string::npos);
    EXPECT_NE(text->find(R"("ay": 2.0,)"), std::string::npos);
    EXPECT_NE(text->find(R"("beeper": 0.0)"), std::string::npos);
    EXPECT_NE(text->find(R"("dac": 0.1,)"), std::string::npos);
    EXPECT_TRUE(
        text->ends_with("  \"window\": {\n    \"x\": -10,\n    \"y\": 20,\n    \"width\": 800,\n"
                        "    \"height\": 600\n  }\n}"));
}

TEST_F(ConfigFile, ControlCharactersAreEscapedInLowerCaseHex) {
    Config c;
    c.update.skip_version = std::string("a\x01\x1f\b\f\n\r\\z");
    const auto text = config_to_json(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("skip_version": "a\u0001\u001f\b\f\n\r\\z")"), std::string::npos);
    const auto back = config_from_json(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->update.skip_version, c.update.skip_version);
}

struct ReadCase {
    const char* text;
    void (*change)(Config&);  // applied to the defaults to get the expected record
};

class AcceptedFile : public TempHome, public testing::WithParamInterface<ReadCase> {};

TEST_P(AcceptedFile, LoadsWithoutRewriting) {
    write(file(), GetParam().text);
    Config expected;
    GetParam().change(expected);
    EXPECT_EQ(Config::load(), expected);
    EXPECT_EQ(read(file()), GetParam().text) << "a file that parsed is not rewritten";
    EXPECT_EQ(log_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedFile,
    testing::Values(
        ReadCase{"{}", [](Config&) {}}, ReadCase{" \t\r\n{\"extra\": {\"deep\": [1, null]}} \n", [](Config&) {}},
        ReadCase{"{\"paths\": {\"roms_dir\": \"/x\"}}", [](Config&) {}},
        ReadCase{"{\"audio\": {\"master\": 1, \"dac\": -2.5e-1}}",
                 [](Config& c) {
                     c.audio.master = 1.0f;
                     c.audio.dac = -0.25f;
                 }},
        ReadCase{"{\"window\": [1, 2, 3, 4]}",
                 [](Config& c) {
                     c.window = Window{1, 2, 3, 4};
                 }},
        ReadCase{"{\"window\": null, \"emulation\": {\"max_speed\": 2}}", [](Config& c) { c.emulation.max_speed = 2; }},
        ReadCase{"{\"view\": [9, false]}",
                 [](Config& c) {
                     c.view.scale = 9;
                     c.view.maintain_aspect = false;
                 }},
        ReadCase{"{\"controller\": {\"devices\": {\"p\": {\"port\": \"a\"}, \"p\": {\"bindings\": {\"x\": [\"1\"], "
                 "\"x\": [\"2\"]}}}}}",
                 [](Config& c) {
                     c.controller.devices["p"] = {"none", {{"x", {"2"}}}};
                 }},
        ReadCase{"{\"window\": {\"height\": -4, \"width\": 3, \"y\": 2, \"x\": -2147483648}}", [](Config& c) {
                     c.window = Window{INT32_MIN, 2, 3, -4};
                 }}));

TEST_F(ConfigFile, RelativePathsAreResolvedOnLoadAndOnSave) {
    write(file(), "{\"roms_dir\": \"roms\", \"paths\": {\"sd0\": \"./a/../b.img\"}}");
    const Config loaded = Config::load();
    EXPECT_EQ(loaded.roms_dir, root_ / "roms");
    EXPECT_EQ(loaded.paths.sd0, std::filesystem::path(root_.string() + "/a/../b.img"));

    Config c;
    c.paths.sd1 = "card.img";
    ASSERT_TRUE(Config::save(c));
    EXPECT_EQ(c.paths.sd1, std::filesystem::path("card.img")) << "the given record is unchanged";
    EXPECT_NE(read(file()).find("\"sd1\": \"" + (root_ / "card.img").string() + "\","), std::string::npos);
}

TEST_F(ConfigFile, PathThatIsNotUtf8LeavesTheFileUntouched) {
    write(file(), "{}");
    Config c;
    c.roms_dir = "/roms/\xC3";
    const auto saved = Config::save(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read(file()), "{}");
}

TEST_F(ConfigFile, NonFiniteGainIsRefusedAndTheFileUntouched) {
    write(file(), "{}");
    Config c;
    c.audio.ay = std::numeric_limits<float>::infinity();
    const auto saved = Config::save(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "a gain or dead zone that is not a finite number cannot be written");
    EXPECT_EQ(read(file()), "{}");
}

TEST_F(ConfigFile, PipeInPlaceOfTheFileIsUnreadable) {
    std::filesystem::create_directories(file().parent_path());
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(Config::load(), Config::defaults());
    EXPECT_EQ(log_text(), "warning|config: cannot read " + file().string() + " (not a regular file); using defaults\n");
    EXPECT_EQ(read(file()), kDefaults);
    EXPECT_TRUE(std::filesystem::is_fifo(bad_copy()));
}

TEST_F(ConfigFile, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(Config::save(Config::defaults()));
    EXPECT_EQ(read(file()), kDefaults);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(std::filesystem::status(file().parent_path()).permissions() & std::filesystem::perms::owner_all,
              std::filesystem::perms::owner_all);
}

// What config.json is before the save: the link's text (empty: a FIFO in its place), and where the text lands.
struct SaveTargetCase {
    const char* what;
    const char* link;    // relative to the .korvale folder, or absolute
    const char* target;  // below HOME, "" for a device
    bool target_exists;
};

class SaveThrough : public TempHome, public testing::WithParamInterface<SaveTargetCase> {};

TEST_P(SaveThrough, WritesTheTargetAndKeepsTheLink) {
    const SaveTargetCase& c = GetParam();
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::create_directories(root_ / "dotfiles");
    if (c.target_exists) write(root_ / c.target, "{}");
    std::filesystem::create_symlink(c.link, file());
    Config changed;
    changed.default_machine = "48k";
    ASSERT_TRUE(Config::save(changed)) << c.what;
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(file()))) << c.what;
    EXPECT_EQ(std::filesystem::read_symlink(file()), std::filesystem::path(c.link)) << c.what;
    if (*c.target) {
        EXPECT_EQ(Config::load(), changed) << c.what;
        EXPECT_EQ(read(root_ / c.target), *config_to_json(changed)) << c.what;
    }
    EXPECT_EQ(log_text(), "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveThrough,
    testing::Values(SaveTargetCase{"link to a file elsewhere", "../dotfiles/config.json", "dotfiles/config.json", true},
                    SaveTargetCase{"dangling link", "../dotfiles/config.json", "dotfiles/config.json", false},
                    SaveTargetCase{"link to the null device", "/dev/null", "", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ConfigFile, FifoInPlaceOfTheFileIsWrittenInto) {
    std::filesystem::create_directories(file().parent_path());
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    FifoReader reader(file());
    const auto saved = Config::save(Config::defaults());
    EXPECT_EQ(reader.finish(), kDefaults);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(std::filesystem::is_fifo(file()));
}

TEST_F(ConfigFile, ConcurrentUpdatesKeepEveryChange) {
    ASSERT_TRUE(Config::save(Config::defaults()));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            for (int n = 0; n < 10; ++n) {
                (void)Config::modify(
                    [i](Config& c) { c.controller.devices["pad" + std::to_string(i)].bindings["a"].push_back("b"); });
            }
        });
    }
    for (auto& t : threads) t.join();
    const Config c = Config::load();
    ASSERT_EQ(c.controller.devices.size(), 4u);
    for (const auto& [name, device] : c.controller.devices) EXPECT_EQ(device.bindings.at("a").size(), 10u) << name;
}

struct PathCase {
    const char* given;
    const char* expected;  // "@" stands for the working folder
};

class Absolutize : public TempHome, public testing::WithParamInterface<PathCase> {};

TEST_P(Absolutize, JoinsTheWorkingFolderLexically) {
    std::string expected = GetParam().expected;
    if (expected.starts_with("@")) expected = root_.string() + expected.substr(1);
    EXPECT_EQ(absolutize_path(GetParam().given).native(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Absolutize,
                         testing::Values(PathCase{"roms", "@/roms"}, PathCase{"./roms/", "@/roms/"},
                                         PathCase{"../roms", "@/../roms"}, PathCase{"~/roms", "@/~/roms"},
                                         PathCase{"a//./b", "@/a/b"}, PathCase{"/abs/./x", "/abs/./x"},
                                         PathCase{"", ""}));

struct MachineCase {
    const char* text;
    std::optional<MachineModel> model;
};

class DefaultMachine : public testing::TestWithParam<MachineCase> {};

TEST_P(DefaultMachine, IsTrimmedAndCaseBlind) { EXPECT_EQ(parse_default_machine(GetParam().text), GetParam().model); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultMachine,
    testing::Values(MachineCase{"16", MachineModel::Zx16K}, MachineCase{" 48K\t", MachineModel::Zx48K},
                    MachineCase{"128k", MachineModel::Zx128K}, MachineCase{"+2A", MachineModel::Plus2A},
                    MachineCase{"Plus3", MachineModel::Plus3}, MachineCase{"\nNEXT ", MachineModel::Next},
                    MachineCase{"48 k", std::nullopt}, MachineCase{"2", std::nullopt}, MachineCase{"", std::nullopt}));

}  // namespace
