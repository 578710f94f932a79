// The program's start-up: logging, the command line, the settings, the resolved arguments, then the run
// form they ask for. Gives the process exit status.
#pragma once

#include <optional>
#include <string_view>

#include "cli/args.h"

// The first option this build cannot honour yet in the run form `args` selects, as typed; none when all can be.
std::optional<std::string_view> unsupported_option(const Args& args);

int korvale_main(int argc, const char* const* argv);
