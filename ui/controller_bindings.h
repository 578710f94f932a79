// Which gamepad controls drive which joystick signal: the input names a binding may use, the built-in table
// for signals a device does not bind itself, and the rule that turns one gamepad's state into a KempstonState.
// Reads only; the gamepads and the settings belong to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spectrum/joystick.h"

// Face buttons by position, as the kernel names them (BTN_SOUTH is the bottom one).
enum class GamepadButton : uint8_t {
    South,
    East,
    North,
    West,
    C,
    Z,
    Lb,
    Rb,
    Lt,
    Rt,
    LStick,
    RStick,
    Start,
    Select,
    Mode,
    DpadUp,
    DpadDown,
    DpadLeft,
    DpadRight,
};
inline constexpr size_t kGamepadButtons = 19;

enum class GamepadAxis : uint8_t { LeftX, LeftY, RightX, RightY };
inline constexpr size_t kGamepadAxes = 4;

// The order here is the order a capture tests them in.
inline constexpr std::array<std::string_view, kGamepadButtons> kButtonNames = {
    "south",  "east",   "north", "west",   "c",    "z",       "lb",        "rb",        "lt",        "rt",
    "lstick", "rstick", "start", "select", "mode", "dpad-up", "dpad-down", "dpad-left", "dpad-right"};
inline constexpr std::array<std::string_view, kGamepadAxes> kAxisNames = {"leftstickx", "leftsticky", "rightstickx",
                                                                          "rightsticky"};

// One gamepad's controls now: axes run -1..1, X positive to the right, Y positive up.
struct GamepadState {
    std::array<bool, kGamepadButtons> buttons{};
    std::array<float, kGamepadAxes> axes{};
    bool held(GamepadButton b) const { return buttons[static_cast<size_t>(b)]; }
    float axis(GamepadAxis a) const { return axes[static_cast<size_t>(a)]; }
    bool operator==(const GamepadState&) const = default;
};

using Bindings = std::map<std::string, std::vector<std::string>>;

// The eight joystick signals, in the order the settings dialog lists them.
inline constexpr std::array<std::string_view, 8> kActionNames = {"up",   "down",  "left", "right",
                                                                 "fire", "fire2", "a",    "start"};

Bindings default_bindings();

// Whether one input name counts now: a button while held, a half-axis strictly past the dead zone in its
// direction. Names are exact; an unknown one never counts.
bool input_active(const GamepadState& pad, std::string_view input, float deadzone);

// A device's own list for the action is final, even when empty; only an action it does not list falls back to
// the defaults.
bool binding_active(const Bindings* device, const Bindings& defaults, float deadzone, const GamepadState& pad,
                    std::string_view action);

KempstonState gamepad_actions(const Bindings* device, const GamepadState& pad, float deadzone,
                              const Bindings& defaults);

// The input a bind action takes: the first held button in kButtonNames order, else the first half-axis past the
// dead zone (left X, left Y, right X, right Y, each "+" before "-").
std::optional<std::string> first_active_input(const GamepadState& pad, float deadzone);
