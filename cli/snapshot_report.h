// --dump-snapshot: what a .sna, .snx or .z80 file holds, printed without building a machine.
#pragma once

#include <filesystem>
#include <string>

#include "spectrum/snapshot.h"

// Four lines, no line feed after the last.
std::string snapshot_report(const LoadedSnapshot& snapshot);

// Prints "path: report" on standard output and gives 0, or logs the reader's error and gives 1.
int dump_snapshot_report(const std::filesystem::path& path);
