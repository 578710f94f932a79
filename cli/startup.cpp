#include "cli/startup.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "cli/capture_run.h"
#include "cli/command_line.h"
#include "cli/headless_run.h"
#include "cli/rom_scan.h"
#include "cli/snapshot_report.h"
#include "common/log.h"
#include "ui/config.h"

std::optional<std::string_view> unsupported_option(const Args&) { return std::nullopt; }

int korvale_main(int argc, const char* const* argv) {
    // A debug client that goes away must fail a socket write, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    init_logging();
    const auto log = logger("korvale");

    auto outcome = parse_command_line(argc, argv);
    if (!outcome) {
        fmt::print(stderr, "{}", rejection_text(outcome.error()));
        return 2;
    }
    if (outcome->action != CliOutcome::Action::Run) {
        fmt::print("{}", outcome->text);
        std::fflush(stdout);
        return 0;
    }

    Config config = Config::load();
    Args args = parse_args(outcome->cli, config);

    if (args.dump_snapshot) return dump_snapshot_report(*args.dump_snapshot);

    if (auto option = unsupported_option(args)) {
        log->error("{} is not supported by this build yet", *option);
        return 1;
    }
    if (args.screenshot || args.video) return run_capture(args);

    if (args.headless && args.machine == MachineKind::SpectrumNext && !args.sd0) {
        auto image = find_headless_sd_image(args.roms_dir);
        if (!image) return 1;
        args.sd0 = std::move(*image);
    }
    if (args.headless) return run_headless(args);
    log->error(
        "this build does not have the window yet: add --headless to run a machine with its debug servers, or "
        "--screenshot or "
        "--video for a capture run");
    return 1;
}
