// The CTC: programming through the ports, counting in timer and counter mode, the interrupt walk with its
// acknowledge and RETI, the NextReg read-outs, a restored time constant of 0, and the savestate record.
#include <gtest/gtest.h>

#include <vector>

#include "machines/state_codec.h"
#include "next/ctc.h"

namespace {

// Drives a Ctc on its own, with no machine around it, through port writes, clock advances and
// direct access to its channel fields. Timing tests program a channel, pass a number of clocks to
// advance and check the count, the prescaler remainder and the pending flag; channel 1 often
// serves as a meter for channel 0. Interrupt tests set the pending flags by hand, so they need no
// clocks. Every test builds its own Ctc, so none depends on another's state or order.
constexpr uint8_t kTimer16 = 0x05;   // control word, time constant follows
constexpr uint8_t kTimer256 = 0x25;  // the same with prescaler 256
constexpr uint8_t kCounter = 0x45;   // counter mode
constexpr uint8_t kIntEnable = 0x80;

// The control word must have bit 2 set, as the three mode constants do; it makes the channel take
// the next write as its time constant. Without it the second write would be decoded as a control
// or vector word.
void program(Ctc& ctc, unsigned n, uint8_t control, uint8_t tc) {
    ctc.write_port(n, control);
    ctc.write_port(n, tc);
}

// Channel 1 in counter mode with time constant 256 counts channel 0's zero counts (fewer than 256 here).
unsigned zero_counts_of_channel_0(const Ctc& ctc) { return 256u - ctc.ch[1].down; }

TEST(Ctc, TimeConstantZeroIs256AndReadsZero) {
    Ctc ctc;
    program(ctc, 2, kTimer16, 0);
    EXPECT_EQ(ctc.ch[2].tc, 256);
    EXPECT_EQ(ctc.ch[2].down, 256);
    EXPECT_EQ(ctc.read_port(2), 0);
    EXPECT_TRUE(ctc.ch[2].running);
    // Sixteen clocks are one prescaler period, so the count goes from 256, which reads as 0 in
    // eight bits, to 255.
    ctc.advance(16);
    EXPECT_EQ(ctc.read_port(2), 255);
}

struct TimerCase {
    uint8_t control;
    uint8_t tc;
    std::vector<uint32_t> ticks;  // one advance each
    uint16_t down;
    uint32_t presc_acc;
    unsigned zero_counts;
    bool pending;
    const char* what;
};

class CtcTimer : public testing::TestWithParam<TimerCase> {};

// Channel 1 starts at 256 and drops by one for each zero count of channel 0, so one run checks
// both the count and how often it wrapped. For time constant 7 and 16 * 213 clocks, 213 steps make
// 30 zero counts (210 steps), and the 3 left over take the count from 7 to 4.
TEST_P(CtcTimer, CountsPrescaledTicks) {
    const TimerCase& c = GetParam();
    Ctc ctc;
    program(ctc, 0, c.control, c.tc);
    program(ctc, 1, kCounter, 0);
    for (uint32_t t : c.ticks) ctc.advance(t);
    EXPECT_EQ(ctc.ch[0].down, c.down) << c.what;
    EXPECT_EQ(ctc.ch[0].presc_acc, c.presc_acc) << c.what;
    EXPECT_EQ(zero_counts_of_channel_0(ctc), c.zero_counts) << c.what;
    EXPECT_EQ(ctc.ch[0].int_pending, c.pending) << c.what;
}

// In the carry case each 12,850 is 50 steps of 256 with 50 left, so the remainders add up to 100.
// In the last case 255 + 0xFFFFFFFF is 2^32 + 254: 2^24 steps with 254 left, and 16 steps past the
// last zero count leave 84. A 32-bit sum would wrap to 254 and count nothing.
INSTANTIATE_TEST_SUITE_P(
    Modes, CtcTimer,
    testing::Values(
        TimerCase{kTimer16 | kIntEnable, 1, {32}, 1, 0, 2, true, "prescaler 16, tc 1: 4 T-states, 2 zero counts"},
        TimerCase{kTimer16 | kIntEnable, 1, {15}, 1, 15, 0, false, "prescaler 16, one tick short"},
        TimerCase{kTimer16, 1, {32}, 1, 0, 2, false, "interrupt disabled: counts, nothing pending"},
        TimerCase{kTimer16, 7, {16 * 213}, 4, 0, 30, false, "30 zero counts in one call"},
        TimerCase{kTimer256 | kIntEnable, 100, {25'599}, 1, 255, 0, false, "prescaler 256, one tick short"},
        TimerCase{kTimer256 | kIntEnable, 100, {25'600}, 100, 0, 1, true, "prescaler 256, tc 100: 25,600 ticks"},
        TimerCase{kTimer256 | kIntEnable, 100, {25'900}, 99, 44, 1, true, "leftover ticks stay in presc_acc"},
        TimerCase{kTimer256 | kIntEnable, 100, {12'850, 12'850}, 100, 100, 1, true, "carry across calls"},
        // 2^24 clocks: 167,772 zero counts, of which channel 1 shows the last 92.
        TimerCase{kTimer256 | kIntEnable, 100, {255, 0xFFFFFFFF}, 84, 254, 92, true,
                  "a long hold's ticks and the remainder pass 32 bits together"}));

TEST(Ctc, CounterModeCountsZeroCountsOfTheChannelBefore) {
    Ctc ctc;
    program(ctc, 0, kTimer16, 1);
    program(ctc, 1, kCounter | kIntEnable, 3);
    program(ctc, 2, kCounter, 0);
    // Channel 1 goes 3, 2, 1, 3, 2, 1, 3, 2: two zero counts, which take channel 2 from 256 to
    // 254. The two further counts below complete its third round.
    ctc.advance(16 * 7);  // channel 0: 7 zero counts in one call
    EXPECT_EQ(ctc.ch[1].down, 2);
    EXPECT_TRUE(ctc.ch[1].int_pending);
    EXPECT_EQ(ctc.ch[2].down, 254);
    ctc.advance(16 * 2);
    EXPECT_EQ(ctc.ch[1].down, 3);
    EXPECT_EQ(ctc.ch[2].down, 253);
    EXPECT_EQ(ctc.ch[1].presc_acc, 0u);

    ctc.write_port(0, 0x03);  // software reset stops channel 0, and with it the chain behind
    EXPECT_FALSE(ctc.ch[0].running);
    ctc.advance(16 * 100);
    EXPECT_EQ(ctc.ch[1].down, 3);
    EXPECT_EQ(ctc.ch[2].down, 253);
}

// Channel 0 has no channel before it to supply counts, so clocks alone must change neither its
// count nor its prescaler remainder.
TEST(Ctc, ChannelZeroInCounterModeNeverCounts) {
    Ctc ctc;
    program(ctc, 0, kCounter | kIntEnable, 5);
    ctc.advance(1'000'000);
    EXPECT_EQ(ctc.ch[0].down, 5);
    EXPECT_EQ(ctc.ch[0].presc_acc, 0u);
    EXPECT_FALSE(ctc.ch[0].int_pending);
}

TEST(Ctc, PortsFourToSevenAreNotConnected) {
    Ctc ctc;
    program(ctc, 0, kTimer16, 9);
    // The copy exposes a port number reduced to its low two bits: port 4 would then reprogram and
    // stop channel 0, and would read 9 instead of 0.
    const Ctc before = ctc;
    for (unsigned n = 4; n < 8; ++n) {
        ctc.write_port(n, kTimer16);
        ctc.write_port(n, 0x20);
        ctc.write_port(n, 0x03);
        EXPECT_EQ(ctc.read_port(n), 0) << n;
    }
    EXPECT_EQ(ctc, before);
    EXPECT_EQ(ctc.read_port(0), 9);
}

TEST(Ctc, VectorWordsAndControlWords) {
    Ctc ctc;
    ctc.write_port(1, kTimer16);
    ctc.write_port(1, 0x10);  // bit 0 clear, but a time constant is due
    EXPECT_EQ(ctc.ch[1].tc, 0x10);
    EXPECT_TRUE(ctc.ch[1].running);
    EXPECT_EQ(ctc.vector_base, 0);
    // Bit 0 is clear and no time constant is due on channel 3, so this is a vector word. Only its
    // top five bits are kept: 0x2E becomes 0x28.
    ctc.write_port(3, 0x2E);
    EXPECT_EQ(ctc.vector_base, 0x28);

    ctc.advance(16 * 5);
    ctc.ch[1].int_pending = true;
    const Ctc::Channel counting = ctc.ch[1];
    ctc.write_port(1, 0xB1);  // a control word without reset keeps the count going
    EXPECT_EQ(ctc.ch[1].control, 0xB1);
    EXPECT_TRUE(ctc.ch[1].running);
    EXPECT_FALSE(ctc.ch[1].tc_follows);
    // Reset only stops the channel: the count, the prescaler remainder and a pending interrupt all
    // stay as they were.
    ctc.write_port(1, 0x03);
    EXPECT_FALSE(ctc.ch[1].running);
    EXPECT_EQ(ctc.ch[1].down, counting.down);
    EXPECT_EQ(ctc.ch[1].presc_acc, counting.presc_acc);
    EXPECT_TRUE(ctc.ch[1].int_pending);
    EXPECT_FALSE(ctc.running_any());
}

TEST(Ctc, NextRegEnablesAndPendingBits) {
    Ctc ctc;
    const std::array<uint8_t, 4> controls{0x00, 0xFF, 0x41, 0xA1};
    for (unsigned n = 0; n < 4; ++n) ctc.ch[n].control = controls[n];
    // Only bit 7 of each control word may change. The low nibble 0101 sets it for channels 0 and 2
    // and clears it for 1 and 3, so 0xFF becomes 0x7F.
    ctc.set_int_enables(0xF5);  // bits 4-7 name no channel
    EXPECT_EQ(ctc.ch[0].control, 0x80);
    EXPECT_EQ(ctc.ch[1].control, 0x7F);
    EXPECT_EQ(ctc.ch[2].control, 0xC1);
    EXPECT_EQ(ctc.ch[3].control, 0x21);
    EXPECT_EQ(ctc.int_enables(), 0x05);

    ctc.ch[1].int_pending = true;
    ctc.ch[3].int_pending = true;
    // Channels 1 and 3 have their enables clear here, so the pending bits are reported whether or
    // not a channel may interrupt.
    EXPECT_EQ(ctc.pending_bits(), 0x0A);
}

// The lowest-numbered channel that is both pending and enabled wins, and request gives -1 when
// none may interrupt. A channel in service blocks those after it even while they are pending.
TEST(Ctc, ChannelInServiceHoldsOffTheLowerOnesUntilReti) {
    Ctc ctc;
    for (auto& c : ctc.ch) c.control = kIntEnable;
    ctc.ch[2].control = 0;  // pending without its enable never requests
    for (auto& c : ctc.ch) c.int_pending = true;
    ctc.ch[0].int_pending = false;
    EXPECT_EQ(ctc.request(), 1);

    ctc.ch[0].int_pending = true;
    EXPECT_EQ(ctc.request(), 0);
    ctc.acknowledge();
    EXPECT_FALSE(ctc.ch[0].int_pending);
    EXPECT_TRUE(ctc.ch[0].int_in_service);
    EXPECT_EQ(ctc.request(), -1);

    ctc.reti();
    EXPECT_FALSE(ctc.ch[0].int_in_service);
    EXPECT_EQ(ctc.request(), 1);
    ctc.acknowledge();
    EXPECT_EQ(ctc.request(), -1);
    ctc.reti();
    EXPECT_EQ(ctc.request(), 3);
    ctc.acknowledge();
    ctc.acknowledge();  // nothing left to acknowledge: no change
    // Channel 2's flag is still set, since without its enable it was never acknowledged.
    EXPECT_EQ(ctc.pending_bits(), 0x04);
    EXPECT_TRUE(ctc.ch[3].int_in_service);
}

TEST(Ctc, RestoredTimeConstantZeroCountsAs256) {
    Ctc ctc;
    // The fields are set directly because a 0 written through the port is stored as 256, so only a
    // restored record can hold a 0.
    ctc.ch[0] = Ctc::Channel{kTimer16, 0, 1, 0, false, true, false, false};
    ctc.ch[1] = Ctc::Channel{kCounter, 0, 256, 0, false, true, false, false};
    // The first step ends the count of 1, two full rounds of 256 give two more zero counts, and
    // the last 5 steps leave 251.
    ctc.advance(16 * (1 + 2 * 256 + 5));
    EXPECT_EQ(ctc.ch[0].down, 251);
    EXPECT_EQ(zero_counts_of_channel_0(ctc), 3u);

    ctc.ch[0].presc_acc = 0xFFFFFFF0;  // and the longest call still ends
    ctc.advance(0xFFFFFFFF);
    // Only the range is checked here: a count must stay within 1 to 256 whatever the remainder and
    // clocks add up to.
    EXPECT_GE(ctc.ch[0].down, 1);
    EXPECT_LE(ctc.ch[0].down, 256);
    EXPECT_GE(ctc.ch[1].down, 1);
    EXPECT_LE(ctc.ch[1].down, 256);
}

TEST(Ctc, ResetRestoresThePowerOnRecord) {
    Ctc ctc;
    EXPECT_FALSE(ctc.running_any());
    program(ctc, 3, kTimer256 | kIntEnable, 7);
    // With bit 0 clear this is a vector word, so reset has a changed vector base to restore as
    // well as channel 3.
    ctc.write_port(0, 0x48);
    ctc.advance(256 * 7);
    EXPECT_TRUE(ctc.running_any());
    ctc.reset();
    EXPECT_EQ(ctc, Ctc{});
    EXPECT_EQ(ctc.ch[3].tc, 256);
}

TEST(Ctc, SavestateRecordRoundTrips) {
    Ctc ctc;
    // Every byte of the wide fields differs, so a swapped field or byte order shows up in the
    // expected bytes below. A channel takes 1 + 2 + 2 + 4 bytes and four flags, 13 in all, low
    // byte first.
    ctc.ch[0] = Ctc::Channel{0x12, 0x0134, 0x0056, 0x789ABCDE, true, false, true, false};
    for (unsigned n = 1; n < 4; ++n)
        ctc.ch[n] = Ctc::Channel{static_cast<uint8_t>(0xC5 + n),
                                 static_cast<uint16_t>(n * 50),
                                 static_cast<uint16_t>(n),
                                 3 * n,
                                 false,
                                 true,
                                 n != 2,
                                 n == 3};
    ctc.vector_base = 0xA8;

    StateWriter w;
    w.write(ctc);
    ASSERT_EQ(w.bytes.size(), 4u * 13 + 1);
    const std::vector<uint8_t> first{0x12, 0x34, 0x01, 0x56, 0x00, 0xDE, 0xBC, 0x9A, 0x78, 1, 0, 1, 0};
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 13), first);
    EXPECT_EQ(w.bytes.back(), 0xA8);

    StateReader r(w.bytes);
    Ctc back;
    r.read(back);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(back, ctc);

    // One byte short cuts off just the vector base, the last field, and the read must still report
    // failure.
    StateReader short_input(std::span<const uint8_t>(w.bytes.data(), w.bytes.size() - 1));
    short_input.read(back);
    EXPECT_FALSE(short_input.ok());
}

}  // namespace
