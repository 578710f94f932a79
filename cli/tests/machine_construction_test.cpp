#include "cli/machine_construction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "next/next_machine.h"
#include "ui/tests/config_fixture.h"

namespace {

class BuildMachine : public TempHome {
protected:
    std::vector<std::string> logged_targets() const override {
        return {"korvale", "machines::spectrum_next::lifecycle"};
    }

    Result<BuiltMachine> build(MachineKind kind, std::optional<std::filesystem::path> tape = std::nullopt,
                               std::optional<std::filesystem::path> sd0 = std::nullopt) {
        return build_machine(kind, tape, false, std::nullopt, root_, sd0, std::nullopt, false, false);
    }
};

TEST_F(BuildMachine, AnySixteenKiBRomBuildsBothSmallModels) {
    write(root_ / "48.rom", std::string(16384, '\x5A'));
    for (MachineKind kind : {MachineKind::Spectrum16K, MachineKind::Spectrum48K}) {
        auto built = build(kind);
        ASSERT_TRUE(built) << built.error().message();
        EXPECT_EQ(built->machine->frame_size(), (std::pair<unsigned, unsigned>{352, 296}));
        EXPECT_FALSE(built->audio);
    }
}

TEST_F(BuildMachine, RomOfTheWrongSizeIsRefused) {
    for (size_t size : {16383u, 16385u}) {
        write(root_ / "48.rom", std::string(size, '\0'));
        auto built = build(MachineKind::Spectrum48K);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), "ROM must be exactly 16384 bytes, got " + std::to_string(size));
    }
}

TEST_F(BuildMachine, MissingRomNamesTheFile) {
    auto built = build(MachineKind::Spectrum48K);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message().find("failed to read ROM: " + (root_ / "48.rom").string()), std::string::npos)
        << built.error().message();
}

TEST_F(BuildMachine, SdImageOnAClassicModelIsIgnoredWithOneWarning) {
    write(root_ / "48.rom", std::string(16384, '\0'));
    auto built = build(MachineKind::Spectrum48K, std::nullopt, root_ / "card.img");
    ASSERT_TRUE(built);
    const std::string warning = "warning|--sd/--sd0/--sd1 ignored: SD card slots exist only on the Next (--machine next)";
    const std::string log = log_text();
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning));
}

TEST_F(BuildMachine, TapeThatFailsIsLoggedAndTheMachineRuns) {
    write(root_ / "48.rom", std::string(16384, '\0'));
    write(root_ / "broken.tap", "\x05");
    auto built = build(MachineKind::Spectrum48K, root_ / "broken.tap");
    ASSERT_TRUE(built) << built.error().message();
    built->machine->run_frame();
    EXPECT_NE(log_text().find("error|failed to load tape " + (root_ / "broken.tap").string() + ": "),
              std::string::npos)
        << log_text();
}

TEST_F(BuildMachine, GoodTapeIsInserted) {
    write(root_ / "48.rom", std::string(16384, '\0'));
    // One header block: length 19, flag 0, type 3 (code), name, length, start, parity.
    std::string tap = {19, 0, 0, 3};
    tap += "name      ";
    tap += std::string{1, 0, 0, static_cast<char>(0x80), 0, 0};
    uint8_t parity = 0;
    for (size_t i = 2; i < tap.size(); ++i) parity ^= static_cast<uint8_t>(tap[i]);
    tap += static_cast<char>(parity);
    write(root_ / "good.tap", tap);
    auto built = build(MachineKind::Spectrum48K, root_ / "good.tap");
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->machine->tape_status().has_value());
    EXPECT_EQ(log_text().find("failed to load tape"), std::string::npos) << log_text();
}

struct BootRomCase {
    size_t size;
    size_t used;  // bytes of the file in the 8 KiB boot ROM area
};

class BuildNext : public BuildMachine, public testing::WithParamInterface<BootRomCase> {};

