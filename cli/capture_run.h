// The batch run: build the machine, optionally restore a savestate or boot a program, run a fixed number
// of frames back to back with scripted keys, then write the savestate, state JSON, video and screenshot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "cli/args.h"
#include "cli/command_line.h"

using KeyMatrix = std::array<uint8_t, 8>;  // one byte per half-row, active low

inline constexpr uint32_t kProgramBootFrames = 1300;
inline constexpr uint32_t kProgramBootEnterFrame = 1100;

// The keys of boot frame `b` before a program is loaded: ENTER taps from frame `enter_from` on.
KeyMatrix boot_keys(uint32_t b, uint32_t enter_from);

// The keys of capture frame `f`: the key script when there is one, else the automatic ENTER taps.
KeyMatrix capture_keys(uint32_t f, const std::optional<std::vector<KeyScriptEntry>>& script,
                       std::optional<uint32_t> auto_keys, bool program_given, bool select);

// The exit status: 0 once every output is written, 1 after logging the first failure.
int run_capture(const Args& args);
