// The machine's own clock record, saved after the Next's device record.
#pragma once

#include <cstdint>

// The machine's clock items a savestate carries after the device record.
struct NextFrameState {
    uint32_t turbo_acc = 0;  // CPU T-states not yet turned into beam time; below the speed multiplier
    bool prev_int = false;   // the line interrupt's condition at the last interrupt-line update
    uint32_t int_hold = 0;   // CPU T-states left of the current INT pulse
    bool frame_in_progress = false;
    uint32_t frame_pos = 0;  // 3.5 MHz T-states into the current frame
};

template <class V>
void visit_fields(V& v, NextFrameState& r) {
    v("turbo_acc", r.turbo_acc);
    v("prev_int", r.prev_int);
    v("int_hold", r.int_hold);
    v("frame_in_progress", r.frame_in_progress);
    v("frame_pos", r.frame_pos);
}
