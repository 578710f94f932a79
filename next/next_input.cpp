#include "next/next_input.h"

#include <array>

#include "next/next_hardware.h"
#include "next/next_timing.h"
#include "spectrum/joystick.h"

namespace {

uint8_t kempston_bits(const KempstonState& s, bool megadrive) {
    uint8_t v = static_cast<uint8_t>(kempston_value(s) | (s.fire2 ? 0x20 : 0));
    if (megadrive) v |= static_cast<uint8_t>((s.a ? 0x40 : 0) | (s.start ? 0x80 : 0));
    return v;
}

bool is_key_mode(uint8_t mode) { return mode == kJoySinclair2 || mode == kJoyCursor || mode == kJoySinclair1; }

}  // namespace

std::optional<uint8_t> kempston_port_read(const SpectrumNextBus& bus, bool second) {
    const uint8_t kempston = second ? kJoyKempston2 : kJoyKempston1;
    const uint8_t megadrive = second ? kJoyMegaDrive2 : kJoyMegaDrive1;
    const auto value = [&](uint8_t mode, const KempstonState& s) -> std::optional<uint8_t> {
        if (mode != kempston && mode != megadrive) return std::nullopt;
        return kempston_bits(s, mode == megadrive);
    };
    const std::optional<uint8_t> left = value(bus.nr_05_joy0, bus.kempston);
    const std::optional<uint8_t> right = value(bus.nr_05_joy1, bus.kempston2);
    if (!left && !right) return std::nullopt;
    return static_cast<uint8_t>(left.value_or(0) | right.value_or(0));
}

uint8_t joystick_key_mask(const SpectrumNextBus& bus, uint16_t port) {
    if (!is_key_mode(bus.nr_05_joy0) && !is_key_mode(bus.nr_05_joy1)) return 0xFF;
    std::array<uint8_t, 8> matrix;
    matrix.fill(0xFF);
    apply_joystick_keys(matrix, bus.nr_05_joy0, bus.kempston);
    apply_joystick_keys(matrix, bus.nr_05_joy1, bus.kempston2);
    const uint8_t select = static_cast<uint8_t>(port >> 8);  // a row answers while its line is low
    uint8_t j = 0x1F;
    for (size_t n = 0; n < matrix.size(); ++n) {
        if (!(select & (1u << n))) j &= matrix[n];
    }
    return static_cast<uint8_t>(j | 0xE0);
}

uint8_t mouse_port_read(const SpectrumNextBus& bus, uint8_t selector) {
    const KempstonMouse& m = bus.mouse;
    switch (selector) {
        case 0xB: return m.x;
        case 0xF: return m.y;
        case 0xA: {
            const bool left_up = !(m.buttons & 1);
            const bool right_up = !(m.buttons & 2);
            const bool middle_up = !(m.buttons & 4);
            const bool swap = bus.next_regs.regs[0x0A] & 0x08;  // for left-handed mice
            const bool bit1 = swap ? right_up : left_up;
            const bool bit0 = swap ? left_up : right_up;
            return static_cast<uint8_t>((m.wheel & 0x0F) << 4 | 0x08 | middle_up << 2 | bit1 << 1 | bit0);
        }
        default: return 0;
    }
}

void set_next_joysticks(SpectrumNextBus& bus, uint8_t left, uint8_t right) {
    left &= 7;
    right &= 7;
    uint8_t& nr05 = bus.next_regs.regs[0x05];
    // Each mode's bit 2 lies apart from its low bits; bits 2 and 0 are video settings and stay.
    nr05 =
        static_cast<uint8_t>((nr05 & 0x05) | (left & 3) << 6 | (left >> 2) << 3 | (right & 3) << 4 | (right >> 2) << 1);
    bus.ula.timing = derive_video_timing(bus.nr_03_machine_timing, nr05 & 0x04);
    bus.nr_05_joy0 = left;
    bus.nr_05_joy1 = right;
}

void derive_joysticks(SpectrumNextBus& bus) {
    const uint8_t v = bus.next_regs.regs[0x05];
    bus.nr_05_joy0 = static_cast<uint8_t>((v >> 6) | ((v >> 1) & 4));
    bus.nr_05_joy1 = static_cast<uint8_t>(((v >> 4) & 3) | ((v << 1) & 4));
}

NextHardware& NextInputs::hw() { return static_cast<NextHardware&>(*this); }

void NextInputs::set_keyboard(const std::array<uint8_t, 8>& rows) { hw().bus.ula_port.rows = rows; }

void NextInputs::set_joystick1(const KempstonState& state) { hw().bus.kempston = state; }

void NextInputs::set_joystick2(const KempstonState& state) { hw().bus.kempston2 = state; }

void NextInputs::set_extended_keys(uint16_t keys) { hw().bus.extended_keys = keys; }

void NextInputs::set_next_joysticks(uint8_t left, uint8_t right) {
    ::set_next_joysticks(hw().bus, left, right);
    hw().frame.update_wait_mode();  // the timing may have changed with NextReg 0x05
}

void NextInputs::set_mouse_enabled(bool enabled) { hw().bus.mouse_enabled = enabled; }

void NextInputs::mouse_input(int16_t dx, int16_t dy, uint8_t buttons, int8_t wheel) {
    SpectrumNextBus& bus = hw().bus;
    const unsigned s = bus.next_regs.regs[0x0A] & 3;
    KempstonMouse& m = bus.mouse;
    m.x = static_cast<uint8_t>(m.x + (dx >> s));
    m.y = static_cast<uint8_t>(m.y + (dy >> s));
    m.buttons = buttons & 7;
    m.wheel = static_cast<uint8_t>((m.wheel + wheel) & 0x0F);
}
