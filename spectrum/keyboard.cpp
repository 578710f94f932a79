#include "spectrum/keyboard.h"

namespace {

constexpr size_t kCapsRow = 0;
constexpr uint8_t kCapsBit = 0x01;
constexpr size_t kSymbolRow = 7;
constexpr uint8_t kSymbolBit = 0x02;

}  // namespace

KeyMatrix rebuild_key_matrix(std::span<const HeldKey> held) {
    KeyMatrix m{};
    m.rows.fill(0xFF);
    m.extended = 0;
    for (const HeldKey& k : held) {
        m.extended |= k.extended;
        // A row the matrix does not have would write past it; the key's extended bits still count.
        if (k.symbol == kNoMatrixKey || k.row >= m.rows.size()) continue;
        if (k.caps) m.rows[kCapsRow] &= ~kCapsBit;
        if (k.symbol == kSymbolShift) m.rows[kSymbolRow] &= ~kSymbolBit;
        m.rows[k.row] &= ~(1u << (k.bit & 7));
    }
    return m;
}
