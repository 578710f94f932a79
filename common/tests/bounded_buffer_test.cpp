// A buffer grown towards a cap: it takes everything up to the cap, refuses the rest unchanged, and never
// reserves more than the cap on the way.
#include "common/bounded_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

struct GrowthCase {
    uint64_t limit;
    size_t piece;
};

class BoundedBuffer : public testing::TestWithParam<GrowthCase> {};

TEST_P(BoundedBuffer, FillsToTheLimitWithoutReservingPastIt) {
    const GrowthCase c = GetParam();
    Bytes out;
    Bytes expected;
    for (uint8_t n = 0;; ++n) {
        const Bytes piece(c.piece, n);
        const Growth g = append_within(out, piece, c.limit);
        ASSERT_LE(out.capacity(), c.limit) << "after " << expected.size() << " bytes";
        if (g == Growth::PastLimit) break;
        ASSERT_EQ(g, Growth::Appended);
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(out, expected) << "a refused piece leaves the buffer as it was";
    EXPECT_GT(out.size() + c.piece, c.limit);
    EXPECT_LE(out.size(), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Pieces, BoundedBuffer,
                         testing::Values(GrowthCase{1, 1}, GrowthCase{4096, 4096}, GrowthCase{4096, 1000},
                                         GrowthCase{100000, 8192}, GrowthCase{300001, 65536},
                                         GrowthCase{(1 << 20) + 7, 131072}, GrowthCase{10, 11}),
                         [](const auto& info) {
                             return "limit" + std::to_string(info.param.limit) + "_piece" +
                                    std::to_string(info.param.piece);
                         });

TEST(BoundedBuffer, ExactlyTheLimitIsTakenAndOneByteMoreIsNot) {
    Bytes out;
    EXPECT_EQ(append_within(out, Bytes(3000, 1), 5000), Growth::Appended);
    EXPECT_EQ(append_within(out, Bytes(2000, 2), 5000), Growth::Appended);
    EXPECT_EQ(out.size(), 5000u);
    EXPECT_LE(out.capacity(), 5000u);
    EXPECT_EQ(append_within(out, Bytes(1, 3), 5000), Growth::PastLimit);
    EXPECT_EQ(append_within(out, {}, 5000), Growth::Appended) << "nothing more always fits";
    EXPECT_EQ(out.size(), 5000u);
}

}  // namespace
