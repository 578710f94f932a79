// Emulated frames per host second of the 48K, 128K and +3 running their original ROMs, picture and sound
// included.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "machines/classic_machines.h"
#include "machines/classic_machines.h"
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

template <class M>
std::optional<typename M::Roms> paged_roms(benchmark::State& state, std::initializer_list<const char*> names) {
    typename M::Roms roms{};
    size_t i = 0;
    for (const char* name : names) {
        auto rom = read_rom(std::filesystem::path(KORVALE_SHARED_DIR) / "roms" / name);
        if (!rom) {
            state.SkipWithError(rom.error().message().c_str());
            return std::nullopt;
        }
        roms[i++] = *rom;
    }
    return roms;
}

// Start-up to the menu: the ROM clears and tests all eight banks first.
template <class M>
void boot_paged(benchmark::State& state, const std::optional<typename M::Roms>& roms, bool plus3, int frames) {
    if (!roms) return;
    M m(*roms, plus3);
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    int64_t run = 0;
    for (auto _ : state) {
        m.reset();
        for (int i = 0; i < frames; ++i) {
            m.run_frame();
            consumer.pop(drained.data(), drained.size());
        }
        run += frames;
    }
    report(state, run);
}

// The menu waiting for a key, with the AY and the beeper mixed every frame.
template <class M>
void menu_paged(benchmark::State& state, const std::optional<typename M::Roms>& roms, bool plus3, int boot) {
    if (!roms) return;
    M m(*roms, plus3);
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(8192);
    for (int i = 0; i < boot; ++i) m.run_frame();
    int64_t run = 0;
    for (auto _ : state) {
        m.run_frame();
        consumer.pop(drained.data(), drained.size());
        ++run;
    }
    report(state, run);
}

void boot_128k(benchmark::State& state) {
    boot_paged<Spectrum128KMachine>(state, paged_roms<Spectrum128KMachine>(state, {"128-0.rom", "128-1.rom"}), false,
                                    100);
}
BENCHMARK(boot_128k)->Unit(benchmark::kMillisecond);

void menu_128k(benchmark::State& state) {
    menu_paged<Spectrum128KMachine>(state, paged_roms<Spectrum128KMachine>(state, {"128-0.rom", "128-1.rom"}), false,
                                    110);
}
BENCHMARK(menu_128k)->Unit(benchmark::kMillisecond);

void boot_plus3(benchmark::State& state) {
    boot_paged<SpectrumPlus2AMachine>(
        state, paged_roms<SpectrumPlus2AMachine>(state, {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"}),
        true, 150);
}
BENCHMARK(boot_plus3)->Unit(benchmark::kMillisecond);

void menu_plus3(benchmark::State& state) {
    menu_paged<SpectrumPlus2AMachine>(
        state, paged_roms<SpectrumPlus2AMachine>(state, {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"}),
        true, 160);
}
BENCHMARK(menu_plus3)->Unit(benchmark::kMillisecond);

}  // namespace
