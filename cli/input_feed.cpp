#include "cli/input_feed.h"

#include <algorithm>
#include <utility>

#include "common/log.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::frame_loop");
    return *l;
}

int16_t clamp16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

KempstonState operator|(const KempstonState& a, const KempstonState& b) {
    return {a.right || b.right, a.left || b.left,   a.down || b.down, a.up || b.up,
            a.fire || b.fire,   a.fire2 || b.fire2, a.a || b.a,       a.start || b.start};
}

}  // namespace

void InputFeed::start_gamepads(std::unique_ptr<GamepadBackend> backend) {
    gamepads_ = std::move(backend);
    if (!gamepads_) {
        log().info("gamepad: controller subsystem unavailable (none mapped)");
        return;
    }
    const auto pads = gamepads_->gamepads();
    if (pads.empty()) log().info("gamepad: no controllers detected");
    // Only the default assignment is told here; a device's own mapping shows once it is fed.
    for (size_t i = 0; i < pads.size(); ++i) {
        log().info("gamepad: detected '{}' → {}", pads[i].name,
                   i == 0   ? "Kempston 1 ($1F)"
                   : i == 1 ? "Kempston 2 ($37)"
                            : "unmapped");
    }
}

InputFrame InputFeed::take(KeyInjection& injected, const KeyMatrix& boot) {
    InputFrame f;
    int32_t dx = 0, dy = 0, wheel = 0;
    bool capture_requested = false;
    bool preferences_open = false;
    shared_.with([&](SharedState& s) {
        f.rows = s.key_matrix;
        f.joystick1 = s.kempston_keys;
        f.extended_keys = s.extended_keys;
        f.mouse_buttons = s.mouse_buttons;
        dx = std::exchange(s.mouse_dx, 0);
        dy = std::exchange(s.mouse_dy, 0);
        wheel = std::exchange(s.mouse_wheel, 0);
        if (s.pending_controller) controller_ = *std::exchange(s.pending_controller, std::nullopt);
        capture_requested = s.binding_capture;
        preferences_open = s.preferences_open;
    });

    if (injected.active) {
        for (size_t i = 0; i < f.rows.size(); ++i) f.rows[i] &= injected.matrix[i];
        if (injected.frames <= 1) {
            injected.frames = 0;
            injected.active = false;
        } else {
            --injected.frames;
        }
    }
    for (size_t i = 0; i < f.rows.size(); ++i) f.rows[i] &= boot[i];

    std::vector<std::string> names;
    std::optional<std::pair<std::string, std::string>> capture;
    if (gamepads_) {
        gamepads_->poll();
        const auto pads = gamepads_->gamepads();
        const float deadzone = controller_.deadzone;
        if (capture_requested) {
            for (const Gamepad& pad : pads) {
                if (auto input = first_active_input(pad.state, deadzone)) {
                    capture.emplace(pad.name, std::move(*input));
                    break;
                }
            }
        }
        bool left_fed = false, right_fed = false;
        for (size_t i = 0; i < pads.size(); ++i) {
            const Gamepad& pad = pads[i];
            names.push_back(pad.name);
            if (preferences_open) continue;
            std::string_view port = i == 0 ? "left" : i == 1 ? "right" : "none";
            const Bindings* bindings = nullptr;
            if (auto it = controller_.devices.find(pad.name); it != controller_.devices.end()) {
                port = it->second.port;
                bindings = &it->second.bindings;
            }
            // The first gamepad on a port wins it; the left one adds to the window's Kempston keys.
            if (port == "left" && !left_fed) {
                f.joystick1 = f.joystick1 | gamepad_actions(bindings, pad.state, deadzone, defaults_);
                left_fed = true;
            } else if (port == "right" && !right_fed) {
                f.joystick2 = gamepad_actions(bindings, pad.state, deadzone, defaults_);
                right_fed = true;
            }
        }
    }
    shared_.with([&](SharedState& s) {
        if (capture_requested && capture) s.captured_button = std::move(capture);
        if (s.gamepad_names != names) s.gamepad_names = std::move(names);
    });

    f.mouse_x = clamp16(2 * int64_t{dx});
    f.mouse_y = clamp16(-2 * int64_t{dy});
    f.mouse_wheel = static_cast<int8_t>(std::clamp(wheel, -127, 127));
    return f;
}

void InputFeed::feed(Machine& machine, KeyInjection& injected, const KeyMatrix& boot) {
    apply_input(machine, take(injected, boot));
}

void apply_input(Machine& machine, const InputFrame& f) {
    machine.set_keyboard(f.rows);
    machine.set_joystick1(f.joystick1);
    machine.set_joystick2(f.joystick2);
    machine.set_extended_keys(f.extended_keys);
    machine.mouse_input(f.mouse_x, f.mouse_y, f.mouse_buttons, f.mouse_wheel);
}
