#include "cli/headless_run.h"

#include <cstdlib>

#include "cli/frame_loop.h"
#include "cli/loop_start.h"
#include "cli/script_host.h"
#include "cli/stop_signals.h"
#include "common/log.h"
#include "debugger/dzrp_server.h"
#include "ui/evdev_gamepads.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

}  // namespace

std::string debug_bind_address() {
    const char* address = std::getenv("KORVALE_DEBUG_ADDR");
    return address && *address ? address : "127.0.0.1";
}

namespace {

int serve_headless(Args& args, const StopSignals& signals) {
    const auto main_log = logger("korvale");
    SharedStateHandle shared = make_shared_state(args);
    std::optional<AudioOutput> sound;
    std::unique_ptr<Machine> machine = start_machine(shared, args, true, std::chrono::milliseconds(100), &sound);
    if (!machine) return 1;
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
    auto [dzrp_tx, dzrp_rx] = make_channel<DzrpRequest>();
    auto [notice_tx, notice_rx] = make_channel<DzrpPauseNotice>();
    std::unique_ptr<DzrpServer> dzrp;
    if (args.dzrp_enabled) {
        auto server = DzrpServer::start(debug_bind_address(), kDzrpPort, dzrp_tx, std::move(notice_rx));
        if (server) {
            main_log->info("dzrp: listening on port {}", kDzrpPort);
            dzrp = std::move(*server);
        } else {
            main_log->error("dzrp: bind {} failed: {}", kDzrpPort, server.error().message());
        }
    } else {
        Receiver<DzrpPauseNotice> unheard = std::move(notice_rx);  // the loop's notices reach nobody
    }

    SystemClock clock;
    ScriptEngine engine;
    ScriptHost scripts(engine);
    if (args.script) load_startup_script(engine, *machine, args.script->string(), "korvale::frame_loop");
    FrameLoop loop(shared, std::move(machine),
                   LoopChannels{std::move(kdp_rx), stops, std::move(dzrp_rx), std::move(notice_tx)}, clock, scripts);
    loop.set_publish_picture(false);
    loop.input().set_controller(args.controller);
    loop.input().start_gamepads(open_system_gamepads());
    loop.set_audio(std::move(sound));
    loop.set_args(args);
    if (args.nex) {
        if (args.loadstate) {
            log().warn("--nex {} ignored: --loadstate takes precedence", args.nex->string());
        } else if (args.machine != MachineKind::SpectrumNext) {
            log().warn("--nex {} ignored: .nex is Next-only (machine is {})", args.nex->string(),
                       machine_kind_name(args.machine));
        } else {
            const uint32_t n = args.auto_keys.value_or(kProgramBootEnterFrame);
            log().info("--nex: booting NextZXOS for {} frames, then loading {}", n, args.nex->string());
            loop.schedule_load(ScheduledLoad{*args.nex, n});
        }
    }
    main_log->info("headless: emulation + debug server(s) running, no window; Ctrl-C to stop");
    while (!signals.caught() && loop.iterate()) {}
    if (signals.caught()) main_log->info("headless: stopping on signal {}", signals.caught());
    return 0;
}

}  // namespace

int run_headless(Args& args) {
    const StopSignals signals;
    const int status = serve_headless(args, signals);
    signals.finish();
    return status;
}
