// The NextReg file's fixed facts: every register's value after a hard reset, and which registers change the
// picture (a write to one first brings the video up to the current line).
#pragma once

#include <array>
#include <cstdint>

const std::array<uint8_t, 256>& next_reg_reset_values();
bool is_video_register(uint8_t reg);
// Video registers whose value nothing but the picture uses (the CPU sees it only through a port): palettes,
// clip windows, scrolls, transparency, layer control. Not the Layer 2 banks, which also page memory, nor the
// display control of 0x69, the line offset or the copper's own registers.
bool picture_only_register(uint8_t reg);
