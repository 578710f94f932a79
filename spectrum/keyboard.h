// The Spectrum's 8 x 5 key matrix as the front end builds it from the host keys held down.
// Owns nothing; the front end keeps the held keys and hands the matrix to the machine every frame.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Values of HeldKey::symbol.
inline constexpr uint8_t kSymbolNone = 0;
inline constexpr uint8_t kSymbolShift = 1;  // the key also holds SYMBOL SHIFT
inline constexpr uint8_t kNoMatrixKey = 2;  // the host key stands only for extended keys

struct HeldKey {
    uint8_t row = 0;  // 0-7: row n answers when address line 8 + n is low
    uint8_t bit = 0;  // 0-4
    bool caps = false;
    uint8_t symbol = kSymbolNone;
    uint16_t extended = 0;  // the Next's extended keys this host key stands for
};

struct KeyMatrix {
    std::array<uint8_t, 8> rows;  // active low; bits 5-7 stay 1
    uint16_t extended;
};

// Order of the entries does not matter. An entry with a row above 7 presses no matrix key.
KeyMatrix rebuild_key_matrix(std::span<const HeldKey> held);
