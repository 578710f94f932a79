#include "spectrum/joystick.h"

namespace {

uint8_t bit_if(bool held, int bit) { return held ? static_cast<uint8_t>(1u << bit) : 0; }

}  // namespace

ClassicInterface classic_interface_from_setting(std::string_view text) {
    if (text == "sinclair1") return ClassicInterface::Sinclair1;
    if (text == "sinclair2") return ClassicInterface::Sinclair2;
    if (text == "cursor") return ClassicInterface::Cursor;
    return ClassicInterface::None;
}

uint8_t kempston_value(const KempstonState& s) {
    return bit_if(s.right, 0) | bit_if(s.left, 1) | bit_if(s.down, 2) | bit_if(s.up, 3) | bit_if(s.fire, 4);
}

JoystickKeyMasks joystick_key_masks(ClassicInterface mode, const KempstonState& s) {
    uint8_t row3 = 0;  // bits of held keys, inverted at the end
    uint8_t row4 = 0;
    switch (mode) {
        case ClassicInterface::None: break;
        case ClassicInterface::Sinclair1:  // keys 1-5
            row3 = bit_if(s.left, 0) | bit_if(s.right, 1) | bit_if(s.down, 2) | bit_if(s.up, 3) | bit_if(s.fire, 4);
            break;
        case ClassicInterface::Sinclair2:  // keys 6-0
            row4 = bit_if(s.left, 4) | bit_if(s.right, 3) | bit_if(s.down, 2) | bit_if(s.up, 1) | bit_if(s.fire, 0);
            break;
        case ClassicInterface::Cursor:  // 5 left, 6 down, 7 up, 8 right, 0 fire
            row3 = bit_if(s.left, 4);
            row4 = bit_if(s.down, 4) | bit_if(s.up, 3) | bit_if(s.right, 2) | bit_if(s.fire, 0);
            break;
    }
    return {static_cast<uint8_t>(~row3 & 0x1F), static_cast<uint8_t>(~row4 & 0x1F)};
}

void apply_joystick_keys(std::array<uint8_t, 8>& matrix, uint8_t mode, const KempstonState& s) {
    ClassicInterface as;
    switch (mode) {
        case 0: as = ClassicInterface::Sinclair2; break;
        case 2: as = ClassicInterface::Cursor; break;
        case 3: as = ClassicInterface::Sinclair1; break;
        default: return;  // Kempston and the Next's other modes use no keys
    }
    const JoystickKeyMasks m = joystick_key_masks(as, s);
    matrix[3] &= m.row3 | 0xE0;
    matrix[4] &= m.row4 | 0xE0;
}
