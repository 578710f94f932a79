/*
 * Checks the sample queue between an audio producer and a consumer: its size for a sample rate,
 * its behaviour when full or empty, and the order of samples across wrap-around, moved ends and
 * two threads. Each test builds its own ring, so nothing carries over between them. The
 * single-threaded tests fix exact contents; the last lets a writer thread race the test's own
 * thread.
 */
#include "spectrum/audio_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct CapacityCase {
    uint32_t sample_rate;
    uint32_t classic;
    uint32_t next;
};

class RingCapacity : public testing::TestWithParam<CapacityCase> {};

// The formula is 185 ms of samples, rounded down: 44,100 x 0.185 = 8,158.5 gives 8,158, while the
// Next doubles before rounding and gets 16,317. The 4,000,000,000 Hz row fails if the product is
// formed in 32 bits.
TEST_P(RingCapacity, HoldsAtLeast185MsAnd2048) {
    EXPECT_EQ(classic_ring_capacity(GetParam().sample_rate), GetParam().classic);
    EXPECT_EQ(next_ring_capacity(GetParam().sample_rate), GetParam().next);
}

// 11,025 Hz gives 2,039 by the formula, under the floor; the Next doubles the formula for stereo pairs.
INSTANTIATE_TEST_SUITE_P(Rates, RingCapacity,
                         testing::Values(CapacityCase{11025, 2048, 4079}, CapacityCase{48000, 8880, 17760},
                                         CapacityCase{44100, 8158, 16317}, CapacityCase{5000, 2048, 2048},
                                         CapacityCase{0, 2048, 2048},
                                         CapacityCase{4000000000u, 740000000u, 1480000000u}));

// Sizes the buffer from one reading of available(), so it suits a ring nobody is pushing to; a
// short pop fails the calling test.
std::vector<float> pop_all(AudioConsumer& c) {
    std::vector<float> out(c.available());
    EXPECT_EQ(c.pop(out.data(), out.size()), out.size());
    return out;
}

TEST(AudioRing, FullRingDropsUntilTheConsumerFreesASlot) {
    auto [producer, consumer] = make_audio_ring(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(producer.push(static_cast<float>(i)));
    // A full ring loses the new sample, not the oldest: 4 and 5 never show up below, while 6 takes
    // the slot freed by popping 0.
    EXPECT_FALSE(producer.push(4.0f));
    EXPECT_FALSE(producer.push(5.0f));
    EXPECT_EQ(consumer.available(), 4u);

    EXPECT_EQ(consumer.pop(), std::optional<float>(0.0f));
    EXPECT_TRUE(producer.push(6.0f));
    EXPECT_FALSE(producer.push(7.0f));
    EXPECT_EQ(pop_all(consumer), (std::vector<float>{1.0f, 2.0f, 3.0f, 6.0f}));
    EXPECT_EQ(consumer.pop(), std::nullopt);
}

TEST(AudioRing, KeepsOrderAcrossWrapArounds) {
    // Capacity 3: positions run 0..5 and slots 0..2, so 30 samples wrap both several times.
    auto [producer, consumer] = make_audio_ring(3);
    std::vector<float> got;
    float next = 0.0f;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(producer.push(next++));
        float two[2];
        ASSERT_EQ(consumer.pop(two, 2), 2u);
        got.insert(got.end(), two, two + 2);
        // One sample stays behind, so the next round starts mid-ring.
        ASSERT_EQ(consumer.available(), 1u);
        got.push_back(*consumer.pop());
    }
    std::vector<float> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(static_cast<float>(i));
    EXPECT_EQ(got, expected);
}

TEST(AudioRing, PopTakesOnlyWhatIsThere) {
    auto [producer, consumer] = make_audio_ring(8);
    producer.push(0.5f);
    producer.push(-0.5f);
    // 9.0 marks untouched slots: five are asked for with two queued, so the last three must stay
    // as they were.
    std::vector<float> out(5, 9.0f);
    EXPECT_EQ(consumer.pop(out.data(), out.size()), 2u);
    EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 9.0f, 9.0f, 9.0f}));
    EXPECT_EQ(consumer.pop(out.data(), out.size()), 0u);
}

TEST(AudioRing, EndsWorkAfterMoving) {
    auto ends = make_audio_ring(4);
    AudioProducer producer = std::move(ends.first);
    AudioConsumer consumer = std::move(ends.second);
    EXPECT_TRUE(producer.push(1.0f));
    producer.publish();
    EXPECT_EQ(consumer.pop(), std::optional<float>(1.0f));
}

TEST(AudioRing, EverySampleCrossesThreadsInOrder) {
    // Integers up to 2^24 are exact in a float, so these samples can be compared with ==.
    constexpr uint32_t kCount = 200000;
    auto [producer, consumer] = make_audio_ring(64);
    std::thread writer([&producer] {
        for (uint32_t i = 0; i < kCount;) {
            if (producer.push(static_cast<float>(i))) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint32_t expected = 0;
    // Counted, not asserted: returning early would destroy a writer thread that is still joinable,
    // which ends the process.
    uint32_t out_of_order = 0;
    float buf[48];
    while (expected < kCount) {
        const size_t n = consumer.pop(buf, 48);
        if (n == 0) std::this_thread::yield();
        for (size_t i = 0; i < n; ++i, ++expected) {
            if (buf[i] != static_cast<float>(expected)) ++out_of_order;
        }
    }
    writer.join();
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(consumer.available(), 0u);
}

}  // namespace
