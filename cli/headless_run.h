// The headless server: a machine with its debug servers and no window, running at the machine's speed until the
// process is stopped. Gives the exit status.
#pragma once

#include "cli/args.h"

// `KORVALE_DEBUG_ADDR`, else the loopback address: the servers have no login and the console writes files.
std::string debug_bind_address();

int run_headless(Args& args);
