// A program waiting at a menu: the PC sampled once a frame stays the same. Fires once on the 50th successive
// repeat of the same PC, and again only after the PC has changed.
#pragma once

#include <cstdint>

struct MenuIdle {
    static constexpr uint32_t kFrames = 50;
    uint16_t last_pc = 0;
    uint32_t count = 0;
    bool fired = false;

    bool sample(uint16_t pc) {
        if (pc != last_pc) {
            last_pc = pc;
            count = 0;
            fired = false;
            return false;
        }
        if (count++ == kFrames - 1 && !fired) {
            count = kFrames;
            fired = true;
            return true;
        }
        return false;
    }
};
