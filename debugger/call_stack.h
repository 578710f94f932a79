// The Next's guess at the call stack: the stack words that look like return addresses, because the bytes before
// them are a CALL or an RST. Data that happens to look so is taken too; it is a guess for `finish` and `bt`.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

using CallStackEntry = std::pair<uint16_t, uint8_t>;  // return address, interrupt flag

// Outermost first; read(address) must not change the machine.
template <class Read>
std::vector<CallStackEntry> guess_call_stack(uint16_t sp, Read&& read) {
    static constexpr unsigned kWords = 128;
    static constexpr size_t kMaxEntries = 32;
    const auto is_call = [](uint8_t op) { return op == 0xCD || (op & 0xC7) == 0xC4; };
    const auto is_rst = [](uint8_t op) { return (op & 0xC7) == 0xC7; };
    std::vector<CallStackEntry> found;
    for (unsigned i = 0; i < kWords && found.size() < kMaxEntries; ++i) {
        const uint16_t at = static_cast<uint16_t>(sp + 2 * i);
        const uint16_t w = static_cast<uint16_t>(read(at) | read(static_cast<uint16_t>(at + 1)) << 8);
        if (is_call(read(static_cast<uint16_t>(w - 3))) || is_rst(read(static_cast<uint16_t>(w - 1)))) {
            found.emplace_back(w, 0);
        }
    }
    return {found.rbegin(), found.rend()};
}