TEST_P(BuildNext, TakesTheBootRomsFirstEightKiB) {
    std::string rom(GetParam().size, '\0');
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>(i * 7 + 1);
    write(root_ / "tbblue_loader.rom", rom);
    auto built = build(MachineKind::SpectrumNext);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->machine->frame_size(), (std::pair<unsigned, unsigned>{640, 256}));
    EXPECT_EQ(built->machine->name(), "ZX Spectrum Next");
    auto* next = dynamic_cast<SpectrumNextMachine*>(built->machine.get());
    ASSERT_NE(next, nullptr);
    std::vector<uint8_t> expected(8192, 0xFF);
    std::copy_n(rom.begin(), GetParam().used, expected.begin());
    EXPECT_EQ(next->bus().bootloader_rom, expected);
    EXPECT_NE(log_text().find("info|loaded tbblue_loader.rom (" + std::to_string(GetParam().used) + " bytes)"),
              std::string::npos)
        << log_text();
}

INSTANTIATE_TEST_SUITE_P(Sizes, BuildNext,
                         testing::Values(BootRomCase{0, 0}, BootRomCase{100, 100}, BootRomCase{8192, 8192},
                                         BootRomCase{16384, 8192}));

// A machine switch builds the new Next while the old one still holds its cards: the old card on the same image
// is ejected first, so the new one gets the image writable instead of a copy-on-write card.
TEST_F(BuildMachine, MachineSwitchHandsTheSameImagesOver) {
    write(root_ / "tbblue_loader.rom", "");
    write(root_ / "a.img", std::string(64 * 512, '\0'));
    write(root_ / "b.img", std::string(64 * 512, '\0'));
    auto old = build_machine(MachineKind::SpectrumNext, std::nullopt, false, std::nullopt, root_, root_ / "a.img",
                             root_ / "b.img", false, false);
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_TRUE(old->machine->sd_status()[0] && old->machine->sd_status()[1]);
    // Slot 1's image goes into slot 0 of the new machine, by another spelling of its path.
    std::filesystem::create_directories(root_ / "sub");
    auto switched = build_machine(MachineKind::SpectrumNext, std::nullopt, false, std::nullopt, root_,
                                  root_ / "sub" / ".." / "b.img", std::nullopt, false, false, old->machine.get());
    ASSERT_TRUE(switched) << switched.error().message();
    const auto status = switched->machine->sd_status();
    ASSERT_TRUE(status[0]);
    EXPECT_FALSE(status[0]->read_only) << "the image came over writable";
    EXPECT_FALSE(status[1]);
    EXPECT_TRUE(old->machine->sd_status()[0]) << "a card on another image stays";
    EXPECT_FALSE(old->machine->sd_status()[1]) << "the card on the image the new machine opened was ejected";
}

TEST_F(BuildMachine, NextWithoutItsBootRomNamesTheFile) {
    auto built = build(MachineKind::SpectrumNext);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "could not load the ZX Spectrum Next boot ROM from\n" + (root_ / "tbblue_loader.rom").string() +
                  "\n(No such file or directory)\n\nThe KS3 Next needs the v3.02.04 boot ROM (tbblue_loader.rom, MAME "
                  "boot-30204.bin).");
    EXPECT_EQ(log_text().find("loaded tbblue_loader.rom"), std::string::npos);
}

struct RomFilesCase {
    MachineKind kind;
    std::vector<std::string> present;
    std::vector<std::string> missing;
};

class MachineRomFiles : public TempHome, public testing::WithParamInterface<RomFilesCase> {};

TEST_P(MachineRomFiles, ListsTheMissingOnesInOrder) {
    for (const std::string& name : GetParam().present) write(root_ / name, "x");
    EXPECT_EQ(machine_rom_files(GetParam().kind, root_), GetParam().missing);
}

INSTANTIATE_TEST_SUITE_P(
    Models, MachineRomFiles,
    testing::Values(RomFilesCase{MachineKind::SpectrumPlus2A,
                                 {"plus3-0.rom", "plus3-3.rom"},
                                 {"plus3-1.rom", "plus3-2.rom"}},
                    RomFilesCase{MachineKind::SpectrumPlus3,
                                 {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"},
                                 {}},
                    RomFilesCase{MachineKind::Spectrum16K, {}, {"48.rom"}},
                    RomFilesCase{MachineKind::Spectrum128K, {"128-1.rom"}, {"128-0.rom"}},
                    RomFilesCase{MachineKind::SpectrumNext, {"tbblue_loader.rom"}, {}}));

}  // namespace
