// scratch until the joystick work lands
#pragma once
#include <cstdint>
#include <optional>
#include "next/next_bus.h"
inline std::optional<uint8_t> kempston_port_read(const SpectrumNextBus&, bool) { return std::nullopt; }
inline uint8_t joystick_key_mask(const SpectrumNextBus&, uint16_t) { return 0xFF; }
inline uint8_t mouse_port_read(const SpectrumNextBus&, uint8_t) { return 0xFF; }
