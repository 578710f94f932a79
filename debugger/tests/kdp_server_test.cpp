#include "debugger/kdp_server.h"

#include <gtest/gtest.h>

#include "common/tests/loopback_client.h"

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The KDP server's messages end in an empty line.
class Client : public LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;
    std::string read_until(std::string_view end, std::chrono::milliseconds deadline = 3000ms) {
        return read_through(end, deadline);
    }
    bool closed_by_server() { return closed_by_peer(); }
};

// The frame loop's side: replies by the command's first word.
class KdpServerTest : public testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = make_channel<KdpRequest>();
        auto server = KdpServer::start("127.0.0.1", 0, std::move(tx), stops);
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(*server);
        loop_ = std::thread([rx = std::move(rx), this]() mutable {
            while (auto request = rx.recv()) {
                ++requests;
                const std::string& line = request->line;
                if (line == "q") {
                    request->reply.send(std::string(kCloseSentinel));
                } else if (line == "empty") {
                    request->reply.send("");
                } else if (line == "multi") {
                    request->reply.send("one\ntwo\n");
                } else if (line == "drop") {
                    // no reply: the sender goes with the request
                } else {
                    request->reply.send("got " + line);
                }
            }
        });
    }
    void TearDown() override {
        server_.reset();  // drops the request sender: the loop thread ends
        if (loop_.joinable()) loop_.join();
    }
    uint16_t port() const { return server_->port(); }

    BroadcastSender<StopEvent> stops = make_broadcast<StopEvent>(kStopEventSlots);
    std::atomic<int> requests{0};
    std::unique_ptr<KdpServer> server_;
    std::thread loop_;
};

TEST_F(KdpServerTest, GreetsThenAnswersEachLineWithOneEmptyLine) {
    Client c(port());
    ASSERT_TRUE(c.connected());
    const std::string greeting = c.read_until("\n\n");
    EXPECT_EQ(greeting, kKdpGreeting);
    EXPECT_EQ(greeting.size(), 45u);
    c.send("  reg hl \r\n");
    EXPECT_EQ(c.read_until("\n\n"), "got reg hl\n\n");  // trimmed, CR LF accepted
    c.send("empty\n");
    EXPECT_EQ(c.read_until("\n\n"), "\n\n");
    c.send("multi\n");
    EXPECT_EQ(c.read_until("\n\n"), "one\ntwo\n\n");
    c.send(" \t \nnext\n");  // a blank line gets no reply at all
    EXPECT_EQ(c.read_until("\n\n"), "got next\n\n");
    EXPECT_EQ(requests, 4);
}

TEST_F(KdpServerTest, QuitSaysByeClosesAndTheNextClientIsServed) {
    {
        Client c(port());
        c.read_until("\n\n");
        c.send("q\n");
        EXPECT_EQ(c.read_until("\n\n"), "bye\n\n");
        EXPECT_TRUE(c.closed_by_server());
    }
    Client next(port());
    EXPECT_EQ(next.read_until("\n\n"), kKdpGreeting);
}

TEST_F(KdpServerTest, SecondClientWaitsForTheFirst) {
    auto first = std::make_unique<Client>(port());
    first->read_until("\n\n");
    Client second(port());
    ASSERT_TRUE(second.connected());  // in the listen queue
    EXPECT_EQ(second.read_until("\n\n", 300ms), "");
    first->send("q\n");
    first->read_until("\n\n");
    first.reset();
    EXPECT_EQ(second.read_until("\n\n"), kKdpGreeting);
}

TEST_F(KdpServerTest, StopEventsArriveUnasked) {
    Client c(port());
    c.read_until("\n\n");
    stops.send(make_stop_event(3, 0x8000, StopReason::Breakpoint));
    EXPECT_EQ(c.read_until("\n\n"), "*stopped pc=8000 reason=bp id=3\n\n");
    stops.send(make_stop_event(std::nullopt, 0x1234, StopReason::Pause));
    EXPECT_EQ(c.read_until("\n\n"), "*stopped pc=1234 reason=pause\n\n");
    stops.send(make_stop_event(std::nullopt, 0x00AB, StopReason::Breakpoint));
    EXPECT_EQ(c.read_until("\n\n"), "*stopped pc=00AB reason=bp\n\n");
}

TEST_F(KdpServerTest, EventsBeforeTheClientConnectedAreNotSeen) {
    stops.send(make_stop_event(1, 0x4000, StopReason::Breakpoint));
    Client c(port());
    c.read_until("\n\n");
    c.send("x\n");
    EXPECT_EQ(c.read_until("\n\n"), "got x\n\n");
}

struct ClosingCase {
    std::string bytes;
    const char* what;
};

class KdpServerCloses : public KdpServerTest, public testing::WithParamInterface<ClosingCase> {};

TEST_P(KdpServerCloses, TheConnectionAndServesTheNext) {
    {
        Client c(port());
        c.read_until("\n\n");
        ASSERT_TRUE(c.send(GetParam().bytes));
        EXPECT_TRUE(c.closed_by_server()) << GetParam().what;
    }
    Client next(port());
    EXPECT_EQ(next.read_until("\n\n"), kKdpGreeting) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Inputs, KdpServerCloses,
                         testing::Values(ClosingCase{"reg \xFF\xFE\n", "invalid UTF-8"},
                                         ClosingCase{std::string((1u << 20) + 10, 'a'), "a line over 1 MiB"},
                                         ClosingCase{"drop\n", "a request dropped without a reply"}));

TEST(StopEvents, PackTheirFields) {
    const StopEvent e = make_stop_event(0x1234, 0xBEEF, StopReason::Pause);
    EXPECT_EQ(e, 1u | uint64_t{0x1234} << 16 | uint64_t{0xBEEF} << 32 | uint64_t{1} << 48);
    EXPECT_EQ(stop_line(e), "*stopped pc=BEEF reason=pause id=4660");
}

TEST(KdpServerBind, RefusesAnAddressInUseAndAnInvalidOne) {
    auto [tx, rx] = make_channel<KdpRequest>();
    auto stops = make_broadcast<StopEvent>(kStopEventSlots);
    auto first = KdpServer::start("127.0.0.1", 0, tx, stops);
    ASSERT_TRUE(first);
    EXPECT_FALSE(KdpServer::start("127.0.0.1", (*first)->port(), tx, stops));
    EXPECT_FALSE(KdpServer::start("no.such.host", 0, tx, stops));
}

}  // namespace
