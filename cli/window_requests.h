// The window's requests applied between frames, also while paused: quitting, Preferences' settings, a model
// switch, reset and hotkeys, opening files by their extension, savestates, tape, disk and SD-card actions.
// Failures are logged and leave the machine as it was; only savestate failures reach the window as a dialog.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/shared_state.h"
#include "debugger/debugger_state.h"
#include "machines/machine.h"
#include "ui/audio_output.h"

enum class WindowOutcome { Served, Switched, Quit };

// Where an opened file goes, by its extension in any letter case.
enum class OpenTarget { Disk, Tape, Snapshot };
OpenTarget open_target(const std::filesystem::path& path);

// Takes the window's requests and applies them in their fixed order. Quit drops everything else taken with it.
// A model switch needs the run's arguments (`args` may be null: the switch then fails as any failed build); on
// success `machine` and `debugger` are replaced, and the SD paths the window attaches or ejects follow into
// `args`, so a later switch builds the Next with the cards the user chose. A machine that sounds through `sound`
// keeps sounding after a switch.
WindowOutcome serve_window_requests(const SharedStateHandle& shared, std::unique_ptr<Machine>& machine,
                                    DebuggerState& debugger, Args* args, std::optional<AudioOutput>* sound = nullptr);
