#include "ui/controller_bindings.h"

namespace {

std::optional<size_t> button_index(std::string_view name) {
    for (size_t i = 0; i < kButtonNames.size(); ++i)
        if (kButtonNames[i] == name) return i;
    return std::nullopt;
}

bool half_axis_past(float value, bool positive, float deadzone) {
    return positive ? value > deadzone : value < -deadzone;
}

}  // namespace

Bindings default_bindings() {
    return {
        {"up", {"dpad-up", "leftsticky+"}},
        {"down", {"dpad-down", "leftsticky-"}},
        {"left", {"dpad-left", "leftstickx-"}},
        {"right", {"dpad-right", "leftstickx+"}},
        {"fire", {"south", "north"}},
        {"fire2", {"east"}},
        {"a", {"west"}},
        {"start", {"start"}},
    };
}

bool input_active(const GamepadState& pad, std::string_view input, float deadzone) {
    if (auto b = button_index(input)) return pad.buttons[*b];
    if (input.empty()) return false;
    const char sign = input.back();
    if (sign != '+' && sign != '-') return false;
    const std::string_view axis = input.substr(0, input.size() - 1);
    for (size_t i = 0; i < kAxisNames.size(); ++i)
        if (kAxisNames[i] == axis) return half_axis_past(pad.axes[i], sign == '+', deadzone);
    return false;
}

bool binding_active(const Bindings* device, const Bindings& defaults, float deadzone, const GamepadState& pad,
                    std::string_view action) {
    const std::vector<std::string>* inputs = nullptr;
    if (device) {
        if (auto it = device->find(std::string(action)); it != device->end()) inputs = &it->second;
    }
    if (!inputs) {
        auto it = defaults.find(std::string(action));
        if (it == defaults.end()) return false;
        inputs = &it->second;
    }
    for (const std::string& input : *inputs)
        if (input_active(pad, input, deadzone)) return true;
    return false;
}

KempstonState gamepad_actions(const Bindings* device, const GamepadState& pad, float deadzone,
                              const Bindings& defaults) {
    auto on = [&](std::string_view action) { return binding_active(device, defaults, deadzone, pad, action); };
    KempstonState s;
    s.up = on("up");
    s.down = on("down");
    s.left = on("left");
    s.right = on("right");
    s.fire = on("fire");
    s.fire2 = on("fire2");
    s.a = on("a");
    s.start = on("start");
    return s;
}

std::optional<std::string> first_active_input(const GamepadState& pad, float deadzone) {
    for (size_t i = 0; i < kButtonNames.size(); ++i)
        if (pad.buttons[i]) return std::string(kButtonNames[i]);
    for (size_t i = 0; i < kAxisNames.size(); ++i) {
        for (const bool positive : {true, false}) {
            if (half_axis_past(pad.axes[i], positive, deadzone))
                return std::string(kAxisNames[i]) + (positive ? "+" : "-");
        }
    }
    return std::nullopt;
}
