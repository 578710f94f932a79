/*
 * Checks delivery order and closing from either end on a single thread, which works because no
 * call here has to wait.
 */
#include "capture/frame_channel.h"

#include <gtest/gtest.h>

TEST(FrameChannel, DeliversInOrderThenEndsWhenTheSenderGoes) {
    auto [tx, rx] = make_frame_channel();
    // All eight fit without a reader; a ninth would block.
    for (uint8_t i = 0; i < frame_channel_depth; ++i) ASSERT_TRUE(tx.send(Frame{i, 7}));
    { [[maybe_unused]] FrameSender gone = std::move(tx); }
    for (uint8_t i = 0; i < frame_channel_depth; ++i) {
        const auto f = rx.receive();
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, (Frame{i, 7}));
    }
    // Returns at once with nothing, since the queue is drained and the sender closed.
    EXPECT_FALSE(rx.receive());
}

TEST(FrameChannel, RefusesFramesOnceTheReceiverHasGone) {
    auto [tx, rx] = make_frame_channel();
    ASSERT_TRUE(tx.send(Frame{1}));
    { [[maybe_unused]] FrameReceiver gone = std::move(rx); }
    // Room is left in the queue, so only the closed receiver can cause the refusal.
    EXPECT_FALSE(tx.send(Frame{2}));
}
