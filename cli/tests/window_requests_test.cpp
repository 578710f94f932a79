// The window's requests through the shared record, applied by the frame loop to real machines.
#include "cli/window_requests.h"

#include <gtest/gtest.h>

#include "cli/kdp_console.h"
#include "cli/tests/loop_rig.h"
#include "machines/savestate.h"

namespace {

namespace fs = std::filesystem;
using loop_rig::kRoms;

// One standard-speed block holding a code header.
std::string header_block() {
    std::string block = {0, 3};
    block += "name      ";
    block += std::string{1, 0, 0, static_cast<char>(0x80), 0, 0};
    uint8_t parity = 0;
    for (const char c : block) parity ^= static_cast<uint8_t>(c);
    block += static_cast<char>(parity);
    return block;
}

std::string tap_image() { return std::string{static_cast<char>(header_block().size()), 0} + header_block(); }

std::string tzx_image() {
    std::string tzx = "ZXTape!\x1A";
    tzx += std::string{1, 20, 0x10, static_cast<char>(0xE8), 0x03, static_cast<char>(header_block().size()), 0};
    return tzx + header_block();
}

// A double-sided disk: one track of nine 512-byte sectors on each side.
std::string dsk_image() {
    std::string image(256, '\0');
    const std::string_view magic = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n";
    std::copy(magic.begin(), magic.end(), image.begin());
    image[48] = 1;
    image[49] = 2;
    image[50] = 0x00, image[51] = 0x13;
    for (uint8_t side = 0; side < 2; ++side) {
        std::string block(0x1300, '\0');
        const std::string_view info = "Track-Info\r\n";
        std::copy(info.begin(), info.end(), block.begin());
        block[17] = static_cast<char>(side);
        block[20] = 2;
        block[21] = 9;
        for (uint8_t s = 0; s < 9; ++s) {
            block[24 + 8 * s + 1] = static_cast<char>(side);
            block[24 + 8 * s + 2] = static_cast<char>(s + 1);
            block[24 + 8 * s + 3] = 2;
        }
        image += block;
    }
    return image;
}

bool compressed(const std::vector<uint8_t>& file) {
    return file.size() > 7 && file.size() > 8u + file[6] && (file[8 + file[6]] & 1) != 0;
}

class WindowRequests : public loop_rig::LoopRig {
protected:
    bool start(MachineKind kind) {
        if (!LoopRig::start(kind)) return false;
        args.roms_dir = kRoms;
        args.machine = kind;
        loop->set_args(args);
        // Only the window's requests run: the machine stays where the test puts it.
        loop->debugger().paused = true;
        return true;
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        write(root_ / name, bytes);
        return root_ / name;
    }
    std::vector<uint8_t> bytes_of(const fs::path& p) {
        const std::string s = read(p);
        return {s.begin(), s.end()};
    }
    static std::string missing_roms() { return korvale_test::missing_material("ROMs in " + kRoms.string()); }
    bool has_log(const std::string& line) { return log_text().find(line) != std::string::npos; }

