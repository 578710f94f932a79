// Emulated frames per host second of a 48K running the original ROM, picture and sound included.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "machines/flat_spectrum.h"
#include "spectrum/rom_file.h"

namespace {

constexpr int kBootFrames = 90;  // the ROM's RAM test and start-up before the copyright message

std::optional<std::array<uint8_t, 0x4000>> rom_48k(benchmark::State& state) {
    auto rom = read_rom(std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / "48.rom");
    if (!rom) {
        state.SkipWithError(rom.error().message().c_str());
        return std::nullopt;
    }
    std::array<uint8_t, 0x4000> image;
    std::copy(rom->begin(), rom->end(), image.begin());
    return image;
}

void report(benchmark::State& state, int64_t frames) {
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(frames) / 50.0, benchmark::Counter::kIsRate);
}

// The boot sequence: the ROM clears and tests all RAM, then prints its message.
void boot_48k(benchmark::State& state) {
    const auto rom = rom_48k(state);
    if (!rom) return;
    Spectrum48KMachine m(*rom);
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    int64_t frames = 0;
    for (auto _ : state) {
        m.reset();
        for (int i = 0; i < kBootFrames; ++i) {
            m.run_frame();
            consumer.pop(drained.data(), drained.size());
        }
        frames += kBootFrames;
    }
    report(state, frames);
}
BENCHMARK(boot_48k)->Unit(benchmark::kMillisecond);

// BASIC's editor waiting for a key: the interrupt-driven keyboard scan and cursor flash.
void basic_editor_48k(benchmark::State& state) {
    const auto rom = rom_48k(state);
    if (!rom) return;
    Spectrum48KMachine m(*rom);
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    for (int i = 0; i < kBootFrames + 10; ++i) m.run_frame();
    int64_t frames = 0;
    for (auto _ : state) {
        m.run_frame();
        consumer.pop(drained.data(), drained.size());
        ++frames;
    }
    report(state, frames);
}
BENCHMARK(basic_editor_48k)->Unit(benchmark::kMillisecond);

}  // namespace
