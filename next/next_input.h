// The Next's keyboard, joysticks and Kempston mouse: the chassis's input hooks, the pure reads of the bus record
// its ports make, and the joystick-mode operation that rebuilds NextReg 0x05. The port decoder decides when each
// read applies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "next/next_bus.h"
#include "spectrum/joystick.h"

class NextHardware;

// The input hooks: an empty base of the machine, reaching the record through it.
class NextInputs {
public:
    void set_keyboard(const std::array<uint8_t, 8>& rows);
    void set_joystick1(const KempstonState& state);
    void set_joystick2(const KempstonState& state);
    void set_extended_keys(uint16_t keys);
    void set_next_joysticks(uint8_t left, uint8_t right);
    void set_mouse_enabled(bool enabled);
    void mouse_input(int16_t dx, int16_t dy, uint8_t buttons, int8_t wheel);

private:
    NextHardware& hw();
};

// Joystick modes as NextReg 0x05 and the front end give them.
inline constexpr uint8_t kJoySinclair2 = 0;
inline constexpr uint8_t kJoyKempston1 = 1;
inline constexpr uint8_t kJoyCursor = 2;
inline constexpr uint8_t kJoySinclair1 = 3;
inline constexpr uint8_t kJoyKempston2 = 4;
inline constexpr uint8_t kJoyMegaDrive1 = 5;
inline constexpr uint8_t kJoyMegaDrive2 = 6;
inline constexpr uint8_t kJoyUserIo = 7;

// Port 0x1F (second false) or 0x37 (second true); nullopt when no joystick is in that port's modes, so the
// decoder goes on to its next rule.
std::optional<uint8_t> kempston_port_read(const SpectrumNextBus& bus, bool second);

// What a keyboard read of `port` ANDs in for the joysticks that act as keys; 0xFF when none does.
uint8_t joystick_key_mask(const SpectrumNextBus& bus, uint16_t port);

// selector = (port >> 8) & 0xF: 0xA buttons and wheel, 0xB x, 0xF y; any other reads 0.
uint8_t mouse_port_read(const SpectrumNextBus& bus, uint8_t selector);

// The front end's joystick modes: NextReg 0x05 rebuilt around its bits 2 and 0, the video timing derived
// again as a NextReg 0x05 write does. The caller then refreshes the wait mode.
void set_next_joysticks(SpectrumNextBus& bus, uint8_t left, uint8_t right);
// The two joystick modes from NextReg 0x05's bits.
void derive_joysticks(SpectrumNextBus& bus);
