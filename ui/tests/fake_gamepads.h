// Gamepads a test plugs in, moves and pulls out by hand.
#pragma once

#include <vector>

#include "ui/gamepads.h"

class FakeGamepads final : public GamepadBackend {
public:
    std::vector<Gamepad> pads;
    int polls = 0;

    void poll() override { ++polls; }
    std::span<const Gamepad> gamepads() const override { return pads; }
};
