// Emulated frames per host second of the classic models running their original ROMs. The peer_ cases are the
// workloads the peer emulators are timed on (headless, picture rendered, no audio device): the 48K idle at its
// copyright screen, the 48K running a busy snapshot, the 128K and the +3 idle at their menus. The others include
// the sound hand-off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machines/classic_machines.h"
#include "spectrum/rom_file.h"

namespace {

constexpr int kBootFrames = 90;  // the 48K ROM's RAM test and start-up before the copyright message

template <class M>
std::unique_ptr<M> with_roms(benchmark::State& state, std::initializer_list<const char*> names) {
    typename M::Roms roms{};
    size_t i = 0;
    for (const char* name : names) {
        auto rom = read_rom(std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / name);
        if (!rom) {
            state.SkipWithError(rom.error().message().c_str());
            return nullptr;
        }
        roms[i++] = *rom;
    }
    return std::make_unique<M>(roms);
}

std::unique_ptr<Spectrum48KMachine> make_48k(benchmark::State& state) {
    return with_roms<Spectrum48KMachine>(state, {"48.rom"});
}
std::unique_ptr<Spectrum128KMachine> make_128k(benchmark::State& state) {
    return with_roms<Spectrum128KMachine>(state, {"128-0.rom", "128-1.rom"});
}
std::unique_ptr<SpectrumPlus3Machine> make_plus3(benchmark::State& state) {
    return with_roms<SpectrumPlus3Machine>(state, {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"});
}

void report(benchmark::State& state, int64_t frames) {
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(frames) / 50.0, benchmark::Counter::kIsRate);
}

// Frames after `boot` frames, optionally with the sound drained every frame.
void run_frames(benchmark::State& state, Machine& m, int boot, bool sound) {
    std::optional<AudioConsumer> consumer;
    if (sound) consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    for (int i = 0; i < boot; ++i) m.run_frame();
    int64_t frames = 0;
    for (auto _ : state) {
        m.run_frame();
        if (consumer) consumer->pop(drained.data(), drained.size());
        ++frames;
    }
    report(state, frames);
}

// Start-up from reset, the sound drained every frame.
void run_boots(benchmark::State& state, Machine& m, int frames_per_boot) {
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    int64_t frames = 0;
    for (auto _ : state) {
        m.reset();
        for (int i = 0; i < frames_per_boot; ++i) {
            m.run_frame();
            consumer.pop(drained.data(), drained.size());
        }
        frames += frames_per_boot;
    }
    report(state, frames);
}

// The peers' busy snapshot: a loop that LDIRs 6912 bytes of ROM onto the screen, one byte further on each pass,
// then OUTs 256 border colours; IM 1 with the ROM's interrupt routine.
std::vector<uint8_t> busy_sna() {
    std::vector<uint8_t> f = {0x3F, 0,    0,    0, 0, 0,    0, 0, 0, 0,    0,    0,    0,   0,
                              0,    0x3A, 0x5C, 0, 0, 0x04, 0, 0, 0, 0xFC, 0xFF, 0x01, 0x07};
    f.resize(27 + 0xC000, 0);
    const std::vector<uint8_t> program = {0xED, 0x56, 0xFB, 0x2A, 0x00, 0x81, 0x23, 0x22, 0x00, 0x81, 0x7C,
                                          0xE6, 0x1F, 0x67, 0x11, 0x00, 0x40, 0x01, 0x00, 0x1B, 0xED, 0xB0,
                                          0x06, 0x00, 0x78, 0xE6, 0x07, 0xD3, 0xFE, 0x10, 0xF9, 0x18, 0xE2};
    std::copy(program.begin(), program.end(), f.begin() + 27 + 0x4000);
    f[27 + 0xBFFD] = 0x80;  // the return address 0x8000 on the stack at 0xFFFC
    return f;
}

void peer_48k_idle(benchmark::State& state) {
    if (auto m = make_48k(state)) run_frames(state, *m, kBootFrames, false);
}
BENCHMARK(peer_48k_idle)->Unit(benchmark::kMillisecond);

void peer_48k_busy(benchmark::State& state) {
    auto m = make_48k(state);
    if (!m) return;
    const auto path =
        std::filesystem::temp_directory_path() / ("korvale_busy48_" + std::to_string(::getpid()) + ".sna");
    const std::vector<uint8_t> sna = busy_sna();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(sna.data()), static_cast<std::streamsize>(sna.size()));
    for (int i = 0; i < kBootFrames; ++i) m->run_frame();
    auto loaded = m->load_snapshot(path);
    std::filesystem::remove(path);
    if (!loaded) {
        state.SkipWithError(loaded.error().message().c_str());
        return;
    }
    run_frames(state, *m, 0, false);
}
BENCHMARK(peer_48k_busy)->Unit(benchmark::kMillisecond);

void peer_128k_menu(benchmark::State& state) {
    if (auto m = make_128k(state)) run_frames(state, *m, 110, false);
}
BENCHMARK(peer_128k_menu)->Unit(benchmark::kMillisecond);

void peer_plus3_menu(benchmark::State& state) {
    if (auto m = make_plus3(state)) run_frames(state, *m, 160, false);
}
BENCHMARK(peer_plus3_menu)->Unit(benchmark::kMillisecond);

// The boot sequence: the ROM clears and tests all RAM, then prints its message.
void boot_48k(benchmark::State& state) {
    if (auto m = make_48k(state)) run_boots(state, *m, kBootFrames);
}
BENCHMARK(boot_48k)->Unit(benchmark::kMillisecond);

// BASIC's editor waiting for a key, with the beeper's sound.
void basic_editor_48k(benchmark::State& state) {
    if (auto m = make_48k(state)) run_frames(state, *m, kBootFrames + 10, true);
}
BENCHMARK(basic_editor_48k)->Unit(benchmark::kMillisecond);

void boot_128k(benchmark::State& state) {
    if (auto m = make_128k(state)) run_boots(state, *m, 100);
}
BENCHMARK(boot_128k)->Unit(benchmark::kMillisecond);

// The menu waiting for a key, with the AY and the beeper mixed every frame.
void menu_128k(benchmark::State& state) {
    if (auto m = make_128k(state)) run_frames(state, *m, 110, true);
}
BENCHMARK(menu_128k)->Unit(benchmark::kMillisecond);

void boot_plus3(benchmark::State& state) {
    if (auto m = make_plus3(state)) run_boots(state, *m, 150);
}
BENCHMARK(boot_plus3)->Unit(benchmark::kMillisecond);

void menu_plus3(benchmark::State& state) {
    if (auto m = make_plus3(state)) run_frames(state, *m, 160, true);
}
BENCHMARK(menu_plus3)->Unit(benchmark::kMillisecond);

}  // namespace
