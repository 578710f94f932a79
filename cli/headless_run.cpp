#include "cli/headless_run.h"

#include <cstdlib>

#include "cli/frame_loop.h"
#include "cli/loop_start.h"
#include "cli/script_host.h"
#include "common/log.h"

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

int run_headless(Args& args) {
    const auto main_log = logger("korvale");
    SharedStateHandle shared = make_shared_state(args);
    std::unique_ptr<Machine> machine = start_machine(shared, args, true);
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
    if (args.dzrp_enabled) main_log->warn("dzrp: the DZRP server is not built yet; running without it");

    SystemClock clock;
    ScriptEngine engine;
    ScriptHost scripts(engine);
    if (args.script) load_startup_script(engine, *machine, args.script->string(), "korvale::frame_loop");
    FrameLoop loop(shared, std::move(machine), LoopChannels{std::move(kdp_rx), stops}, clock, scripts);
    loop.set_publish_picture(false);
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
    loop.run();
    return 0;
}