    Args args;
};

struct OpenCase {
    const char* name;
    OpenTarget target;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenByExtension : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenByExtension, PicksTheDevice) {
    EXPECT_EQ(open_target(GetParam().name), GetParam().target) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenByExtension,
    testing::Values(OpenCase{"game.TZX", OpenTarget::Tape}, OpenCase{"game.tap", OpenTarget::Tape},
                    OpenCase{"disk.Dsk", OpenTarget::Disk}, OpenCase{"disk.EDSK", OpenTarget::Disk},
                    OpenCase{"game.nex", OpenTarget::Snapshot}, OpenCase{"game", OpenTarget::Snapshot},
                    OpenCase{"/x/.tap", OpenTarget::Snapshot}, OpenCase{"..", OpenTarget::Snapshot},
                    OpenCase{"dir.tap/game", OpenTarget::Snapshot}, OpenCase{"a.dsk.z80", OpenTarget::Snapshot}));

// What each opened file did shows in the machine's tape and drive, or in the one error line of its device.
TEST_F(WindowRequests, OpenedFilesGoToTheirDeviceOnThePlus3) {
    if (!start(MachineKind::SpectrumPlus3)) GTEST_SKIP() << missing_roms();
    ASSERT_EQ(m().disk_drive_status().at(0).sides, 0);
    with([&](SharedState& s) { s.pending_open = file("DISK.Dsk", dsk_image()); });
    loop->iterate();
    EXPECT_EQ(m().disk_drive_status().at(0).sides, 2);
    EXPECT_FALSE(m().tape_status());
    with([&](SharedState& s) { s.pending_open = file("GAME.TZX", tzx_image()); });
    loop->iterate();
    ASSERT_TRUE(m().tape_status());
    EXPECT_FALSE(has_log("failed to load")) << log_text();
    with([&](SharedState& s) { s.pending_open = file("program", "not a snapshot"); });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to load " + (root_ / "program").string() + ": ")) << log_text();
}

TEST_F(WindowRequests, ADiskOnTheFortyEightAndANexGoNowhereElse) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    with([&](SharedState& s) { s.pending_open = file("d.DSK", dsk_image()); });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to insert disk " + (root_ / "d.DSK").string() + ": ")) << log_text();
    with([&](SharedState& s) { s.pending_open = file("t.Tap", tap_image()); });
    loop->iterate();
    EXPECT_TRUE(m().tape_status());
    with([&](SharedState& s) { s.pending_open = file("g.nex", "NEXT"); });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to load " + (root_ / "g.nex").string() + ": ")) << log_text();
}

TEST_F(WindowRequests, QuitDropsEverythingElse) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0x18, 0xFE});
    with([&](SharedState& s) {
        s.quit_requested = true;
        s.pending_open = file("t.tap", tap_image());
        s.reset_requested = true;
        s.pending_machine = MachineKind::SpectrumPlus3;
    });
    EXPECT_FALSE(loop->iterate());
    EXPECT_FALSE(m().tape_status());
    EXPECT_EQ(m().pc(), 0x8000);
    EXPECT_EQ(m().name(), "ZX Spectrum 48K");
    EXPECT_FALSE(with([](SharedState& s) { return s.pending_open || s.reset_requested || s.pending_machine; }));
}

TEST_F(WindowRequests, SwitchAndResetGiveAFreshMachineAndDebugger) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    kdp_execute("bp add pc 8000", m(), loop->debugger());
    kdp_execute("s", m(), loop->debugger());
    with([](SharedState& s) {
        s.pending_machine = MachineKind::SpectrumPlus3;
        s.reset_requested = true;
        s.paused = true;
    });
    loop->iterate();
    EXPECT_EQ(m().name(), "ZX Spectrum +3");
    EXPECT_TRUE(loop->debugger().breakpoint_listing().empty());
    EXPECT_TRUE(loop->debugger().step_history.empty());
    EXPECT_FALSE(loop->debugger().paused);
    EXPECT_FALSE(shared_paused());
    EXPECT_EQ(with([](SharedState& s) { return s.machine_kind; }), MachineKind::SpectrumPlus3);
}

TEST_F(WindowRequests, FailedSwitchKeepsTheRunningMachine) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    args.roms_dir = root_ / "no-roms";
    loop->set_args(args);
    with([](SharedState& s) { s.pending_machine = MachineKind::Spectrum128K; });
    loop->iterate();
    EXPECT_TRUE(has_log("error|cannot switch to Spectrum128K: ")) << log_text();
    EXPECT_EQ(m().name(), "ZX Spectrum 48K");
    EXPECT_EQ(with([](SharedState& s) { return s.machine_kind; }), MachineKind::Spectrum48K);
}

// The user's Read-Only toggle during the run governs the window's own attaches; a switch builds the cards as
// the run started them.
TEST_F(WindowRequests, SwitchToTheNextKeepsTheStartUpReadOnlyFlags) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    const fs::path roms = root_ / "roms";
    fs::create_directories(roms);
    write(roms / "tbblue_loader.rom", std::string(8192, '\0'));
    const fs::path card = file("card.img", std::string(1 << 20, '\0'));
    args.roms_dir = roms;
    args.sd0 = card;
    args.sd0_read_only = true;
    loop->set_args(args);
    with([](SharedState& s) {
        s.sd0_read_only = false;
        s.pending_machine = MachineKind::SpectrumNext;
    });
    loop->iterate();
    ASSERT_EQ(with([](SharedState& s) { return s.machine_kind; }), MachineKind::SpectrumNext) << log_text();
    const auto status = m().sd_status();
    ASSERT_TRUE(status[0]);
    EXPECT_TRUE(status[0]->read_only);
    EXPECT_EQ(with([](SharedState& s) { return s.input_mode; }), 3);
}

