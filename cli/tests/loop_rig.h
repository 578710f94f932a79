// A frame loop around a real machine, driven the way the window drives it: requests written into the shared
// record, one iteration at a time, on a clock that never waits. The 48K and +3 run their own ROMs; the Next runs
// 48K BASIC, since its firmware is not among the test material.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "cli/frame_loop.h"
#include "common/test_material.h"
#include "machines/machine_builder.h"
#include "next/tests/next_rom_loading.h"
#include "ui/tests/config_fixture.h"

namespace loop_rig {

inline const std::filesystem::path kRoms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";

class InstantClock final : public LoopClock {
public:
    TimePoint now() override { return now_; }
    void sleep_until(TimePoint when) override {
        if (when > now_) now_ = when;
    }

private:
    TimePoint now_{std::chrono::seconds(1000)};
};

// Booted for 100 frames, so the ROM sits in its main loop; none when the ROMs are missing.
inline std::unique_ptr<Machine> booted(MachineKind kind) {
    if (kind == MachineKind::SpectrumNext) {
        const auto rom = load_next_test_rom();
        if (!rom) return nullptr;
        auto m = std::make_unique<SpectrumNextMachine>();
        m->hardware().sd.host = HostPaths{"/nonexistent/sys/block", "/nonexistent/mounts"};
        boot_48k_basic(*m, *rom, 0);
        for (int i = 0; i < 100; ++i) m->run_frame();
        return m;
    }
    auto m = create_machine(kind, kRoms);
    if (!m) return nullptr;
    for (int i = 0; i < 100; ++i) (*m)->run_frame();
    return std::move(*m);
}

class LoopRig : public TempHome {
protected:
    std::vector<std::string> logged_targets() const override { return {"korvale::frame_loop", "korvale"}; }

    // False (and the test skipped) without the model's ROMs.
    bool start(MachineKind kind) {
        auto machine = booted(kind);
        if (!machine) return false;
        auto [tx, rx] = make_channel<KdpRequest>();
        kdp.emplace(std::move(tx));
        stop_events.emplace(stops.subscribe());
        loop.emplace(shared, std::move(machine), LoopChannels{std::move(rx), stops}, clock, no_script);
        return true;
    }
    Machine& m() { return loop->machine(); }
    template <class F>
    decltype(auto) with(F&& f) {
        return shared.with(std::forward<F>(f));
    }
    // Iterations, at least one, until `done` holds after one, at most `limit`; whether it came to hold.
    bool iterate_until(const std::function<bool()>& done, int limit = 50) {
        for (int i = 0; i < limit; ++i) {
            if (!loop->iterate() || done()) return done();
        }
        return false;
    }
    // A program written at `address`, the PC set there.
    void load_program(uint16_t address, std::vector<uint8_t> code) {
        m().write_memory(address, code);
        m().set_register(0, address);
    }
    void request(uint16_t tag, uint16_t arg = 0, int32_t count = 0, std::optional<std::string> text = std::nullopt) {
        with([&](SharedState& s) { s.debugger_request = DebuggerRequest{tag, arg, count, std::move(text)}; });
    }
    bool shared_paused() {
        return with([](SharedState& s) { return s.paused; });
    }

    SharedStateHandle shared;
    InstantClock clock;
    ScriptHooks no_script;
    BroadcastSender<StopEvent> stops = make_broadcast<StopEvent>(kStopEventSlots);
    std::optional<BroadcastReceiver<StopEvent>> stop_events;
    std::optional<Sender<KdpRequest>> kdp;
    std::optional<FrameLoop> loop;
};

}  // namespace loop_rig
