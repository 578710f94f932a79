#include "spectrum/contention.h"

namespace {

constexpr uint32_t kLineTstates = 224;
constexpr uint32_t kFirstContendedTs = 64 * kLineTstates;  // line 64, the first paper line
constexpr uint32_t kEndContendedTs = kFirstContendedTs + 192 * kLineTstates;
constexpr uint32_t kFirstContendedInLine = 60;
constexpr uint32_t kLastContendedInLine = kFirstContendedInLine + 127;

// The ULA's 8-T-state fetch cycle, starting at T-state 60 of the line, where p mod 8 = 4.
constexpr std::array<uint8_t, 8> kPattern{6, 5, 4, 3, 2, 1, 0, 0};

constexpr uint32_t kLineTstates128K = 228;
constexpr uint32_t kFirstContendedTs128K = 64 * kLineTstates128K;
constexpr uint32_t kEndContendedTs128K = kFirstContendedTs128K + 192 * kLineTstates128K;
constexpr uint32_t kFirstContendedInLine128K = 64;
constexpr uint32_t kLastContendedInLine128K = kFirstContendedInLine128K + 127;

}  // namespace

constexpr std::array<uint8_t, kFrameTstates48K> kContentionDelay48K = [] {
    std::array<uint8_t, kFrameTstates48K> t{};
    for (uint32_t ts = kFirstContendedTs; ts < kEndContendedTs; ++ts) {
        const uint32_t p = ts % kLineTstates;
        if (p >= kFirstContendedInLine && p <= kLastContendedInLine) t[ts] = kPattern[(p % 8) ^ 4];
    }
    return t;
}();

// Here the line's T-state 64 is a multiple of 8, so the pattern is indexed without the 48K's XOR.
constexpr std::array<uint8_t, kFrameTstates128K> kContentionDelay128K = [] {
    std::array<uint8_t, kFrameTstates128K> t{};
    for (uint32_t ts = kFirstContendedTs128K; ts < kEndContendedTs128K; ++ts) {
        const uint32_t p = ts % kLineTstates128K;
        if (p >= kFirstContendedInLine128K && p <= kLastContendedInLine128K) t[ts] = kPattern[p % 8];
    }
    return t;
}();
