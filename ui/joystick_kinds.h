// The Next's joystick modes: the settings key of each, its label, and its mode code (the row index).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct JoystickKind {
    std::string_view key;
    std::string_view label;
};

inline constexpr std::array<JoystickKind, 8> JOYSTICK_KINDS = {{
    {"sinclair2", "Sinclair 2"},
    {"kempston1", "Kempston 1"},
    {"cursor", "Cursor"},
    {"sinclair1", "Sinclair 1"},
    {"kempston2", "Kempston 2"},
    {"md1", "MegaDrive 1"},
    {"md2", "MegaDrive 2"},
    {"io", "User I/O"},
}};

// Exact comparison; an unknown key is mode 0.
constexpr uint8_t joystick_kind_from_key(std::string_view key) {
    for (size_t i = 0; i < JOYSTICK_KINDS.size(); ++i)
        if (JOYSTICK_KINDS[i].key == key) return static_cast<uint8_t>(i);
    return 0;
}
