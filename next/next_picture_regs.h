// The picture's NextRegs: the layers' scroll, control and clip windows, the palettes, and the sprite registers,
// each written into the device record. Owns no state of its own; the machine brings the picture up to the beam
// before a write that changes it.
#pragma once

#include <cstdint>

#include "next/next_bus.h"
#include "next/sprite_engine.h"

class NextPictureRegs {
public:
    NextPictureRegs(SpectrumNextBus& bus, SpriteEngine& sprite_engine) : bus_(bus), sprite_engine_(sprite_engine) {}
    NextPictureRegs(const NextPictureRegs&) = delete;
    NextPictureRegs& operator=(const NextPictureRegs&) = delete;

    // After the register file has stored the value.
    void on_nextreg(uint8_t reg, uint8_t value);
    // NextRegs 0x35-0x39 and 0x75-0x79 write a sprite's attributes, which the lines already drawn show as they were.
    static bool sprite_attribute_register(uint8_t reg) {
        return (reg >= 0x35 && reg <= 0x39) || (reg >= 0x75 && reg <= 0x79);
    }

private:
    // 0x40 the index, 0x41 an 8-bit colour, 0x43 the selections, 0x44 a 9-bit colour in two writes.
    void palette_write(uint8_t reg, uint8_t value);

    SpectrumNextBus& bus_;
    SpriteEngine& sprite_engine_;
};
