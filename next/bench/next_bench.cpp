// Emulated frames per host second of the Next running 48K BASIC, loaded into its ROM banks in configuration
// mode as the boot firmware does, idle at the copyright message: at 3.5 MHz and at 28 MHz; and at 28 MHz with
// every layer on screen (Layer 2, the tilemap, 64 sprites, a copper list changing the palette every line); and two
// programs of our own in RAM: a Layer 2 picture with sprites halting for each frame at 14 MHz, and a copper
// rewriting a palette entry every line while the CPU polls the keyboard and the mouse at 28 MHz.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"
#include "next/tests/next_workloads.h"

namespace {

constexpr int kBootFrames = 100;

// Layer 2 at 256x192 in banks 8-10, a 40x32 tilemap in bank 5, 64 16x16 sprites over the paper and a copper
// list rewriting Layer 2's palette entry 1 on every line, restarted each frame.
void show_every_layer(SpectrumNextMachine& m) {
    NextHardware& hw = m.hardware();
    std::vector<uint8_t>& ram = hw.bus.memory.ram;
    for (uint32_t i = 0; i < 3 * 0x4000; ++i) ram[kNextRamBase + 8 * 0x4000 + i] = static_cast<uint8_t>(i ^ i >> 8);
    hw.out(0x123B, 0x02);
    // Map at 0x6C00 of bank 5 (40 x 32 entries of tile and attribute), tile patterns at 0x4C00.
    for (uint32_t i = 0; i < 40 * 32 * 2; ++i)
        ram[kNextRamBase + 5 * 0x4000 + 0x2C00 + i] = static_cast<uint8_t>(i % 2 ? 0 : i / 2 % 16);
    for (uint32_t i = 0; i < 16 * 32; ++i) ram[kNextRamBase + 5 * 0x4000 + 0x0C00 + i] = static_cast<uint8_t>(i * 7);
    hw.nextreg_write(0x6B, 0x80);
    for (unsigned p = 0; p < 64 * 256; ++p) hw.out(0x5B, static_cast<uint8_t>(p % 256 == 0 ? 0xE3 : p * 3));
    hw.out(0x303B, 0);
    for (unsigned s = 0; s < 64; ++s) {
        hw.out(0x57, static_cast<uint8_t>(32 + s % 8 * 30));
        hw.out(0x57, static_cast<uint8_t>(32 + s / 8 * 22));
        hw.out(0x57, 0);
        hw.out(0x57, static_cast<uint8_t>(0x80 | s));
    }
    hw.nextreg_write(0x15, 0x01);
    hw.nextreg_write(0x61, 0);
    hw.nextreg_write(0x62, 0);
    for (unsigned line = 0; line < 256; ++line) {
        hw.nextreg_write(0x60, static_cast<uint8_t>(0x80 | (line >> 8)));  // WAIT line, column 0
        hw.nextreg_write(0x60, static_cast<uint8_t>(line));
        hw.nextreg_write(0x60, 0x41);  // MOVE the colour: the index stays at entry 1 after each write
        hw.nextreg_write(0x60, static_cast<uint8_t>(line * 5));
        if (line == 0) {
            hw.nextreg_write(0x60, 0x43);  // select Layer 2's first palette for writes, no auto-increment
            hw.nextreg_write(0x60, 0x90);
        }
    }
    hw.nextreg_write(0x62, 0xC0);
}

// The benchmark's frames, counted as frames a second and as a multiple of real time.
void run_counted(benchmark::State& state, Machine& m) {
    int64_t frames = 0;
    for (auto _ : state) {
        m.run_frame();
        ++frames;
    }
    const double frames_per_second = 1e9 / static_cast<double>(m.frame_duration().count());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(frames) / frames_per_second, benchmark::Counter::kIsRate);
}

void run_basic(benchmark::State& state, uint8_t nr07, bool every_layer = false) {
    const auto rom = load_next_test_rom();
    if (!rom) {
        state.SkipWithError(("missing ROM " + next_test_rom_path().string()).c_str());
        return;
    }
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, nr07);
    for (int i = 0; i < kBootFrames; ++i) m->run_frame();
    if (every_layer) {
        m->hardware().nextreg_write(0x40, 1);
        show_every_layer(*m);
        for (int i = 0; i < 5; ++i) m->run_frame();
    }
    run_counted(state, *m);
}

void next_basic_3_5mhz(benchmark::State& state) { run_basic(state, 0); }
BENCHMARK(next_basic_3_5mhz)->Unit(benchmark::kMillisecond);

void next_basic_28mhz(benchmark::State& state) { run_basic(state, 3); }
BENCHMARK(next_basic_28mhz)->Unit(benchmark::kMillisecond);

void next_every_layer_28mhz(benchmark::State& state) { run_basic(state, 3, true); }
BENCHMARK(next_every_layer_28mhz)->Unit(benchmark::kMillisecond);

// The workloads' ROM: DI; JR $, left at once for the program in RAM.
void run_program(benchmark::State& state, uint8_t nr07, void (*program)(Machine&)) {
    std::array<uint8_t, 0x4000> rom{};
    rom[0] = 0xF3, rom[1] = 0x18, rom[2] = 0xFE;
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, rom, nr07);
    m->run_frame();
    program(*m);
    for (int i = 0; i < 5; ++i) m->run_frame();
    run_counted(state, *m);
}

void next_layer2_halt_14mhz(benchmark::State& state) { run_program(state, 2, next_workloads::halt_layer2_program); }
BENCHMARK(next_layer2_halt_14mhz)->Unit(benchmark::kMillisecond);

void next_copper_poll_28mhz(benchmark::State& state) { run_program(state, 3, next_workloads::copper_poll_program); }
BENCHMARK(next_copper_poll_28mhz)->Unit(benchmark::kMillisecond);

// A whole Next savestate written and read back, raw and compressed: the debugger's step-back takes one a step.
void next_save_state(benchmark::State& state) {
    auto m = std::make_unique<SpectrumNextMachine>();
    for (int i = 0; i < 10; ++i) m->run_frame();
    for (auto _ : state) benchmark::DoNotOptimize(m->save_state(state.range(0) != 0));
}
BENCHMARK(next_save_state)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void next_load_state(benchmark::State& state) {
    auto m = std::make_unique<SpectrumNextMachine>();
    for (int i = 0; i < 10; ++i) m->run_frame();
    const std::vector<uint8_t> saved = m->save_state(state.range(0) != 0);
    for (auto _ : state) {
        if (!m->load_state(saved)) state.SkipWithError("load failed");
    }
}
BENCHMARK(next_load_state)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
