// Typing on an emulated machine for tests: hold one key (and optionally SYMBOL SHIFT) for a few frames.
#pragma once

#include <array>
#include <cstdint>

template <class M>
void type_key(M& m, int row, int bit, bool symbol = false) {
    std::array<uint8_t, 8> rows;
    rows.fill(0xFF);
    rows[row] &= static_cast<uint8_t>(~(1 << bit));
    if (symbol) rows[7] &= 0xFD;
    m.set_keyboard(rows);
    for (int i = 0; i < 5; ++i) m.run_frame();
    rows.fill(0xFF);
    m.set_keyboard(rows);
    for (int i = 0; i < 5; ++i) m.run_frame();
}
