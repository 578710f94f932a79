// Joysticks of the classic models: the Kempston port value and the Sinclair and Cursor interfaces, which
// press keys of the matrix. Owns only the button record; the machine holds joystick 1 and its mode.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct KempstonState {
    bool right = false;
    bool left = false;
    bool down = false;
    bool up = false;
    bool fire = false;
    bool fire2 = false;  // fire2, a and start are read only by the Next
    bool a = false;
    bool start = false;
};

template <class V>
void visit_fields(V& v, KempstonState& r) {
    v("right", r.right);
    v("left", r.left);
    v("down", r.down);
    v("up", r.up);
    v("fire", r.fire);
    v("fire2", r.fire2);
    v("a", r.a);
    v("start", r.start);
}

enum class ClassicInterface : uint8_t { None, Sinclair1, Sinclair2, Cursor };

// "sinclair1", "sinclair2" or "cursor"; any other setting text means no joystick-to-keys mode.
ClassicInterface classic_interface_from_setting(std::string_view text);

// Bit 0 right, 1 left, 2 down, 3 up, 4 fire; bits 5-7 read 0.
uint8_t kempston_value(const KempstonState& s);

// Active-low key bits (0-4) a joystick holds in keyboard rows 3 and 4; 0x1F when nothing is held there.
struct JoystickKeyMasks {
    uint8_t row3 = 0x1F;
    uint8_t row4 = 0x1F;
};

JoystickKeyMasks joystick_key_masks(ClassicInterface mode, const KempstonState& s);

// The Next's keyboard joysticks: mode 0 Sinclair 2, 2 Cursor, 3 Sinclair 1; other modes press no keys.
void apply_joystick_keys(std::array<uint8_t, 8>& matrix, uint8_t mode, const KempstonState& s);
