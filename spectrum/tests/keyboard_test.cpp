/*
 * Rebuilds a key matrix from lists of held keys and compares both its active-low rows and its
 * extended bits. Each case is a complete list, so the result depends on the keys passed in and not
 * on an earlier state.
 */
#include "spectrum/keyboard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Rows = std::array<uint8_t, 8>;
constexpr Rows kNoKeys{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Rows not listed stay released. A value replaces its whole row, so keys sharing a row must be
// given as one combined byte.
Rows with(std::initializer_list<std::pair<int, uint8_t>> changes) {
    Rows r = kNoKeys;
    for (auto [row, value] : changes) r[row] = value;
    return r;
}

struct MatrixCase {
    const char* what;
    std::vector<HeldKey> held;
    Rows rows;
    uint16_t extended;
};

class KeyMatrixRebuild : public testing::TestWithParam<MatrixCase> {};

TEST_P(KeyMatrixRebuild, ClearsTheHeldKeysBits) {
    const MatrixCase& c = GetParam();
    const KeyMatrix m = rebuild_key_matrix(c.held);
    EXPECT_EQ(m.rows, c.rows) << c.what;
    EXPECT_EQ(m.extended, c.extended) << c.what;
}

// Shifts are matrix keys too: CAPS SHIFT clears row 0 bit 0, SYMBOL SHIFT row 7 bit 1. A and S
// clear bits 0 and 1 of row 1, giving 0xFC. An entry without a valid matrix position presses no
// shift either, yet its extended bits still count.
INSTANTIATE_TEST_SUITE_P(
    HeldKeys, KeyMatrixRebuild,
    testing::Values(MatrixCase{"nothing held", {}, kNoKeys, 0},
                    MatrixCase{"CAPS SHIFT and 5", {{3, 4, true, kSymbolNone, 0}}, with({{0, 0xFE}, {3, 0xEF}}), 0},
                    MatrixCase{"SYMBOL SHIFT and P", {{5, 0, false, kSymbolShift, 0}}, with({{5, 0xFE}, {7, 0xFD}}), 0},
                    MatrixCase{"A and S share row 1",
                               {{1, 0, false, kSymbolNone, 0}, {1, 1, false, kSymbolNone, 0}},
                               with({{1, 0xFC}}),
                               0},
                    MatrixCase{
                        "no matrix key: extended bits only", {{3, 0, true, kNoMatrixKey, 0x0040}}, kNoKeys, 0x0040},
                    MatrixCase{"extended bits of all entries are ORed",
                               {{6, 0, false, kSymbolNone, 0x0001}, {0, 0, false, kNoMatrixKey, 0x8000}},
                               with({{6, 0xFE}}),
                               0x8001},
                    MatrixCase{"row 9 presses nothing, its bits count",
                               {{9, 0, true, kSymbolShift, 0x0100}, {2, 4, false, kSymbolNone, 0}},
                               with({{2, 0xEF}}),
                               0x0100}));

}  // namespace
