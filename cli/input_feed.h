// What one running frame hands the machine: the keyboard rows (the window's, injected keys, the boot ENTER
// presses), both joysticks (the window's Kempston keys and the gamepads mapped to each port), the Next's extra
// keys and the mouse. Owns the gamepad backend and the controller settings for the loop's whole life.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "cli/capture_run.h"
#include "cli/shared_state.h"
#include "debugger/debugger_state.h"
#include "machines/machine.h"
#include "ui/config.h"
#include "ui/gamepads.h"

inline constexpr KeyMatrix kNoKeyRows = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct InputFrame {
    KeyMatrix rows{};
    KempstonState joystick1;
    KempstonState joystick2;
    uint16_t extended_keys = 0;
    int16_t mouse_x = 0;
    int16_t mouse_y = 0;
    uint8_t mouse_buttons = 0;
    int8_t mouse_wheel = 0;
};

class InputFeed {
public:
    explicit InputFeed(SharedStateHandle shared) : shared_(std::move(shared)) {}

    // The gamepads for the rest of the run, logged with the ports they take by default; none when the
    // backend could not start, and the loop then runs without gamepads.
    void start_gamepads(std::unique_ptr<GamepadBackend> backend);
    void set_controller(Controller controller) { controller_ = std::move(controller); }
    const Controller& controller() const { return controller_; }

    // One frame's inputs. Takes the mouse movement and a new controller setting from the shared record, counts
    // down the injected keys, and publishes the gamepads' names and a capture asked for by Preferences.
    // `boot` is ANDed into the rows (the ENTER presses before a scheduled program load).
    InputFrame take(KeyInjection& injected, const KeyMatrix& boot);
    void feed(Machine& machine, KeyInjection& injected, const KeyMatrix& boot);

private:
    SharedStateHandle shared_;
    std::unique_ptr<GamepadBackend> gamepads_;
    Controller controller_;
    Bindings defaults_ = default_bindings();
};

void apply_input(Machine& machine, const InputFrame& frame);
