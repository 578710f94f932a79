// Building the classic models from a ROM folder, and the settings applied after building.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/machine_builder.h"
#include "spectrum/tests/temp_folder.h"

namespace {

const std::filesystem::path kRoms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";

TEST(BuildMachine, ClassicModelsStartInTheirConstructionState) {
    if (!std::filesystem::exists(kRoms / "48.rom"))
        GTEST_SKIP() << korvale_test::missing_material("missing ROM " + (kRoms / "48.rom").string());
    for (auto [kind, name] : {std::pair{MachineKind::Spectrum16K, "ZX Spectrum 16K"},
                              std::pair{MachineKind::Spectrum48K, "ZX Spectrum 48K"}}) {
        auto built = create_machine(kind, kRoms);
        ASSERT_TRUE(built) << built.error().message();
        Machine& m = **built;
        EXPECT_EQ(m.name(), name);
        EXPECT_EQ(m.pc(), 0);
        EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
        EXPECT_EQ(m.add_breakpoint(kBreakPc, 0), 1);
        EXPECT_EQ(m.read_memory(0, 1)[0], 0xF3);  // the ROM's DI
    }
}

class BuildMachineFiles : public TempFolder {};

TEST_F(BuildMachineFiles, MissingOrBadRomIsAnErrorNamingTheFile) {
    const auto& dir = dir_;
    auto missing = create_machine(MachineKind::Spectrum48K, dir / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("failed to read ROM"), std::string::npos);
    EXPECT_NE(missing.error().message().find("48.rom"), std::string::npos);
    std::ofstream(dir / "48.rom") << "short";
    auto bad = create_machine(MachineKind::Spectrum16K, dir);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "ROM must be exactly 16384 bytes, got 5");
}

TEST(BuildMachine, PagedModelsStartInTheirConstructionState) {
    for (auto [kind, name, rom] : {std::tuple{MachineKind::Spectrum128K, "ZX Spectrum 128K", "128-0.rom"},
                                   std::tuple{MachineKind::SpectrumPlus2A, "ZX Spectrum +2A", "plus3-0.rom"},
                                   std::tuple{MachineKind::SpectrumPlus3, "ZX Spectrum +3", "plus3-0.rom"}}) {
        if (!std::filesystem::exists(kRoms / rom))
            GTEST_SKIP() << korvale_test::missing_material("missing ROM " + (kRoms / rom).string());
        auto built = create_machine(kind, kRoms);
        ASSERT_TRUE(built) << built.error().message();
        Machine& m = **built;
        EXPECT_EQ(m.name(), name);
        EXPECT_EQ(m.pc(), 0);
        EXPECT_EQ(m.tstates_per_frame(), 70908u);
        EXPECT_EQ(m.read_memory(0, 1)[0], 0xF3);  // ROM 0's DI
        EXPECT_EQ(m.disk_drive_status().size(), kind == MachineKind::SpectrumPlus3 ? 1u : 0u);
    }
}

TEST_F(BuildMachineFiles, PagedModelsNameTheRomThatFailed) {
    const auto& dir = dir_;
    const std::string blank(16384, '\0');
    for (const char* name : {"plus3-0.rom", "plus3-1.rom", "plus3-3.rom", "128-0.rom"})
        std::ofstream(dir / name) << blank;
    std::ofstream(dir / "128-1.rom") << "short";
    for (auto [kind, model] :
         {std::pair{MachineKind::SpectrumPlus3, "3"}, std::pair{MachineKind::SpectrumPlus2A, "2A"}}) {
        auto built = create_machine(kind, dir);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(),
                  fmt::format("Spectrum +{} requires four ROM files: plus3-0.rom through plus3-3.rom\n"
                              "failed to read ROM: {}",
                              model, (dir / "plus3-2.rom").string()));
    }
    auto built = create_machine(MachineKind::Spectrum128K, dir);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "ROM must be exactly 16384 bytes, got 5");
    std::ofstream(dir / "plus3-2.rom") << blank;
    EXPECT_TRUE(create_machine(MachineKind::SpectrumPlus3, dir));
}

TEST(BuildMachine, SettingsChooseTheJoystickInterface) {
    std::array<uint8_t, 0x4000> rom{};
    // IN A,(0xFE) with A = 0xF7 (row 3), then JR $.
    const uint8_t program[] = {0x3E, 0xF7, 0xDB, 0xFE, 0x18, 0xFE};
    std::copy(std::begin(program), std::end(program), rom.begin());
    Spectrum48KMachine m(rom);
    KempstonState fire;
    fire.fire = true;
    m.set_joystick1(fire);
    apply_classic_settings(m, "sinclair1", false);
    m.step_instruction();
    m.step_instruction();
    EXPECT_EQ(m.registers().af >> 8, 0xAF);  // Sinclair 1 fire is key 5: bit 4 of row 3
    m.reset();
    apply_classic_settings(m, "anything", true);
    m.step_instruction();
    m.step_instruction();
    EXPECT_EQ(m.registers().af >> 8, 0xBF);
}

}  // namespace

namespace {

// IN A,(0x1F) with A = 0 reads port 0x001F in the top border, where the floating bus is idle.
uint8_t read_port_1f(bool kempston_on, bool fire) {
    std::array<uint8_t, 0x4000> rom{};
    const uint8_t program[] = {0xAF, 0xDB, 0x1F, 0x18, 0xFE};  // XOR A; IN A,(0x1F); JR $
    std::copy(std::begin(program), std::end(program), rom.begin());
    Spectrum48KMachine m(rom);
    KempstonState state;
    state.fire = fire;
    m.set_joystick1(state);
    m.set_kempston_enabled(kempston_on);
    m.step_instruction();
    m.step_instruction();
    return static_cast<uint8_t>(m.registers().af >> 8);
}

TEST(KempstonPort, SwitchChoosesJoystickOrFloatingBus) {
    EXPECT_EQ(read_port_1f(true, false), 0x00);
    EXPECT_EQ(read_port_1f(true, true), 0x10);
    EXPECT_EQ(read_port_1f(false, true), 0xFF);
}

}  // namespace
