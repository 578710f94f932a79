// The host's gamepads as the frame loop sees them: a list in connection order, each with its name and current
// state, brought up to date by one poll a frame. Backends own their devices; the caller only polls and reads.
#pragma once

#include <span>
#include <string>

#include "ui/controller_bindings.h"

struct Gamepad {
    std::string name;
    GamepadState state;
};

class GamepadBackend {
public:
    virtual ~GamepadBackend() = default;
    // Takes every pending connection change and input event, without waiting.
    virtual void poll() = 0;
    // The connected gamepads, oldest connection first.
    virtual std::span<const Gamepad> gamepads() const = 0;
};