TEST_F(WindowRequests, SdAttachResetsTheNextAndAFailedOneKeepsThePath) {
    if (!start(MachineKind::SpectrumNext)) GTEST_SKIP() << missing_roms();
    const fs::path card = file("card.img", std::string(1 << 20, '\0'));
    const fs::path before = root_ / "before.img";
    with([&](SharedState& s) { s.sd0_path = before; });
    load_program(0x8000, {0x18, 0xFE});
    with([&](SharedState& s) { s.pending_sd_attach = std::pair{uint8_t{0}, root_ / "missing.img"}; });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to attach SD slot 0: ")) << log_text();
    EXPECT_EQ(with([](SharedState& s) { return s.sd0_path; }), before);
    EXPECT_EQ(m().pc(), 0x8000) << "a failed attach does not reset";

    with([&](SharedState& s) {
        s.sd1_read_only = true;
        s.pending_sd_attach = std::pair{uint8_t{1}, card};
    });
    loop->iterate();
    EXPECT_EQ(with([](SharedState& s) { return s.sd1_path; }), card);
    EXPECT_EQ(with([](SharedState& s) { return s.sd0_path; }), before);
    ASSERT_TRUE(m().sd_status()[1]);
    EXPECT_TRUE(m().sd_status()[1]->read_only);
    EXPECT_EQ(m().pc(), 0) << "attaching resets";

    load_program(0x8000, {0x18, 0xFE});
    with([&](SharedState& s) { s.pending_sd_eject = uint8_t{1}; });
    loop->iterate();
    EXPECT_FALSE(m().sd_status()[1]);
    EXPECT_FALSE(with([](SharedState& s) { return s.sd1_path; }));
    EXPECT_EQ(m().pc(), 0) << "ejecting resets";
}

TEST_F(WindowRequests, SdReformatResetsOnlyWhenItWorks) {
    if (!start(MachineKind::SpectrumNext)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0x18, 0xFE});
    with([](SharedState& s) { s.pending_sd_reformat = uint8_t{1}; });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to reformat SD slot 1: ")) << log_text();
    EXPECT_EQ(m().pc(), 0x8000);
    const fs::path card = root_ / "card.img";
    std::ofstream(card, std::ios::binary).close();
    fs::resize_file(card, 8 << 20);
    ASSERT_TRUE(m().attach_sd(1, card, false));
    with([](SharedState& s) { s.pending_sd_reformat = uint8_t{1}; });
    loop->iterate();
    EXPECT_EQ(log_text().find("failed to reformat SD slot 1: "), log_text().rfind("failed to reformat SD slot 1: "))
        << log_text();
    EXPECT_EQ(m().pc(), 0);
    std::string mbr(512, '\0');
    std::ifstream(card, std::ios::binary).read(mbr.data(), 512);
    EXPECT_EQ(mbr.substr(510, 2), "\x55\xAA") << "a fresh MBR";
}

class SavestateRoundTrip : public WindowRequests, public testing::WithParamInterface<MachineKind> {};

TEST_P(SavestateRoundTrip, SaveIsCompressedAndLoadBringsItBack) {
    if (!start(GetParam())) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0x3C, 0x18, 0xFD});
    m().write_memory(0x9000, std::vector<uint8_t>{0xA5});
    const fs::path state = file("state.kst", "an older file");
    with([&](SharedState& s) { s.pending_save_state = state; });
    loop->iterate();
    const std::vector<uint8_t> saved = bytes_of(state);
    EXPECT_TRUE(compressed(saved));
    EXPECT_EQ(saved, m().save_state(true));
    EXPECT_TRUE(has_log(fmt::format("info|saved state to {} ({} bytes)", state.string(), saved.size())));

    m().write_memory(0x9000, std::vector<uint8_t>{0x00});
    m().set_register(0, 0x1234);
    with([&](SharedState& s) { s.pending_load_state = state; });
    loop->iterate();
    EXPECT_EQ(m().pc(), 0x8000);
    EXPECT_EQ(m().read_memory(0x9000, 1)[0], 0xA5);
    EXPECT_TRUE(has_log("info|loaded state from " + state.string()));
    EXPECT_FALSE(with([](SharedState& s) { return s.pending_error; }));
}

