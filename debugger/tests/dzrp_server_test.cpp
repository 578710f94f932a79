#include "debugger/dzrp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/tests/dzrp_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using K = DzrpRequestKind;

// Commands whose payload is too short: no request, and the table's answer.
TEST(DzrpDecode, ShortPayloadsAnswerWithoutARequest) {
    struct Case {
        uint8_t command;
        Bytes payload;
        Bytes answer;
    };
    const Case cases[] = {
        {kCmdSetRegister, {1, 2}, {}},
        {kCmdWriteBank, {}, {1, 0}},
        {kCmdReadMem, {0, 0, 0x80, 4}, {}},
        {kCmdWriteMem, {0, 0}, {}},
        {kCmdSetSlot, {1}, {1}},
        {kCmdGetTbblueReg, {}, {0}},
        {kCmdSetBorder, {}, {}},
        {kCmdGetSprites, {0}, {}},
        {kCmdGetSpritePatterns, {}, {}},
        {kCmdReadPort, {0xFE}, {0xFF}},
        {kCmdWritePort, {0xFE, 0}, {}},
        {kCmdInterruptOnOff, {}, {}},
        {kCmdAddBreakpoint, {0x80}, {0, 0}},
        {kCmdRemoveBreakpoint, {1}, {}},
        {kCmdAddWatchpoint, {}, {1}},
        {kCmdRemoveWatchpoint, {1, 2, 3}, {1}},
        {13, {5}, {}},
        {0, {}, {}},
        {44, {}, {}},
        {255, {1}, {}},
        {kCmdLoopback, {1, 0, 2}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        const DzrpDispatch d = dzrp_decode_command(c.command, c.payload);
        EXPECT_FALSE(d.request) << "command " << int{c.command};
        EXPECT_EQ(d.response, c.answer) << "command " << int{c.command};
    }
}

TEST(DzrpDecode, FieldsComeFromTheirBytes) {
    DzrpDispatch d = dzrp_decode_command(kCmdReadMem, Bytes{9, 0x34, 0x12, 0x00, 0x01});
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->kind, K::ReadMem);
    EXPECT_EQ(d.request->address, 0x1234);
    EXPECT_EQ(d.request->size, 0x100);

    d = dzrp_decode_command(kCmdSetRegister, Bytes{15, 0x34, 0x12});
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->number, 15);
    EXPECT_EQ(d.request->address, 0x1234);

    d = dzrp_decode_command(kCmdWriteMem, Bytes{0, 0x00, 0x80, 7, 8});
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->address, 0x8000);
    EXPECT_EQ(d.request->data, (Bytes{7, 8}));

    d = dzrp_decode_command(kCmdWriteBank, Bytes{20, 1, 2, 3});
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->number, 20);
    EXPECT_EQ(d.request->data, (Bytes{1, 2, 3}));

    d = dzrp_decode_command(kCmdWritePort, Bytes{0x3B, 0x24, 0x07});
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->address, 0x243B);
    EXPECT_EQ(d.request->number, 7);

    d = dzrp_decode_command(kCmdInterruptOnOff, Bytes{2});
    ASSERT_TRUE(d.request);
    EXPECT_TRUE(d.request->enable);
}

// The client sends 11 bytes; fewer give no breakpoints, mode 0 and an empty range.
TEST(DzrpDecode, ContinueNeedsElevenBytes) {
    const Bytes full{1, 0x34, 0x12, 0, 0x78, 0x56, 2, 0x00, 0x80, 0xFF, 0x80};
    DzrpDispatch d = dzrp_decode_command(kCmdContinue, full);
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->bp1, std::optional<uint16_t>(0x1234));
    EXPECT_EQ(d.request->bp2, std::nullopt);
    EXPECT_EQ(d.request->number, 2);
    EXPECT_EQ(d.request->range_start, 0x8000);
    EXPECT_EQ(d.request->range_end, 0x80FF);

    d = dzrp_decode_command(kCmdContinue, Bytes(full.begin(), full.begin() + 10));
    ASSERT_TRUE(d.request);
    EXPECT_EQ(d.request->bp1, std::nullopt);
    EXPECT_EQ(d.request->number, 0);
    EXPECT_EQ(d.request->range_end, 0);
}

