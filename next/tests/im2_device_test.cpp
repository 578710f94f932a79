// The IM2 daisy chain: one peripheral's walk through request, acknowledge and service, the inputs that raise a
// request, a higher peripheral holding the acknowledge from a lower one, and the savestate record.
#include <gtest/gtest.h>

#include <vector>

#include "machines/state_codec.h"
#include "next/im2_device.h"

namespace {

using Inputs = std::array<Im2Inputs, kIm2Peripherals>;

// Bus cycles as the caller signals them, in IM 2.
constexpr Im2Signals kMemory{true, true, true, false, false};
// Differs from kMemory only in the second flag, M1, which is low here.
constexpr Im2Signals kFetch{true, false, true, false, false};
// Third flag apart, this equals kFetch, so that flag alone tells an acknowledge from an opcode
// fetch.
constexpr Im2Signals kIntAck{true, false, false, false, false};
constexpr Im2Signals kReti{true, true, true, true, true};
// The IM 1 variants clear only the first flag, the IM 2 mode, so a walk step using them shows that
// the mode alone blocks the transition.
constexpr Im2Signals kIntAckIm1{false, false, false, false, false};
constexpr Im2Signals kRetiIm1{false, true, true, true, true};

// One bus cycle and what must hold once it has been stepped; first_active is -1 when no peripheral
// is requesting or acknowledged.
struct WalkStep {
    Im2Signals s;
    Im2State after;
    int first_active;
    const char* what;
};

TEST(Im2Device, PeripheralWalksRequestAcknowledgeServiceAndBack) {
    Im2Device im2;
    Inputs in{};
    in[11] = {true, false, true, false};  // the ULA's frame interrupt, held high throughout

    // The rows share one device, so their order matters. A request latched in one step moves the
    // state only in a later step with M1 high: row one leaves S0, row two has M1 low, row three
    // reaches Req.
    const std::vector<WalkStep> walk{
        {kMemory, Im2State::S0, -1, "the edge latches a request"},
        {kFetch, Im2State::S0, -1, "M1 low holds it back"},
        {kMemory, Im2State::Req, 11, "M1 high: request"},
        {kFetch, Im2State::Req, 11, "an opcode fetch is no acknowledge"},
        {kIntAckIm1, Im2State::Req, 11, "no acknowledge outside IM 2"},
        {kIntAck, Im2State::Ack, 11, "interrupt acknowledge cycle"},
        {kIntAck, Im2State::Ack, 11, "M1 still low"},
        {kMemory, Im2State::Isr, -1, "M1 high: in service"},
        {kFetch, Im2State::Isr, -1, "waits for RETI"},
        {kRetiIm1, Im2State::Isr, -1, "RETI outside IM 2"},
        {kReti, Im2State::S0, -1, "RETI ends the service"},
        {kMemory, Im2State::S0, -1, "a held line raises no new request"},
    };
    EXPECT_TRUE(im2.is_idle());
    for (const WalkStep& w : walk) {
        im2.step(in, w.s);
        EXPECT_EQ(im2.periph[11].state, w.after) << w.what;
        EXPECT_EQ(im2.first_active(), w.first_active) << w.what;
        // S0 alone is not idle: after the first two rows the state is still S0 but a request is
        // pending. In service is not idle either, although first_active is already -1.
        EXPECT_EQ(im2.is_idle(), w.after == Im2State::S0 && !im2.periph[11].im2_int_req) << w.what;
    }
    EXPECT_FALSE(im2.periph[11].im2_int_req);
    // Acknowledge and RETI use up the request but leave the status bit set.
    EXPECT_TRUE(im2.periph[11].int_status);
    EXPECT_TRUE(im2.is_idle());

    in[11].int_req = false;
    // The line must be seen low for one step, or raising it again would be no edge. The status bit
    // still set from before does not block the new request.
    im2.step(in, kMemory);
    in[11].int_req = true;
    im2.step(in, kMemory);
    EXPECT_TRUE(im2.periph[11].im2_int_req) << "a new edge requests again";
    EXPECT_FALSE(im2.is_idle());
}

struct InputCase {
    Im2Inputs in;
    // Preloaded so that the clear rows start from a set bit; from false, a clear would change
    // nothing visible.
    bool status_before;
    bool im2_int_req;
    bool int_status;
    const char* what;
};

class Im2Request : public testing::TestWithParam<InputCase> {};

TEST_P(Im2Request, SetTheRequestAndStatus) {
    const InputCase& c = GetParam();
    Im2Device im2;
    im2.periph[4].int_status = c.status_before;
    Inputs in{};
    in[4] = c.in;
    // A fresh device has seen the line low, so int_req true in this single step counts as an edge.
    // The state stays S0 in every row because the latch takes effect one step later.
    im2.step(in, kMemory);
    EXPECT_EQ(im2.periph[4].im2_int_req, c.im2_int_req) << c.what;
    EXPECT_EQ(im2.periph[4].int_status, c.int_status) << c.what;
    EXPECT_EQ(im2.periph[4].state, Im2State::S0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    OneStep, Im2Request,
    testing::Values(InputCase{{true, false, true, false}, false, true, true, "enabled edge"},
                    InputCase{{true, false, false, false}, false, false, true, "disabled edge: status only"},
                    InputCase{{false, true, false, false}, false, true, true, "unqualified request"},
                    InputCase{{false, false, false, true}, true, false, false, "clear"},
                    InputCase{{true, false, false, true}, true, false, true, "an edge wins over clear"}));

struct BlockCase {
    Im2State higher;
    Im2State lower_after;
    const char* what;
};

class Im2Chain : public testing::TestWithParam<BlockCase> {};

TEST_P(Im2Chain, HigherPeripheralHoldsTheAcknowledge) {
    const BlockCase& c = GetParam();
    Im2Device im2;
    // A lower index means higher priority, so 3 sits ahead of 9 in the chain.
    im2.periph[3].state = c.higher;
    im2.periph[3].im2_int_req = c.higher != Im2State::S0;
    im2.periph[9].state = Im2State::Req;
    im2.periph[9].im2_int_req = true;
    im2.step(Inputs{}, kIntAck);
    EXPECT_EQ(im2.periph[9].state, c.lower_after) << c.what;
    // A peripheral in service blocks 9 from being acknowledged, yet first_active skips it and
    // gives 9, which is still in Req. With 3 in Req or Ack the answer is 3.
    EXPECT_EQ(im2.first_active(), c.higher == Im2State::S0 || c.higher == Im2State::Isr ? 9 : 3) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Priority, Im2Chain,
                         testing::Values(BlockCase{Im2State::S0, Im2State::Ack, "quiet higher: acknowledged"},
                                         BlockCase{Im2State::Req, Im2State::Req, "higher request wins"},
                                         BlockCase{Im2State::Ack, Im2State::Req, "higher acknowledged"},
                                         BlockCase{Im2State::Isr, Im2State::Req, "higher in service"}));

TEST(Im2Device, RetiReachesOnlyTheHighestService) {
    Im2Device im2;
    im2.periph[0].state = Im2State::Isr;
    im2.periph[5].state = Im2State::Isr;
    // Peripheral 5 must not see 0 leave service within the same step, or one RETI would end both;
    // the second RETI is what releases 5.
    im2.step(Inputs{}, kReti);
    EXPECT_EQ(im2.periph[0].state, Im2State::S0);
    EXPECT_EQ(im2.periph[5].state, Im2State::Isr);
    EXPECT_FALSE(im2.is_idle());
    im2.step(Inputs{}, kReti);
    EXPECT_EQ(im2.periph[5].state, Im2State::S0);
    EXPECT_TRUE(im2.is_idle());

    im2.periph[2] = {Im2State::Ack, true, true, true, true};
    im2.reset();
    EXPECT_EQ(im2, Im2Device{});
}

TEST(Im2Device, SavestateRecordRoundTrips) {
    Im2Device im2;
    // The two flag patterns are complementary, 1 0 1 0 and 0 1 0 1, so a neighbouring pair written
    // in swapped order would show in the bytes.
    im2.periph[0] = {Im2State::Isr, true, false, true, false};
    im2.periph[13] = {Im2State::Ack, false, true, false, true};
    StateWriter w;
    w.write(im2);
    // Eight bytes each: the state as four bytes, low byte first, then four one-byte flags. Isr is
    // stored as 3 and Ack as 2. Fatal on mismatch, since the slices below rely on the size.
    ASSERT_EQ(w.bytes.size(), kIm2Peripherals * 8);
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 8),
              (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.end() - 8, w.bytes.end()), (std::vector<uint8_t>{2, 0, 0, 0, 0, 1, 0, 1}));

    StateReader r(w.bytes);
    Im2Device back;
    r.read(back);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(back, im2);

    std::vector<uint8_t> bad = w.bytes;
    bad[0] = 4;  // no such state
    StateReader rb(bad);
    // Only the reported failure is checked; what back holds after a rejected record is left open.
    rb.read(back);
    EXPECT_FALSE(rb.ok());
}

}  // namespace
