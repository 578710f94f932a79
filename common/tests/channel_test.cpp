#include "common/channel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace {

TEST(Channel, ManySendersReachOneReceiverInOrderPerSender) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
        threads.emplace_back([tx, s]() mutable {
            for (int i = 0; i < 1000; ++i) tx.send(s * 10000 + i);
        });
    }
    for (auto& t : threads) t.join();
    { auto dropped = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        const int s = *v / 10000, i = *v % 10000;
        EXPECT_EQ(i, last[s] + 1);
        last[s] = i;
        ++count;
    }
    EXPECT_EQ(count, 4000);  // and recv ended once every sender had gone
    EXPECT_TRUE(rx.senders_gone());
}

TEST(Channel, SendFailsOnceTheReceiverHasGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, RecvForTimesOutEmpty) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
    tx.send(7);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), 7);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(OneShot, DeliversOnceOrNothingWhenTheSenderIsDropped) {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("reply"); });
    EXPECT_EQ(rx.recv(), "reply");
    t.join();
    auto [tx2, rx2] = make_oneshot<std::string>();
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx2.recv(), std::nullopt);
}

// A receiver that falls behind loses exactly the events past the capacity; one subscribed later sees only what
// came after it.
TEST(Broadcast, LaggingReceiverLosesTheOldestEventsPastCapacity) {
    auto tx = make_broadcast<uint64_t>(64);
    auto slow = tx.subscribe();
    for (uint64_t i = 0; i < 100; ++i) tx.send(i);
    auto late = tx.subscribe();
    tx.send(100);
    std::vector<uint64_t> seen;
    while (auto v = slow.try_recv()) seen.push_back(*v);
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen.front(), 37u);  // 0-36 lost: 101 sent, the newest 64 kept
    EXPECT_EQ(seen.back(), 100u);
    EXPECT_EQ(slow.lost(), 37u);
    EXPECT_EQ(late.try_recv(), 100u);
    EXPECT_EQ(late.try_recv(), std::nullopt);
    EXPECT_EQ(late.lost(), 0u);
}

TEST(Broadcast, EveryReceiverSeesEveryEventAndLearnsWhenSendersGo) {
    auto tx = std::make_unique<BroadcastSender<int>>(make_broadcast<int>(4));
    auto a = tx->subscribe();
    auto b = tx->subscribe();
    tx->send(1);
    tx->send(2);
    EXPECT_EQ(a.try_recv(), 1);
    EXPECT_EQ(b.recv_for(std::chrono::milliseconds(1)), 1);
    EXPECT_FALSE(a.closed());
    tx.reset();
    EXPECT_FALSE(a.closed());  // one event still to read
    EXPECT_EQ(a.try_recv(), 2);
    EXPECT_TRUE(a.closed());
}

}  // namespace
