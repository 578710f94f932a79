// The NextReg file's fixed facts: every register's value after a hard reset, and which registers change the
// picture (a write to one first brings the video up to the current line).
#pragma once

#include <array>
#include <cstdint>

const std::array<uint8_t, 256>& next_reg_reset_values();
bool is_video_register(uint8_t reg);
