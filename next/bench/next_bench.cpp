// Emulated frames per host second of the Next running 48K BASIC, loaded into its ROM banks in configuration
// mode as the boot firmware does, idle at the copyright message: at 3.5 MHz and at 28 MHz.
#include <benchmark/benchmark.h>

#include <memory>

#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"

namespace {

constexpr int kBootFrames = 100;

void run_basic(benchmark::State& state, uint8_t nr07) {
    const auto rom = load_next_test_rom();
    if (!rom) {
        state.SkipWithError(("missing ROM " + next_test_rom_path().string()).c_str());
        return;
    }
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, nr07);
    for (int i = 0; i < kBootFrames; ++i) m->run_frame();
    int64_t frames = 0;
    for (auto _ : state) {
        m->run_frame();
        ++frames;
    }
    const double frames_per_second = 1e9 / static_cast<double>(m->frame_duration().count());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(frames) / frames_per_second, benchmark::Counter::kIsRate);
}

void next_basic_3_5mhz(benchmark::State& state) { run_basic(state, 0); }
BENCHMARK(next_basic_3_5mhz)->Unit(benchmark::kMillisecond);

void next_basic_28mhz(benchmark::State& state) { run_basic(state, 3); }
BENCHMARK(next_basic_28mhz)->Unit(benchmark::kMillisecond);

}  // namespace