TEST(DzrpDecode, BreakpointBankByteIsThePagePlusOne) {
    struct Case {
        Bytes payload;
        std::optional<uint8_t> page;
        std::string condition;
    };
    const Case cases[] = {
        {{0x00, 0x80}, std::nullopt, ""},
        {{0x00, 0x80, 0x0B}, 10, ""},
        {{0x00, 0x80, 0x00}, std::nullopt, ""},
        {{0x00, 0x80, 0x0B, 'a', '=', '=', '1', 0, 'x'}, 10, "a==1"},
        {{0x00, 0x80, 0x01, 'h', 'l', 0xFF}, 0, "hl\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        const DzrpDispatch d = dzrp_decode_command(kCmdAddBreakpoint, c.payload);
        ASSERT_TRUE(d.request);
        EXPECT_EQ(d.request->address, 0x8000);
        EXPECT_EQ(d.request->page, c.page);
        EXPECT_EQ(d.request->condition, c.condition);
    }
}

TEST(DzrpDecode, InitTextsAreUtf8UpToTheZero) {
    const auto init = dzrp_parse_init(Bytes{2, 1, 0, 'D', 'e', 0, 'x'});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->major, 2);
    EXPECT_EQ(init->minor, 1);
    EXPECT_EQ(init->patch, 0);
    EXPECT_EQ(init->client, "De");
    EXPECT_FALSE(dzrp_parse_init(Bytes{2, 1}));
    EXPECT_EQ(dzrp_parse_init(Bytes{2, 1, 0})->client, "");
    EXPECT_EQ(dzrp_read_cstring(Bytes{'a', 0xC3, 0xA9, 0x80, 'b', 0xE2, 0x82}),
              "a\xC3\xA9\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // Init is sent however short its payload.
    EXPECT_TRUE(dzrp_decode_command(kCmdInit, Bytes{2, 1}).request);
}

// What the client gets when the emulation side answers, and when it never does.
TEST(DzrpEncode, ResponsePayloads) {
    struct Case {
        K kind;
        std::optional<DzrpReply> reply;
        Bytes payload;
    };
    const Bytes rejected{1,   'b', 'a', 'n', 'k', ' ', 'w', 'r', 'i', 't', 'e',
                         ' ', 'r', 'e', 'j', 'e', 'c', 't', 'e', 'd', 0};
    const Case cases[] = {
        {K::ReadMem, DzrpReply{{1, 2}, 0}, {1, 2}},
        {K::ReadMem, std::nullopt, {}},
        {K::GetSpritesPalette, std::nullopt, Bytes(512, 0)},
        {K::GetSpritesClipWindowAndControl, DzrpReply{{}, 0xAA'0504030201}, {1, 2, 3, 4, 5}},
        {K::GetSpritesClipWindowAndControl, std::nullopt, {0, 0, 0, 0, 0}},
        {K::GetTbblueReg, DzrpReply{{}, 0x54}, {0x54}},
        {K::GetTbblueReg, std::nullopt, {0}},
        {K::ReadPort, DzrpReply{{}, 0x1F}, {0x1F}},
        {K::ReadPort, std::nullopt, {0xFF}},
        {K::SetSlot, DzrpReply{{}, 1}, {0}},
        {K::SetSlot, DzrpReply{{}, 0}, {1}},
        {K::SetSlot, std::nullopt, {1}},
        {K::WriteBank, DzrpReply{{}, 1}, {0, 0}},
        {K::WriteBank, DzrpReply{{}, 0}, rejected},
        {K::WriteBank, std::nullopt, rejected},
        {K::AddBreakpoint, DzrpReply{{}, 0x0102}, {2, 1}},
        {K::AddBreakpoint, std::nullopt, {0, 0}},
        {K::ExecAsm, std::nullopt, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {K::SetRegister, DzrpReply{{}, 7}, {}},
        {K::Pause, std::nullopt, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(dzrp_response_payload(c.kind, c.reply), c.payload) << int(c.kind);
    EXPECT_EQ(dzrp_exec_asm_reply(0, 0x0544, 0x0102, 0x0304, 0x0506), (Bytes{0, 0x44, 5, 2, 1, 4, 3, 6, 5}));
}

TEST(DzrpEncode, Frames) {
    EXPECT_EQ(dzrp_notice_frame(DzrpPauseNotice{"pause", 0x8000, 1, 0}),
              (Bytes{0x0C, 0, 0, 0, 0, 1, 1, 0x00, 0x80, 0, 'p', 'a', 'u', 's', 'e', 0}));
    EXPECT_EQ(dzrp_response_frame(9, Bytes{}), (Bytes{1, 0, 0, 0, 9}));
    EXPECT_EQ(dzrp_response_frame(3, Bytes{7, 8}), (Bytes{3, 0, 0, 0, 3, 7, 8}));
}

// The server against a stand-in for the frame loop that answers ReadMem with its size in bytes of 0xAB, holds
// a Pause until `release` is set, and drops Init's reply when told to.
class DzrpServerTest : public testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = make_channel<DzrpRequest>();
        auto [ntx, nrx] = make_channel<DzrpPauseNotice>();
        notices.emplace(std::move(ntx));
        auto server = DzrpServer::start("127.0.0.1", 0, std::move(tx), std::move(nrx));
        ASSERT_TRUE(server) << server.error().message();
        server_ = std::move(*server);
        loop_ = std::thread([rx = std::move(rx), this]() mutable {
            while (auto r = rx.recv()) {
                ++requests;
                if (r->kind == K::ReadMem) {
                    r->reply->send(DzrpReply{Bytes(r->size, 0xAB), 0});
                } else if (r->kind == K::Pause) {
                    while (!release) std::this_thread::sleep_for(1ms);
                    r->reply->send(DzrpReply{});
                } else if (r->kind == K::Init && drop_init) {
                    // the reply sender goes with the request
                } else if (r->reply) {
                    r->reply->send(DzrpReply{{0}, 0});
                }
            }
        });
    }
    void TearDown() override {
        release = true;
        server_.reset();
        if (loop_.joinable()) loop_.join();
    }
    DzrpClient client() { return DzrpClient("127.0.0.1", server_->port()); }

    std::optional<Sender<DzrpPauseNotice>> notices;
    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    std::atomic<bool> drop_init{false};
    std::unique_ptr<DzrpServer> server_;
    std::thread loop_;
};

TEST_F(DzrpServerTest, LengthCapClosesAboveSixteenMebibytes) {
    DzrpClient c = client();
    ASSERT_TRUE(c.connected());
    const Bytes big(0x01000000, 0x5A);
    EXPECT_EQ(c.command(kCmdLoopback, big), big);
    EXPECT_TRUE(c.send_raw(DzrpClient::frame(0x01000001, 6, kCmdLoopback, {})));
    EXPECT_TRUE(c.closed_by_peer());
    DzrpClient next = client();
    EXPECT_EQ(next.command(kCmdLoopback, {1}), Bytes{1});
}

TEST_F(DzrpServerTest, NoticesWaitForTheResponseInProgress) {
    DzrpClient c = client();
    ASSERT_TRUE(c.connected());
    // Sent before any client is served: it reaches this one.
    notices->send(DzrpPauseNotice{"early", 0x1234, 2, 3});
    EXPECT_EQ(c.command(kCmdReadMem, {0, 0, 0x80, 3, 0}), (Bytes{0xAB, 0xAB, 0xAB}));
    auto early = c.notice();
    ASSERT_TRUE(early);
    EXPECT_EQ(early->text, "early");
    EXPECT_EQ(early->pc, 0x1234);
    EXPECT_EQ(early->bank, 3);
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        notices->send(DzrpPauseNotice{"pause", 0x8000, 1, 0});
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    EXPECT_EQ(c.command(kCmdPause), Bytes{});
    EXPECT_EQ(c.notices_waiting(), 0u);  // the notice came after the response
    auto n = c.notice();
    late.join();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 1);
}

// Stops while nobody is connected are not kept for ever: a client arriving much later hears none of them.
TEST_F(DzrpServerTest, NoticesWithoutAClientAreDropped) {
    for (int i = 0; i < 1000; ++i) notices->send(DzrpPauseNotice{"stopped", 0x8000, 2, 2});
    std::this_thread::sleep_for(300ms);
    DzrpClient c = client();
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.command(kCmdLoopback, {7}), Bytes{7});
    EXPECT_EQ(c.notices_waiting(), 0u);
}

TEST_F(DzrpServerTest, ShortPayloadsNeverReachTheMachine) {
    DzrpClient c = client();
    EXPECT_EQ(c.command(kCmdReadMem, {0, 0, 0x80, 4}), Bytes{});
    EXPECT_EQ(c.command(kCmdSetSlot, {1}), Bytes{1});
    EXPECT_EQ(c.command(13), Bytes{});
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(c.command(kCmdReadMem, {0, 0, 0x80, 1, 0}), Bytes{0xAB});
    EXPECT_EQ(requests, 1);
}

TEST_F(DzrpServerTest, OneClientAtATimeAndCloseLetsTheNextIn) {
    DzrpClient first = client();
    EXPECT_EQ(first.command(kCmdLoopback, {1}), Bytes{1});
    DzrpClient second = client();
    ASSERT_TRUE(second.connected());
    EXPECT_FALSE(second.command(kCmdLoopback, {2}, 300ms));
    EXPECT_EQ(first.command(kCmdClose), Bytes{});
    EXPECT_TRUE(first.closed_by_peer());
    EXPECT_EQ(second.response(), Bytes{2});
}

TEST_F(DzrpServerTest, InitWithoutAReplyEndsTheConnection) {
    drop_init = true;
    DzrpClient c = client();
    EXPECT_EQ(c.command(kCmdInit, {2, 1, 0, 0}), Bytes{});
    EXPECT_TRUE(c.closed_by_peer());
}

// A client that sends without reading: the server reads at most a few frames ahead of the one it serves.
TEST_F(DzrpServerTest, ReadsOnlyAFewFramesAhead) {
    DzrpClient c = client();
    const Bytes pause = DzrpClient::frame(0, 1, kCmdPause, {});
    ASSERT_TRUE(c.send_raw(pause));
    while (requests == 0) std::this_thread::sleep_for(1ms);
    // While Pause is held, 64 frames of 1 MiB are sent from a thread; the socket buffers take only a few MiB.
    std::atomic<int> sent{0};
    std::thread sender([&] {
        const Bytes frame = DzrpClient::frame(1 << 20, 2, kCmdLoopback, Bytes(1 << 20, 1));
        for (int i = 0; i < 64 && c.send_raw(frame); ++i) ++sent;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(sent, 32);
    release = true;
    int responses = 0;
    while (c.any_frame()) {
        if (++responses == 65) break;
    }
    sender.join();
    EXPECT_EQ(sent, 64);
    EXPECT_EQ(responses, 65);
}

}  // namespace
