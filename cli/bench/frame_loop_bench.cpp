// The frame loop's own cost: a 48K at its copyright screen run frame by frame as a capture run does, and the same
// through the headless server's loop unpaced (requests served, input fed, the status published every frame), and
// with a window's picture copied out every frame.
#include <benchmark/benchmark.h>

#include "cli/frame_loop.h"
#include "machines/machine_builder.h"

namespace {

std::unique_ptr<Machine> booted_48k(benchmark::State& state) {
    auto m = create_machine(MachineKind::Spectrum48K, std::filesystem::path(KORVALE_SHARED_DIR) / "roms");
    if (!m) {
        state.SkipWithError(m.error().message().c_str());
        return nullptr;
    }
    for (int i = 0; i < 90; ++i) (*m)->run_frame();
    return std::move(*m);
}

void report(benchmark::State& state, int64_t frames) {
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(frames) / 50.0, benchmark::Counter::kIsRate);
}

void BM_capture_run_48k(benchmark::State& state) {
    auto m = booted_48k(state);
    if (!m) return;
    int64_t frames = 0;
    for (auto _ : state) {
        m->run_frame();
        benchmark::DoNotOptimize(m->framebuffer().data());
        ++frames;
    }
    report(state, frames);
}
BENCHMARK(BM_capture_run_48k)->Name("capture_run_48k");

void BM_frame_loop_48k(benchmark::State& state, bool picture) {
    auto m = booted_48k(state);
    if (!m) return;
    auto [kdp_tx, kdp_rx] = make_channel<KdpRequest>();
    SystemClock clock;
    ScriptHooks no_script;
    FrameLoop loop(SharedStateHandle{}, std::move(m), LoopChannels{std::move(kdp_rx), make_broadcast<StopEvent>(64)},
                   clock, no_script);
    loop.set_paced(false);
    loop.set_publish_picture(picture);
    int64_t frames = 0;
    for (auto _ : state) {
        loop.iterate();
        ++frames;
    }
    report(state, frames);
}
BENCHMARK_CAPTURE(BM_frame_loop_48k, headless, false)->Name("frame_loop_unpaced_48k");
BENCHMARK_CAPTURE(BM_frame_loop_48k, window, true)->Name("frame_loop_unpaced_picture_48k");

}  // namespace
