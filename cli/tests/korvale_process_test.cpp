// Runs the built korvale with a HOME of its own and checks what it prints and the files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/tests/png_chunks.h"
#include "cli/tests/spawned_korvale.h"
#include "common/test_material.h"
#include "common/tests/fifo_reader.h"
#include "next/next_machine.h"
#include "next/tests/nex_fixtures.h"
#include "spectrum/tests/snapshot_fixtures.h"

namespace fs = std::filesystem;

namespace {

// Each test starts the built program as a child process in a fresh temporary folder, waits for it
// to end, and compares its exit status, captured output and written files with fixed expectations.
// The fixture's run() is the path for this: it passes on the words of the command line and hands
// back an Outcome, while files are read from dir_ afterwards. Tests that need the real Sinclair
// ROM ask have_rom() first and skip without it. The others get by with a tiny made-up ROM, an
// empty Next boot ROM or a run that needs no machine. Several tests chain runs in one folder, so a
// later run can load what an earlier one saved.
const fs::path kRoms = fs::path(KORVALE_SHARED_DIR) / "roms";

// The status is -1 when the child could not be started, the exit code when it ended by itself, and
// 128 plus the signal number when a signal killed it: SIGSEGV, 11, gives 139.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class Korvale : public testing::Test {
protected:
    void SetUp() override {
        // This has to be a writable array, because mkdtemp replaces the six X in place with the
        // name it made.
        char pattern[] = "/tmp/korvale_run_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The program runs in dir_ with HOME=dir_; output goes to files so nothing can block on a full pipe.
    Outcome run(const std::vector<std::string>& words) {
        // Both names are fixed, so runs in one test share them; their text is copied into the
        // Outcome before run() returns and a later run cannot change an earlier result.
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        pid_t pid = 0;
        Outcome o;
        if (spawn_korvale(pid, dir_, words, {"HOME=" + dir_.string(), "KORVALE_LOG=info"})) {
            int status = 0;
            // Blocks until the child ends, with no deadline, so the words passed to run() must
            // describe a run that ends by itself. It also has to come before the files are read,
            // or the output could be incomplete.
            waitpid(pid, &status, 0);
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

    std::vector<std::string> with_roms(std::vector<std::string> words) {
        // The machine and ROM options go in front, and the words of the caller keep their order
        // behind them.
        words.insert(words.begin(), {"--machine", "48k", "--roms-dir", kRoms.string()});
        return words;
    }

    // A made-up 48K ROM (DI, then JR $ for ever) in dir_/roms, for runs that test the program, not the ROM.
    std::vector<std::string> with_made_up_rom(std::vector<std::string> words) {
        // A full 16K of zeros with the three program bytes at address 0. The displacement 0xFE is
        // -2, which takes JR back to its own first byte; DI before it keeps maskable interrupts
        // from leaving the loop.
        std::vector<char> rom(16384, 0);
        rom[0] = '\xF3';
        rom[1] = '\x18';
        rom[2] = '\xFE';
        fs::create_directories(dir_ / "roms");
        std::ofstream(dir_ / "roms" / "48.rom", std::ios::binary)
            .write(rom.data(), static_cast<std::streamsize>(rom.size()));
        // The folder name is relative and works because the child runs in dir_. One frame is
        // enough, since this ROM draws nothing.
        words.insert(words.begin(), {"--machine", "48k", "--roms-dir", "roms", "--screenshot-frames", "1"});
        return words;
    }

    // A picture that does not decode counts as a failure but does not end the test, because
    // googletest's fatal assertions need a function returning void. The caller then goes on with a
    // default Image, so it should check the size with an ASSERT before it indexes pixels.
    Image picture(const std::string& name) {
        auto image = decode_png(read_bytes(dir_ / name));
        EXPECT_TRUE(image) << name << " does not decode";
        return image ? *image : Image{};
    }

    fs::path dir_;
};

// Only answers the question; the skip stays in the test body, because GTEST_SKIP returns from the
// function it stands in and would not leave the test from a helper.
bool have_rom() { return fs::exists(kRoms / "48.rom"); }
const std::string kNoRom = "no 48.rom in " + kRoms.string() + "; the real-ROM runs are skipped";

// Dark pixels in the bottom text rows of the paper, where the copyright line stands.
size_t ink_in_bottom_lines(const Image& image) {
    size_t dark = 0;
    for (uint32_t y = 200; y < image.height; ++y)
        for (uint32_t x = 48; x < 304; ++x)
            if (image.rgb[(y * image.width + x) * 3] < 0x80) ++dark;
    return dark;
}

TEST_F(Korvale, PrintsItsVersion) {
    const Outcome o = run({"--version"});
    EXPECT_EQ(o.status, 0);
    // The whole line is compared, version, date, hash and newline included, so a new version needs
    // a new expectation here.
    EXPECT_EQ(o.out, "Korvale 0.9.5-beta5 (2026-07-28, 58d8a50)\n");
}

TEST_F(Korvale, RejectsABadCommandLineWithStatusTwo) {
    // Machine names are case-sensitive: the lower-case next is accepted in the tests further down.
    // Status 2 marks a bad command line, while runs that fail later end with 1.
    const Outcome o = run({"--machine", "NEXT"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("error: invalid value 'NEXT' for '--machine <MACHINE>'"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
}

TEST_F(Korvale, OptionsNotBuiltYetFailClearly) {
    // This command line names a machine but neither an output nor --headless.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--machine", "48k"}}) {
        const Outcome o = run(words);
        EXPECT_EQ(o.status, 1) << words.back();
        EXPECT_NE(o.err.find("not"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(dir_ / "s.png"));
    }
}

TEST_F(Korvale, SavestateNamesTheVersionItPrints) {
    const std::string printed = run({"--version"}).out;
    ASSERT_TRUE(printed.starts_with("Korvale ")) << printed;
    // Takes the word after the eight characters of "Korvale ". For "Korvale 0.9.5-beta5 (..." the
    // next space is at 19, so 19 - 8 = 11 characters are kept.
    const std::string version = printed.substr(8, printed.find(' ', 8) - 8);
    ASSERT_EQ(run(with_made_up_rom({"--savestate", "s.kvst", "--screenshot", "s.png"})).status, 0);
    const std::string state = slurp(dir_ / "s.kvst");
    // Byte 6 is read as a length below and the text starts at 7, so a shorter file has to end the
    // test here.
    ASSERT_GT(state.size(), 7u);
    EXPECT_EQ(state.substr(0, 4), "OLSV");
    // The byte at 6 gives the length of the version text that follows it. The cast keeps a length
    // above 127 from turning negative, and then into a huge count, where char is signed.
    EXPECT_EQ(state.substr(7, static_cast<uint8_t>(state[6])), version);
}

// The traces follow the Next's CPU; on the classic models they are accepted and do nothing.
TEST_F(Korvale, TracesRunAsNoOpsOnTheClassicModels) {
    const Outcome o = run(
        with_made_up_rom({"--pc-trace", "pc.txt", "--pc-trace-from", "0", "--esxdos-trace", "--screenshot", "s.png"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("pc-trace: pc.txt"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("esxdos-trace: on"), std::string::npos) << o.err;
    // The trace was asked for from frame 0 on, so a late start cannot be why the file is absent.
    EXPECT_FALSE(fs::exists(dir_ / "pc.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "s.png"));
}

// Where --savestate and --state-json point: files behind links, FIFOs, devices.
enum class OutputPlace { LinkToAFile, DanglingLink, Fifo, Device };
// Indexed by the enumerator's value, so the order must match OutputPlace. The names become part of
// the test names, where googletest takes only letters, digits and underscores.
constexpr const char* kOutputPlaceNames[] = {"LinkToAFile", "DanglingLink", "Fifo", "Device"};

// Korvale already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class KorvaleOutputs : public Korvale, public testing::WithParamInterface<OutputPlace> {};

TEST_P(KorvaleOutputs, AreWrittenWhereThePathLeads) {
    fs::create_directories(dir_ / "keep");
    std::vector<std::string> words = {"--screenshot", "s.png"};
    std::optional<FifoReader> state_reader, json_reader;
    switch (GetParam()) {
        case OutputPlace::LinkToAFile:
        case OutputPlace::DanglingLink:
            // With old content, appending would show up as "oldnull" in the JSON. Without it the
            // targets do not exist, and the program has to create them through the links; the
            // folder keep is there in both cases.
            if (GetParam() == OutputPlace::LinkToAFile) {
                std::ofstream(dir_ / "keep" / "s.kvst") << "old";
                std::ofstream(dir_ / "keep" / "j.json") << "old";
            }
            // A relative link target is resolved from the folder of the link, so this leads to
            // dir_/keep/s.kvst.
            fs::create_symlink("keep/s.kvst", dir_ / "s.kvst");
            fs::create_symlink("keep/j.json", dir_ / "j.json");
            words.insert(words.end(), {"--savestate", "s.kvst", "--state-json", "j.json"});
            break;
        case OutputPlace::Fifo:
            ASSERT_EQ(mkfifo((dir_ / "s.kvst").c_str(), 0600), 0);
            ASSERT_EQ(mkfifo((dir_ / "j.json").c_str(), 0600), 0);
            // Opening a FIFO for writing normally blocks until something has it open for reading,
            // and run() waits for the child. The readers therefore have to be in place before the
            // run, or both sides would wait for ever.
            state_reader.emplace(dir_ / "s.kvst");
            json_reader.emplace(dir_ / "j.json");
            words.insert(words.end(), {"--savestate", "s.kvst", "--state-json", "j.json"});
            break;
        case OutputPlace::Device:
            // The state is thrown away and the JSON lands in the captured standard output. The
            // exact comparison at the end then also shows that nothing else was printed there.
            words.insert(words.end(), {"--savestate", "/dev/null", "--state-json", "/dev/stdout"});
            break;
    }
    const Outcome o = run(with_made_up_rom(words));
    std::optional<std::string> state;  // none when it went where it cannot be read back
    std::string json;
    switch (GetParam()) {
        case OutputPlace::LinkToAFile:
        case OutputPlace::DanglingLink:
            // Writing a temporary file and renaming it over the path would replace the link with a
            // plain file; this check would catch that.
            EXPECT_EQ(fs::read_symlink(dir_ / "s.kvst"), "keep/s.kvst");
            EXPECT_EQ(fs::read_symlink(dir_ / "j.json"), "keep/j.json");
            state = slurp(dir_ / "keep" / "s.kvst");
            json = slurp(dir_ / "keep" / "j.json");
            break;
        case OutputPlace::Fifo:
            state = state_reader->finish();
            json = json_reader->finish();
            EXPECT_TRUE(fs::is_fifo(dir_ / "s.kvst"));
            EXPECT_TRUE(fs::is_fifo(dir_ / "j.json"));
            break;
        case OutputPlace::Device:
            json = o.out;
            EXPECT_TRUE(fs::is_character_file("/dev/null"));
            break;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    if (state) {
        EXPECT_TRUE(state->starts_with("OLSV")) << state->substr(0, 16);
    }
    // A 48K machine has the bare word null as its state JSON, with no newline; the Next writes an
    // object, as a later test reads.
    EXPECT_EQ(json, "null");
}

// The last argument names the instances, so a failure reads
// Places/KorvaleOutputs.AreWrittenWhereThePathLeads/Fifo instead of ending in a number.
INSTANTIATE_TEST_SUITE_P(Places, KorvaleOutputs,
                         testing::Values(OutputPlace::LinkToAFile, OutputPlace::DanglingLink, OutputPlace::Fifo,
                                         OutputPlace::Device),
                         [](const auto& info) { return std::string(kOutputPlaceNames[static_cast<int>(info.param)]); });

TEST_F(Korvale, ScreenshotShowsTheCopyrightScreen) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    const Outcome o = run(with_roms({"--screenshot", "s.png", "--screenshot-frames", "150"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("saved screenshot to s.png"), std::string::npos) << o.err;
    const Image image = picture("s.png");
    // The width is 48 + 256 + 48 and the height 56 + 192 + 48, border, paper, border. The pixel
    // loops in this file have these offsets written in, so a new picture size means changing them
    // too.
    EXPECT_EQ(image.width, 352u);
    EXPECT_EQ(image.height, 296u);
    EXPECT_GT(ink_in_bottom_lines(image), 300u) << "the copyright line is missing";
    // The rest of the paper is blank.
    for (uint32_t y = 60; y < 180; y += 7) EXPECT_GE(image.rgb[(y * image.width + 100) * 3], 0x80) << y;
}

TEST_F(Korvale, VideoHasOneFramePerRunFrameAtTwentyMilliseconds) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    const Outcome o = run(with_roms({"--video", "v.png", "--screenshot-frames", "150"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const ApngFile apng = read_apng(dir_ / "v.png");
    EXPECT_EQ(apng.width, 352u);
    EXPECT_EQ(apng.height, 296u);
    EXPECT_EQ(apng.declared_frames, 150u);
    ASSERT_EQ(apng.frames.size(), 150u);
    // The delay is a fraction of a second, so 1/50 and 20/1000 both come out as 20 ms. The
    // division drops remainders, so a delay slightly over 20 ms passes as well.
    for (const ApngFrame& f : apng.frames) EXPECT_EQ(uint32_t{f.delay_num} * 1000 / f.delay_den, 20u);
    ASSERT_TRUE(apng.frames.back().pixels);
    EXPECT_GT(ink_in_bottom_lines(*apng.frames.back().pixels), 300u);
}

TEST_F(Korvale, SavestateRestoresTheSameScreen) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    ASSERT_EQ(run(with_roms({"--screenshot", "s.png", "--screenshot-frames", "150", "--savestate", "s.kvst",
                             "--state-json", "j.json"}))
                  .status,
              0);
    EXPECT_EQ(slurp(dir_ / "j.json"), "null");
    const Outcome o = run(with_roms({"--loadstate", "s.kvst", "--screenshot", "t.png", "--screenshot-frames", "1"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("loaded savestate s.kvst (frame counter resumes at 150)"), std::string::npos) << o.err;
    EXPECT_EQ(picture("t.png").rgb, picture("s.png").rgb);
}

TEST_F(Korvale, BrokenSavestateFailsTheRun) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    std::ofstream(dir_ / "bad.kvst") << "not a savestate";
    const Outcome o = run(with_roms({"--loadstate", "bad.kvst", "--screenshot", "t.png"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("headless capture failed: "), std::string::npos) << o.err;
    // A failed load must end the run before any picture is taken.
    EXPECT_FALSE(fs::exists(dir_ / "t.png"));
}

TEST_F(Korvale, OutputsBeforeAFailedOneAreStillWritten) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    // The folder "no" does not exist, so the video cannot be created. The savestate comes before
    // it and stays on disk, while the screenshot comes after it and is not written. The words have
    // the same order, so this test does not show whether the command line decides it.
    const Outcome o = run(with_roms(
        {"--screenshot-frames", "10", "--savestate", "s.kvst", "--video", "no/v.png", "--screenshot", "s.png"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("headless capture failed: creating video file no/v.png"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(dir_ / "s.kvst"));
    EXPECT_FALSE(fs::exists(dir_ / "s.png"));
}

TEST_F(Korvale, HeadlessNextLooksForAnSdImageInTheRomFolder) {
    fs::create_directories(dir_ / "roms");
    const Outcome none = run({"--machine", "next", "--headless", "--roms-dir", "roms"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("headless Next needs an SD image"), std::string::npos) << none.err;

    // The image created second, a.mmc, is the one that must be picked, so creation order does not
    // decide, and .mmc counts as an image as well as .img.
    std::ofstream(dir_ / "roms" / "b.img") << "x";
    std::ofstream(dir_ / "roms" / "a.mmc") << "x";
    const Outcome found = run({"--machine", "next", "--headless", "--roms-dir", "roms"});
    // The log shows the full path although --roms-dir was relative. The status of this run is left
    // unchecked, since only the choice of image matters.
    EXPECT_NE(found.err.find("headless: using SD image " + (dir_ / "roms" / "a.mmc").string()), std::string::npos)
        << found.err;
}

// Dark pixels anywhere on the paper.
size_t ink_on_paper(const Image& image) {
    // Counts a pixel only when red and blue are both dark, so blue (0, 0, 255) is left out, though
    // ink_in_bottom_lines would count it. The ranges cover just the 256x192 paper, and the height
    // test guards against a shorter picture.
    size_t dark = 0;
    for (uint32_t y = 56; y < 248 && y < image.height; ++y)
        for (uint32_t x = 48; x < 304; ++x)
            if (image.rgb[(y * image.width + x) * 3] < 0x80 && image.rgb[(y * image.width + x) * 3 + 2] < 0x80) ++dark;
    return dark;
}

TEST_F(Korvale, PagedModelsBootToTheirMenus) {
    struct Model {
        const char* name;
        const char* rom;
    };
    for (const Model& model :
         {Model{"128k", "128-1.rom"}, Model{"plus2a", "plus3-3.rom"}, Model{"plus3", "plus3-3.rom"}}) {
        // A missing ROM skips only its own model; GTEST_SKIP would leave the test and drop the
        // models after it. One file stands for the whole ROM set of a model.
        if (!fs::exists(kRoms / model.rom)) {
            std::cout << korvale_test::missing_material("no " + (kRoms / model.rom).string() + "; the " + model.name +
                                                        " run is skipped")
                      << "\n";
            continue;
        }
        const Outcome o = run({"--machine", model.name, "--roms-dir", kRoms.string(), "--screenshot", "m.png",
                               "--screenshot-frames", "150"});
        ASSERT_EQ(o.status, 0) << model.name << ": " << o.err;
        const Image image = picture("m.png");
        EXPECT_EQ(image.width, 352u) << model.name;
        EXPECT_GT(ink_on_paper(image), 500u) << model.name << ": no menu on the screen";
    }
}

TEST_F(Korvale, KeyScriptPressesKeys) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    // Any key on the copyright screen clears it for the BASIC editor.
    ASSERT_EQ(run(with_roms({"--screenshot", "k.png", "--screenshot-frames", "150", "--keys", "100:enter"})).status, 0);
    EXPECT_LT(ink_in_bottom_lines(picture("k.png")), 100u);
}

// A program at 0x8000 that paints every attribute red paper and spins; the SNA's stack holds its address.
std::vector<uint8_t> red_screen_sna() {
    // Holds 0x4000 to 0xFFFF, so an index is the address minus 0x4000.
    std::vector<uint8_t> ram(3 * 16384, 0);
    const std::vector<uint8_t> program = {
        0x21, 0x00, 0x58,  // LD HL,0x5800
        0x11, 0x01, 0x58,  // LD DE,0x5801
        0x01, 0xFF, 0x02,  // LD BC,767
        0x36, 0x10,        // LD (HL),0x10 (red paper)
        0xED, 0xB0,        // LDIR
        0x18, 0xFE,        // JR $
    };
    // Address 0x8000 is index 0x4000. The program stores one attribute at 0x5800 and LDIR copies
    // it 767 times to the next byte, which fills all 32 x 24 = 768.
    std::copy(program.begin(), program.end(), ram.begin() + 0x4000);
    // A 48K SNA has no field for PC; the loader pops it from the stack. The word at 0xFEFE is
    // stored low byte first, 00 then 80, so execution starts at 0x8000 with SP at 0xFF00.
    ram[0xFEFE - 0x4000] = 0x00;
    ram[0xFEFF - 0x4000] = 0x80;
    return snapshot_fixtures::sna_48k(0xFEFE, ram);
}

// The stream is a temporary that closes at the end of the statement, so the file is complete
// before a child is started to read it.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Korvale, SnapshotRunsAfterTheBoot) {
    if (!have_rom()) GTEST_SKIP() << korvale_test::missing_material(kNoRom);
    write_bytes(dir_ / "x.sna", red_screen_sna());
    const Outcome o = run(with_roms({"--snapshot", "x.sna", "--screenshot", "r.png", "--screenshot-frames", "2"}));
    ASSERT_EQ(o.status, 0) << o.err;
    const Image image = picture("r.png");
    ASSERT_EQ(image.width, 352u);
    const uint8_t* centre = &image.rgb[(148 * image.width + 176) * 3];
    EXPECT_GT(centre[0], 0x80);
    EXPECT_LT(centre[1], 0x40);
    EXPECT_LT(centre[2], 0x40);
}

TEST_F(Korvale, DumpsASnapshotWithoutRunningAMachine) {
    write_bytes(dir_ / "x.sna", red_screen_sna());
    const Outcome o = run({"--dump-snapshot", "x.sna", "--screenshot", "never.png"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The dump shows the state after PC is popped: sp is FF00, two above the FEFE given to the
    // fixture, and pc is the 8000 that lay there.
    EXPECT_EQ(o.out,
              "x.sna: format: 48K SNA/Z80\n"
              "pc=8000 sp=FF00 af=0000 bc=0000 de=0000 hl=0000 ix=0000 iy=0000\n"
              "af'=0000 bc'=0000 de'=0000 hl'=0000 i=00 r=00 im=0 iff1=0 iff2=0 border=0\n"
              "ram: 48K image $4000-$FFFF (banks 5,2,0)\n");
    EXPECT_FALSE(fs::exists(dir_ / "never.png"));
}

TEST_F(Korvale, DumpOfAnUnreadableSnapshotFails) {
    // Three bytes do not even fill the 27-byte header of an SNA.
    write_bytes(dir_ / "short.sna", {1, 2, 3});
    const Outcome o = run({"--dump-snapshot", "short.sna"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("dump-snapshot short.sna: "), std::string::npos) << o.err;
}

// A Next ROM folder: an empty boot ROM, so the Next starts in configuration mode without firmware, and a blank
// SD image beside it.
void make_next_roms(const fs::path& roms) {
    fs::create_directories(roms);
    // Opening the stream is enough to create the file, with 0 bytes. It has to exist, because a
    // Next without its boot ROM stops with status 1.
    std::ofstream(roms / "tbblue_loader.rom", std::ios::binary);
    std::ofstream(roms / "blank.img", std::ios::binary) << std::string(65536, '\0');
}

TEST_F(Korvale, NextCaptureWritesItsWidePicture) {
    make_next_roms(dir_ / "roms");
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("loaded tbblue_loader.rom (0 bytes)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("saved screenshot to a.png"), std::string::npos) << o.err;
    const Image image = picture("a.png");
    // Twice 320 across and 256 lines down: pixels are doubled only horizontally, which the Layer 2
    // test below has to allow for.
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 256u);
}

TEST_F(Korvale, NextWithoutItsBootRomStopsWithStatusOne) {
    fs::create_directories(dir_ / "roms");
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png"});
    EXPECT_EQ(o.status, 1);
    // The search text spans the whole message with its line breaks and the system's own wording
    // for a missing file, so any change of wording shows here.
    EXPECT_NE(o.err.find("headless capture failed: could not load the ZX Spectrum Next boot ROM from\n" +
                         (dir_ / "roms" / "tbblue_loader.rom").string() +
                         "\n(No such file or directory)\n\nThe KS3 Next needs the v3.02.04 boot ROM "
                         "(tbblue_loader.rom, MAME boot-30204.bin)."),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.png"));
}

// Without firmware the Next runs the zeroed ROM bank as NOPs from 0x0000: the trace of frame 0 shows them.
TEST_F(Korvale, NextPcTraceFollowsItsCpu) {
    make_next_roms(dir_ / "roms");
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--screenshot", "a.png", "--screenshot-frames",
                           "2", "--pc-trace", "pc.txt", "--pc-trace-from", "0", "--pc-trace-to", "0"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("pc-trace: pc.txt"), std::string::npos) << o.err;
    // The first column rises by one from line to line because NOP is one byte long. Only the first
    // three lines are compared, and the failure message is cut to 64 characters to keep a long
    // trace out of the log.
    EXPECT_TRUE(slurp(dir_ / "pc.txt").starts_with("0000 FFFF 00\n0001 FFFF 00\n0002 FFFF 00\n"))
        << slurp(dir_ / "pc.txt").substr(0, 64);
}

// After the boot, the program at 0x8000 stores into its entry bank, sets a NextReg and spins; the savestate
// shows all three.
TEST_F(Korvale, NexProgramStartsAfterTheNextBoot) {
    make_next_roms(dir_ / "roms");
    const nex_fixtures::NexFile nex{.sp = 0xBFF0, .pc = 0x8000, .entry_bank = 3, .banks = {5, 2, 3}};
    std::vector<uint8_t> file = nex.bytes();
    const std::vector<uint8_t> program = {
        0x3E, 0x5A,              // LD A,0x5A
        0x32, 0x00, 0xC0,        // LD (0xC000),A
        0xED, 0x91, 0x7F, 0x77,  // NEXTREG 0x7F,0x77
        0x18, 0xFE,              // JR $
    };
    // Bank 2 is what the CPU sees at 0x8000, the entry point, so the program goes to the start of
    // that bank in the file.
    std::copy(program.begin(), program.end(), file.begin() + static_cast<std::ptrdiff_t>(nex.bank_offset(2)));
    write_bytes(dir_ / "p.nex", file);
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--nex", "p.nex", "--screenshot", "s.png",
                           "--screenshot-frames", "3", "--savestate", "s.kvst"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The banks are listed in rising order, not in the order 5, 2, 3 given to the fixture.
    EXPECT_NE(o.err.find(".nex loaded: PC=8000 SP=BFF0 entry_bank=3 border=0 screen=00 banks=[2, 3, 5]"),
              std::string::npos)
        << o.err;

    // The savestate is loaded into a machine inside the test process, so registers and memory can
    // be read directly rather than from printed text.
    auto m = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(m->load_state(read_bytes(dir_ / "s.kvst")));
    // The instructions before JR take 2 + 3 + 4 = 9 bytes, so the loop stands at 0x8009.
    EXPECT_EQ(m->pc(), 0x8009);
    EXPECT_EQ(m->registers().bc, 0x00FF);
    // The first byte is the one the program stored. The second still has the fixture's fill for
    // bank 3, which shows that the entry bank is mapped at 0xC000 and that the store changed one
    // byte.
    EXPECT_EQ(m->read_memory(0xC000, 2), (std::vector<uint8_t>{0x5A, snapshot_fixtures::pattern(1, 3)}));
    EXPECT_EQ(m->bus().next_regs.regs[0x7F], 0x77);
}

// A NEX whose program gives Layer 2's palette entry 0x1C its colour (the firmware would set the palette) and turns
// Layer 2 on over a top third of that index: the screenshot shows it, a savestate of the run restores the same
// picture, and the state JSON holds the machine.
TEST_F(Korvale, NexLayer2PictureShowsAndSurvivesASavestate) {
    make_next_roms(dir_ / "roms");
    // The loader puts Layer 2 in banks 9 to 11.
    const nex_fixtures::NexFile nex{.sp = 0xBFF0, .pc = 0x8000, .entry_bank = 0, .banks = {5, 2, 9}};
    std::vector<uint8_t> file = nex.bytes();
    const std::vector<uint8_t> program = {
        0xED, 0x91, 0x43, 0x10,  // NEXTREG 0x43,0x10: write Layer 2's first palette
        0xED, 0x91, 0x40, 0x1C,  // NEXTREG 0x40,0x1C: entry 0x1C
        0xED, 0x91, 0x41, 0x1C,  // NEXTREG 0x41,0x1C: RRRGGGBB green
        0x01, 0x3B, 0x12,        // LD BC,0x123B
        0x3E, 0x02,              // LD A,2: Layer 2 visible
        0xED, 0x79,              // OUT (C),A
        0x18, 0xFE,              // JR $
    };
    std::copy(program.begin(), program.end(), file.begin() + static_cast<std::ptrdiff_t>(nex.bank_offset(2)));
    // A bank of 0x4000 bytes holds 64 lines of 256 pixels, a third of the 192 lines. The index
    // 0x1C is 000 111 00 in RRRGGGBB: full green, no red, no blue.
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(nex.bank_offset(9)), 0x4000, 0x1C);  // RRRGGGBB green
    write_bytes(dir_ / "p.nex", file);
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--nex", "p.nex", "--screenshot", "s.png",
                           "--screenshot-frames", "3", "--savestate", "s.kvst", "--state-json", "j.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Image shot = picture("s.png");
    ASSERT_EQ(shot.width, 640u);
    const auto pixel = [&](const Image& image, uint32_t x, uint32_t y) {
        const size_t at = (size_t{y} * image.width + x) * 3;
        return std::vector<uint8_t>(image.rgb.begin() + static_cast<std::ptrdiff_t>(at),
                                    image.rgb.begin() + static_cast<std::ptrdiff_t>(at + 3));
    };
    EXPECT_EQ(pixel(shot, 64 + 2 * 100, 32 + 10), (std::vector<uint8_t>{0, 255, 0}));   // Layer 2 line 10
    EXPECT_NE(pixel(shot, 64 + 2 * 100, 32 + 100), (std::vector<uint8_t>{0, 255, 0}));  // past bank 9
    const nlohmann::json state = nlohmann::json::parse(slurp(dir_ / "j.json"));
    EXPECT_EQ(state["bus"]["layer2"]["enabled"], true);
    // The loop comes after 4 + 4 + 4 + 3 + 2 + 2 = 19 bytes, and 0x8000 + 19 is 0x8013.
    EXPECT_EQ(state["cpu"]["inner"]["pc"], 0x8013);

    // No --nex here, so the pixels, the palette entry and the Layer 2 switch all have to come out
    // of the savestate. The program only spins by then, so one more frame leaves the picture
    // unchanged.
    const Outcome again = run({"--machine", "next", "--roms-dir", "roms", "--loadstate", "s.kvst", "--screenshot",
                               "t.png", "--screenshot-frames", "1"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(picture("t.png").rgb, shot.rgb);
}

// The SD options attach their images to the Next's slots: read-write, and copy-on-write with --sd-ro.
TEST_F(Korvale, NextAttachesTheSdImagesOfItsOptions) {
    make_next_roms(dir_ / "roms");
    std::ofstream(dir_ / "d0.img", std::ios::binary) << std::string(1 << 20, '\0');
    std::ofstream(dir_ / "d1.img", std::ios::binary) << std::string(1 << 20, '\0');
    const Outcome o = run({"--machine", "next", "--roms-dir", "roms", "--sd", "d0.img", "--sd1", "d1.img",
                           "--screenshot", "a.png", "--screenshot-frames", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The path is logged in full although the option gave a bare name.
    EXPECT_NE(o.err.find("attached SD slot 0 (read-write): " + (dir_ / "d0.img").string()), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("attached SD slot 1 (read-write): " + (dir_ / "d1.img").string()), std::string::npos) << o.err;
    const Outcome ro = run({"--machine", "next", "--roms-dir", "roms", "--sd", "d0.img", "--sd-ro", "--screenshot",
                            "b.png", "--screenshot-frames", "2"});
    ASSERT_EQ(ro.status, 0) << ro.err;
    // The text stops before the closing bracket, so the rest of the remark in the log is not
    // checked.
    EXPECT_NE(ro.err.find("attached SD slot 0 (read-only"), std::string::npos) << ro.err;
    // An image named on the command line that does not exist fails the run before any picture is
    // written.
    const Outcome missing = run({"--machine", "next", "--roms-dir", "roms", "--sd", "none.img", "--screenshot", "c.png",
                                 "--screenshot-frames", "2"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(dir_ / "c.png"));
}

}  // namespace
