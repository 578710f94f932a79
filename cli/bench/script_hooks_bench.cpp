// The cost of an event hook: a Next in 48K BASIC whose program writes port 0xFE 1,000 times a frame, run through
// the frame loop with a script that counts the writes in on_io_write, and without a script.
#include <benchmark/benchmark.h>

#include "cli/script_host.h"
#include "next/tests/next_rom_loading.h"

namespace {

// LD BC,00FE; EI; HALT; LD HL,1000; then OUT (C),A and a countdown of HL, and back to the HALT.
const std::vector<uint8_t> kThousandWrites = {0x01, 0xFE, 0x00, 0xFB, 0x76, 0x21, 0xE8, 0x03, 0xED,
                                              0x79, 0x2B, 0x7C, 0xB5, 0x20, 0xF9, 0x18, 0xF3};

// A Next in 48K BASIC running the program of writes; none (and the benchmark skipped) without the ROM.
std::unique_ptr<SpectrumNextMachine> machine_writing_ports(benchmark::State& state) {
    const auto rom = load_next_test_rom();
    if (!rom) {
        state.SkipWithError("no 48.rom in the shared ROM folder");
        return nullptr;
    }
    auto m = std::make_unique<SpectrumNextMachine>();
    boot_48k_basic(*m, *rom, 0);
    for (int i = 0; i < 100; ++i) m->run_frame();
    m->write_memory(0x8000, kThousandWrites);
    m->set_register(0, 0x8000);
    return m;
}

void BM_io_write_hook_next(benchmark::State& state, bool with_script) {
    auto m = machine_writing_ports(state);
    if (!m) return;
    ScriptEngine engine;
    if (with_script && !engine.run_toplevel("writes = 0\nfunction on_io_write(port, value) writes = writes + 1 end")) {
        state.SkipWithError("the script did not load");
        return;
    }
    ScriptHost scripts(engine);
    auto [kdp_tx, kdp_rx] = make_channel<KdpRequest>();
    SystemClock clock;
    FrameLoop loop(SharedStateHandle{}, std::move(m), LoopChannels{std::move(kdp_rx), make_broadcast<StopEvent>(64)},
                   clock, scripts);
    loop.set_paced(false);
    loop.set_publish_picture(false);
    for (int i = 0; i < 5; ++i) loop.iterate();  // into the loop of writes
    const std::string before = with_script ? engine.eval("writes").value() : "0";
    int64_t frames = 0;
    for (auto _ : state) {
        loop.iterate();
        ++frames;
    }
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(frames) / 50.0, benchmark::Counter::kIsRate);
    if (with_script && frames > 0) {
        const double writes = std::stod(engine.eval("writes").value()) - std::stod(before);
        state.counters["writes_per_frame"] = writes / static_cast<double>(frames);
    }
}
BENCHMARK_CAPTURE(BM_io_write_hook_next, script, true)->Name("io_write_hook_1000_a_frame_next");
BENCHMARK_CAPTURE(BM_io_write_hook_next, no_script, false)->Name("io_write_1000_a_frame_next_no_script");

// The machine's and the loop's share of that cost: the same events, handed to hooks that only count them.
class CountingHooks final : public ScriptHooks {
public:
    bool loaded() const override { return true; }
    HookMask hook_mask() const override { return kHookPortWrite; }
    void on_event(Machine&, const DebugEvent&) override { ++events; }
    int64_t events = 0;
};

void BM_io_write_events_only(benchmark::State& state) {
    auto m = machine_writing_ports(state);
    if (!m) return;
    CountingHooks hooks;
    auto [kdp_tx, kdp_rx] = make_channel<KdpRequest>();
    SystemClock clock;
    FrameLoop loop(SharedStateHandle{}, std::move(m), LoopChannels{std::move(kdp_rx), make_broadcast<StopEvent>(64)},
                   clock, hooks);
    loop.set_paced(false);
    loop.set_publish_picture(false);
    int64_t frames = 0;
    for (auto _ : state) {
        loop.iterate();
        ++frames;
    }
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(frames) / 50.0, benchmark::Counter::kIsRate);
    state.counters["events"] = static_cast<double>(hooks.events) / static_cast<double>(frames);
}
BENCHMARK(BM_io_write_events_only)->Name("io_write_events_1000_a_frame_next_without_lua");
}  // namespace
