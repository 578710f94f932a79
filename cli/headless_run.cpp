#include "cli/headless_run.h"

#include <cstdlib>

#include "cli/frame_loop.h"
#include "cli/machine_construction.h"
#include "common/file_reader.h"
#include "common/log.h"
#include "machines/savestate.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

Error savestate_too_large(uint64_t size) {
    return Error::make("the file is {} bytes, more than a savestate can be", size);
}

constexpr const char* kDisplayNames[] = {"16K", "48K", "128K", "+2A", "+3", "Next"};

// The start-up problems a window would show; headless, each ends the run.
std::optional<std::string> start_problem(const Args& args) {
    const char* name = kDisplayNames[static_cast<size_t>(args.machine)];
    const auto missing = machine_rom_files(args.machine, args.roms_dir);
    if (!missing.empty()) {
        return fmt::format("Missing ROMs: Korvale can't find the ROM files the {} needs: {} (looked in {})", name,
                           fmt::join(missing, ", "), args.roms_dir.string());
    }
    if (args.machine == MachineKind::SpectrumNext && args.sd0 && !std::filesystem::exists(*args.sd0)) {
        return fmt::format("SD card not found: the Next's SD boot card (slot 0) wasn't found: {}", args.sd0->string());
    }
    return std::nullopt;
}

void apply_start_options(Machine& m, const Args& args) {
    if (args.max_speed) m.set_max_speed(*args.max_speed);
    if (args.no_mem_wait) m.set_mem_wait(false);
    if (args.no_im2_daisy) m.set_im2_daisy(false);
    m.set_wav_sources(args.wav_sources);
    m.set_volumes(args.volumes.master, args.volumes.dac, args.volumes.ay, args.volumes.beeper);
    m.set_mouse_enabled(args.mouse_enabled);
    m.set_next_joysticks(args.next_joy_left, args.next_joy_right);
    m.set_kempston_enabled(args.classic_kempston_enabled);
    m.set_classic_interface(static_cast<ClassicInterface>(args.classic_interface));
}

}  // namespace

std::string debug_bind_address() {
    const char* address = std::getenv("KORVALE_DEBUG_ADDR");
    return address && *address ? address : "127.0.0.1";
}

int run_headless(Args& args) {
    const auto main_log = logger("korvale");
    if (args.sd1 && !std::filesystem::exists(*args.sd1)) {
        log().warn("SD slot 1 image not found, ignoring: {}", args.sd1->string());
        args.sd1.reset();
    }
    if (auto problem = start_problem(args)) {
        log().error("cannot start — {}", *problem);
        return 1;
    }
    auto built = build_machine(args.machine, args.tape, false, args.wav, args.roms_dir, args.sd0, args.sd1,
                               args.sd_read_only || args.sd0_read_only, args.sd_read_only || args.sd1_read_only);
    if (!built) {
        log().error("cannot start — Couldn't start the machine: {}", built.error().message());
        return 1;
    }
    Machine& m = *built->machine;
    apply_start_options(m, args);
    if (args.loadstate) {
        auto bytes = read_regular_file(*args.loadstate, kMaxSavestatePayload, savestate_too_large);
        auto loaded = bytes ? m.load_state(*bytes) : Result<void>(bytes.error());
        if (loaded) {
            log().info("loaded savestate {}", args.loadstate->string());
        } else {
            log().error("loadstate {} failed: {}", args.loadstate->string(), loaded.error().message());
        }
    }

    SharedStateHandle shared;
    shared.with([&](SharedState& s) {
        s.machine_kind = args.machine;
        s.input_mode = args.machine == MachineKind::SpectrumNext ? 3 : 0;
        s.sd0_path = args.sd0;
        s.sd1_path = args.sd1;
    });
    auto [kdp_tx, kdp_rx] = make_channel<KdpRequest>();
    BroadcastSender<StopEvent> stops = make_broadcast<StopEvent>(kStopEventSlots);
    std::unique_ptr<KdpServer> kdp;
    if (args.kdp_enabled) {
        auto server = KdpServer::start(debug_bind_address(), args.kdp_port, kdp_tx, stops);
        if (server) {
            main_log->info("kdp: listening on port {}", args.kdp_port);
            kdp = std::move(*server);
        } else {
            main_log->error("kdp: bind {} failed: {}", args.kdp_port, server.error().message());
        }
    }
    if (args.dzrp_enabled) main_log->warn("dzrp: the DZRP server is not built yet; running without it");

    SystemClock clock;
    ScriptHooks no_script;
    FrameLoop loop(shared, std::move(built->machine), LoopChannels{std::move(kdp_rx), stops}, clock, no_script);
    loop.set_publish_picture(false);
    if (args.nex) {
        if (args.loadstate) {
            log().warn("--nex {} ignored: --loadstate takes precedence", args.nex->string());
        } else if (args.machine != MachineKind::SpectrumNext) {
            log().warn("--nex {} ignored: .nex is Next-only (machine is {})", args.nex->string(),
                       machine_kind_name(args.machine));
        } else {
            const uint32_t n = args.auto_keys.value_or(1100);
            log().info("--nex: booting NextZXOS for {} frames, then loading {}", n, args.nex->string());
            loop.schedule_load(ScheduledLoad{*args.nex, n});
        }
    }
    main_log->info("headless: emulation + debug server(s) running, no window; Ctrl-C to stop");
    loop.run();
    return 0;
}
