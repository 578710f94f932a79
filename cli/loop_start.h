// What comes before the frame loop's first iteration and after the desktop's last: the shared record filled from
// the run's arguments, a built machine (after the first-run setup, or the user's answer to a start-up problem,
// as often as it takes), and the window's settings written back at the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/shared_state.h"
#include "machines/machine.h"
#include "ui/audio_output.h"

// A slot's read-only flag as the run started: --sd-ro or that slot's setting.
bool start_sd_read_only(const Args& args, uint8_t slot);

// The start-up settings a newly built machine gets, at start and after a model switch.
void apply_start_options(Machine& machine, const Args& args);

// The record as main creates it, before any other thread has a handle.
SharedStateHandle make_shared_state(const Args& args);

// The first thing that keeps the model from starting: (title, message) as the window shows them.
std::optional<TitledText> start_problem(const Args& args);

// Waits for the window's answer to a start-up problem: true to give up (or quit), false to try again.
bool wait_for_setup(const SharedStateHandle& shared, const std::string& title, const std::string& message,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The ROM folder and SD images from the settings file, as the window's preferences left them.
void reload_media_paths(Args& args);

// A built machine with the start-up options applied, or none when the loop must not run: headless, the first
// problem is logged and ends the run; with a window, the user is asked until a machine is built or they give up.
// With `sound`, the machine's sound is connected there: to the host's device, or headless with --wav to the dump
// alone.
std::unique_ptr<Machine> start_machine(const SharedStateHandle& shared, Args& args, bool headless,
                                       std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                                       std::optional<AudioOutput>* sound = nullptr);

// The desktop's end: the window, view and SD settings recorded in the shared record go into the settings file as
// it stands now. A slot's read-only flag is written only when the user changed it during the run, so a --sd-ro
// of one run never sticks.
void write_back_settings(const SharedStateHandle& shared, const Args& args);