INSTANTIATE_TEST_SUITE_P(Models, SavestateRoundTrip,
                         testing::Values(MachineKind::Spectrum48K, MachineKind::SpectrumPlus3,
                                         MachineKind::SpectrumNext));

TEST_F(WindowRequests, SavestateFailuresReachTheWindow) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    const fs::path nowhere = file("plain", "x") / "state.kst";
    with([&](SharedState& s) { s.pending_save_state = nowhere; });
    loop->iterate();
    auto dialog = with([](SharedState& s) { return std::exchange(s.pending_error, std::nullopt); });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Save State Failed");
    EXPECT_TRUE(dialog->message.starts_with("Could not write " + nowhere.string() + ":\n")) << dialog->message;
    EXPECT_TRUE(has_log("error|failed to save state to " + nowhere.string() + ": "));

    load_program(0x8000, {0x18, 0xFE});
    with([&](SharedState& s) { s.pending_load_state = file("junk.kst", "not a savestate"); });
    loop->iterate();
    dialog = with([](SharedState& s) { return s.pending_error; });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Load State Failed");
    EXPECT_TRUE(dialog->message.starts_with("Could not load " + (root_ / "junk.kst").string() + ":\n"));
    EXPECT_EQ(m().pc(), 0x8000) << "the running program stays";
}

TEST_F(WindowRequests, TapeActions) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    with([&](SharedState& s) {
        s.pending_tape = file("t.tap", tap_image());
        s.pending_tape_mode = true;
    });
    loop->iterate();
    ASSERT_TRUE(m().tape_status());
    EXPECT_EQ(m().tape_real_time(), true);
    with([&](SharedState& s) {
        s.pending_tape_mode = false;
        s.tape_rewind_requested = true;
    });
    loop->iterate();
    EXPECT_EQ(m().tape_real_time(), false);
    EXPECT_FALSE(with([](SharedState& s) { return s.pending_tape_mode || s.tape_rewind_requested; }));
    with([&](SharedState& s) { s.pending_tape = root_ / "missing.tap"; });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to load tape " + (root_ / "missing.tap").string() + ": ")) << log_text();
    EXPECT_TRUE(m().tape_status()) << "the inserted tape stays";
}

TEST_F(WindowRequests, DiskActionsOnThePlus3) {
    if (!start(MachineKind::SpectrumPlus3)) GTEST_SKIP() << missing_roms();
    with([&](SharedState& s) { s.pending_disk = file("d.dsk", dsk_image()); });
    loop->iterate();
    ASSERT_EQ(m().disk_drive_status().at(0).sides, 2);
    EXPECT_EQ(m().disk_drive_status().at(0).side, 'A');
    with([&](SharedState& s) {
        s.flip_disk_requested = true;
        s.pending_disk_save = root_ / "copy.dsk";
    });
    loop->iterate();
    EXPECT_EQ(m().disk_drive_status().at(0).side, 'B');
    EXPECT_TRUE(has_log("warning|save disk A → " + (root_ / "copy.dsk").string())) << log_text();
    EXPECT_FALSE(fs::exists(root_ / "copy.dsk"));
    with([&](SharedState& s) { s.eject_disk_requested = true; });
    loop->iterate();
    EXPECT_EQ(m().disk_drive_status().at(0).sides, 0);
    with([&](SharedState& s) { s.pending_disk = file("bad.dsk", "NOTADISK"); });
    loop->iterate();
    EXPECT_TRUE(has_log("error|failed to insert disk " + (root_ / "bad.dsk").string() + ": ")) << log_text();
}

TEST_F(WindowRequests, HotkeyZeroResets) {
    if (!start(MachineKind::Spectrum48K)) GTEST_SKIP() << missing_roms();
    load_program(0x8000, {0x18, 0xFE});
    with([](SharedState& s) { s.pending_hotkey = uint8_t{0}; });
    loop->iterate();
    EXPECT_EQ(m().pc(), 0);
    EXPECT_FALSE(with([](SharedState& s) { return s.pending_hotkey; }));
}

}  // namespace
