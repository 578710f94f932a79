// A machine built with sound: connected to ALSA's null device (through a configuration of the test's own) at
// the device's rate, to the dump alone, or to nothing when there is no device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "cli/machine_construction.h"
#include "cli/window_requests.h"
#include "ui/tests/alsa_config_fixture.h"

namespace {

namespace fs = std::filesystem;

class MachineSound : public AlsaConfigHome {
protected:
    void SetUp() override {
        AlsaConfigHome::SetUp();
        write(root_ / "48.rom", std::string(16384, '\0'));  // NOPs from 0: the machine runs, silently
    }
    Result<BuiltMachine> build(std::optional<fs::path> wav) {
        return build_machine(MachineKind::Spectrum48K, std::nullopt, true, wav, root_, std::nullopt, std::nullopt,
                             false, false);
    }
};

TEST_F(MachineSound, PlaysOnTheDeviceAtItsRate) {
    use_config("pcm.!default { type null }\n");
    auto built = build(root_ / "out.raw");
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(built->audio) << log_text();
    EXPECT_EQ(built->audio->sample_rate(), 48000u);
    EXPECT_EQ(built->audio->channels(), 2);
    built->machine->run_frame();
    // The null device takes whatever it is given, so the dump grows as soon as the stream's thread runs.
    for (int i = 0; i < 500 && fs::file_size(root_ / "out.raw") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    built->audio.reset();
    EXPECT_GT(fs::file_size(root_ / "out.raw"), 0u);
    EXPECT_NE(log_text().find("[--wav dump active]"), std::string::npos) << log_text();
}

TEST_F(MachineSound, WithoutADeviceTheMachineRunsSilent) {
    use_config("pcm.!default { type hw card 31 }\n");
    auto built = build(std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_FALSE(built->audio);
    EXPECT_NE(log_text().find("warning|audio unavailable: no audio output device found"), std::string::npos)
        << log_text();
    built->machine->run_frame();
}

// The headless dump needs no device: the ring is drained at 44100 Hz with the machine's own channel count.
TEST_F(MachineSound, DumpAloneOpensNoDevice) {
    use_config("pcm.!default { type hw card 31 }\n");
    auto built = build_machine(MachineKind::Spectrum48K, std::nullopt, false, std::nullopt, root_, std::nullopt,
                               std::nullopt, false, false);
    ASSERT_TRUE(built);
    auto audio = connect_audio(*built->machine, MachineKind::Spectrum48K, root_ / "out.raw", true);
    ASSERT_TRUE(audio) << log_text();
    EXPECT_EQ(audio->sample_rate(), 44100u);
    EXPECT_EQ(audio->channels(), 1);
    EXPECT_EQ(log_text().find("audio unavailable"), std::string::npos) << log_text();
    audio.reset();
    EXPECT_TRUE(fs::exists(root_ / "out.raw"));
}

// The window's model switch hands the device to the new machine: its ring is the one now played (and dumped).
TEST_F(MachineSound, AModelSwitchKeepsTheMachineSounding) {
    use_config("pcm.!default { type null }\n");
    write(root_ / "128-0.rom", std::string(16384, '\0'));
    write(root_ / "128-1.rom", std::string(16384, '\0'));
    auto built = build(std::nullopt);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(built->audio) << log_text();
    std::unique_ptr<Machine> machine = std::move(built->machine);
    std::optional<AudioOutput> sound = std::move(built->audio);
    SharedStateHandle shared;
    shared.with([](SharedState& s) { s.pending_machine = MachineKind::Spectrum128K; });
    Args args;
    args.machine = MachineKind::Spectrum48K;
    args.roms_dir = root_;
    args.wav = root_ / "after.raw";
    DebuggerState debugger;
    ASSERT_EQ(serve_window_requests(shared, machine, debugger, &args, &sound), WindowOutcome::Switched);
    ASSERT_TRUE(sound) << log_text();
    EXPECT_EQ(machine->name(), "ZX Spectrum 128K");
    machine->run_frame();
    for (int i = 0; i < 500 && (!fs::exists(root_ / "after.raw") || fs::file_size(root_ / "after.raw") == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sound.reset();
    ASSERT_TRUE(fs::exists(root_ / "after.raw"));
    EXPECT_GT(fs::file_size(root_ / "after.raw"), 0u);
}

}  // namespace
