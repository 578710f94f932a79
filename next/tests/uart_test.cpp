// The UARTs: the status byte, receive reads from a restored FIFO, the prescaler halves, the select port, the
// framing port's FIFO reset, the refusal of restored positions outside the FIFO, and the savestate record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machines/state_codec.h"
#include "next/uart.h"

namespace {

// A UART restored with `count` bytes from `head` on, the FIFO otherwise filled with a pattern.
Uart restored(uint64_t head, size_t count, bool near = false) {
    Uart u;
    for (size_t i = 0; i < kUartFifoSize; ++i) u.rx_fifo[i] = static_cast<uint8_t>(i * 7 + 3);
    u.rx_head = head;
    u.rx_tail = (head + count) % kUartFifoSize;
    u.rx_empty = count == 0;
    u.rx_full_near = near;
    return u;
}

struct StatusCase {
    uint64_t head;
    size_t count;
    bool near;
    uint8_t status;
    const char* what;
};

class UartStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(UartStatus, ReadsFromTheTransmitPort) {
    const StatusCase& c = GetParam();
    UartSet set;
    set.uarts[0] = restored(c.head, c.count, c.near);
    EXPECT_EQ(set.uarts[0].held(), c.count) << c.what;
    EXPECT_EQ(set.read(kUartTxPort), c.status) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Fifo, UartStatus,
                         testing::Values(StatusCase{0, 0, false, 0x10, "empty"},
                                         StatusCase{100, 3, false, 0x11, "three bytes"},
                                         StatusCase{500, 400, true, 0x19, "near full, wrapping"},
                                         StatusCase{7, 512, false, 0x15, "full"},
                                         StatusCase{7, 512, true, 0x1D, "full, near flag saved"}));

TEST(Uart, EmptyReceiveReturnsTheHeadByteAndChangesNothing) {
    UartSet fresh;
    EXPECT_EQ(fresh.read(kUartRxPort), 0);
    EXPECT_EQ(fresh, UartSet{});

    UartSet set;
    set.uarts[0] = restored(42, 0);
    const UartSet before = set;
    EXPECT_EQ(set.read(kUartRxPort), set.uarts[0].rx_fifo[42]);
    EXPECT_EQ(set.read(kUartRxPort), set.uarts[0].rx_fifo[42]);
    EXPECT_EQ(set, before);
}

TEST(Uart, ReceiveReturnsTheBytesInOrderAcrossTheWrap) {
    UartSet set;
    set.uarts[0] = restored(510, 3);
    const Uart& u = set.uarts[0];
    const std::vector<uint8_t> expected{u.rx_fifo[510], u.rx_fifo[511], u.rx_fifo[0]};
    std::vector<uint8_t> got, status;
    for (int i = 0; i < 3; ++i) {
        got.push_back(set.read(kUartRxPort));
        status.push_back(set.read(kUartTxPort));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(status, (std::vector<uint8_t>{0x11, 0x11, 0x10}));
    EXPECT_EQ(u.rx_head, 1u);
    EXPECT_TRUE(u.rx_empty);
}

TEST(Uart, NearFullFollowsTheBytesLeftAfterEachRead) {
    UartSet set;
    set.uarts[0] = restored(7, 512);
    const Uart& u = set.uarts[0];
    EXPECT_EQ(set.read(kUartRxPort), u.rx_fifo[7]);
    EXPECT_EQ(u.held(), 511u);
    EXPECT_TRUE(u.rx_full_near);
    EXPECT_EQ(set.read(kUartTxPort), 0x19);
    while (u.held() > 384) set.read(kUartRxPort);
    EXPECT_TRUE(u.rx_full_near) << "384 left is still three quarters full";
    set.read(kUartRxPort);
    EXPECT_FALSE(u.rx_full_near);
    EXPECT_EQ(set.read(kUartTxPort), 0x11);
}

struct PrescalerCase {
    std::vector<uint8_t> writes;
    uint16_t lsb;
};

class UartPrescaler : public testing::TestWithParam<PrescalerCase> {};

TEST_P(UartPrescaler, LowPortWritesOneHalfAtATime) {
    UartSet set;
    for (uint8_t v : GetParam().writes) set.write(kUartRxPort, v);
    EXPECT_EQ(set.uarts[0].prescalar_lsb, GetParam().lsb);
    EXPECT_EQ(set.uarts[1].prescalar_lsb, 0);
}

INSTANTIATE_TEST_SUITE_P(Halves, UartPrescaler,
                         testing::Values(PrescalerCase{{0x85, 0x23}, 0x2A3}, PrescalerCase{{0x23, 0x85}, 0x2A3},
                                         PrescalerCase{{0xFF, 0x7F}, 0x3FFF}, PrescalerCase{{0xFF, 0x7F, 0x80}, 0x7F},
                                         PrescalerCase{{0x7F, 0x00}, 0x0000}, PrescalerCase{{0x85, 0x86}, 0x300}));

struct SelectCase {
    uint8_t value;
    uint8_t select;
    uint8_t msb0, msb1;  // from 3 and 5
    const char* what;
};

class UartSelect : public testing::TestWithParam<SelectCase> {};

TEST_P(UartSelect, PicksTheUartAndMaybeItsPrescalerHighPart) {
    const SelectCase& c = GetParam();
    UartSet set;
    set.uarts[0].prescalar_msb = 3;
    set.uarts[1].prescalar_msb = 5;
    set.write(kUartSelectPort, c.value);
    EXPECT_EQ(set.select, c.select) << c.what;
    EXPECT_EQ(set.uarts[0].prescalar_msb, c.msb0) << c.what;
    EXPECT_EQ(set.uarts[1].prescalar_msb, c.msb1) << c.what;
    EXPECT_EQ(set.read(kUartSelectPort), c.select ? c.msb1 : c.msb0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Values, UartSelect,
                         testing::Values(SelectCase{0x50, 1, 3, 0, "UART 1, high part 0"},
                                         SelectCase{0x40, 1, 3, 5, "UART 1, prescaler kept"},
                                         SelectCase{0x17, 0, 7, 5, "UART 0, high part 7"},
                                         SelectCase{0xBE, 0, 6, 5, "bit 7 does not select"},
                                         SelectCase{0x08, 0, 3, 5, "bit 3 is not the high-part enable"}));

TEST(Uart, PortsAddressOnlyTheSelectedUart) {
    UartSet set;
    set.uarts[1] = restored(0, 2);
    set.write(kUartSelectPort, 0x40);
    set.write(kUartRxPort, 0x12);
    set.write(kUartFramePort, 0x1B);
    set.write(kUartTxPort, 0x99);  // dropped
    EXPECT_EQ(set.read(kUartTxPort), 0x11);
    EXPECT_EQ(set.read(kUartRxPort), set.uarts[1].rx_fifo[0]);
    EXPECT_EQ(set.uarts[1].prescalar_lsb, 0x12);
    EXPECT_EQ(set.uarts[1].framing, 0x1B);
    EXPECT_EQ(set.uarts[0], Uart{});
    set.write(kUartSelectPort, 0x00);
    EXPECT_EQ(set.read(kUartFramePort), 0x00);
}

TEST(Uart, FrameBit7ResetsTheFifoButKeepsItsBytes) {
    UartSet set;
    set.uarts[0] = restored(200, 512, true);
    const auto bytes = set.uarts[0].rx_fifo;

    set.write(kUartFramePort, 0x7F);
    EXPECT_EQ(set.read(kUartFramePort), 0x7F);
    EXPECT_EQ(set.read(kUartTxPort), 0x1D) << "without bit 7 the FIFO stays";

    set.write(kUartFramePort, 0x80);
    EXPECT_EQ(set.read(kUartFramePort), 0x80);
    EXPECT_EQ(set.read(kUartTxPort), 0x10);
    const Uart& u = set.uarts[0];
    EXPECT_EQ(u.rx_head, 0u);
    EXPECT_EQ(u.rx_tail, 0u);
    EXPECT_EQ(u.rx_fifo, bytes);
}

struct RestoreCase {
    unsigned uart;
    uint64_t head, tail;
    bool ok;
};

class UartRestore : public testing::TestWithParam<RestoreCase> {};

TEST_P(UartRestore, PositionsMustLieInTheFifo) {
    const RestoreCase& c = GetParam();
    UartSet set;
    set.uarts[c.uart].rx_head = c.head;
    set.uarts[c.uart].rx_tail = c.tail;
    const Result<void> r = check_restored(set);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
        EXPECT_NE(r.error().message().find("UART " + std::to_string(c.uart)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, UartRestore,
                         testing::Values(RestoreCase{0, 511, 511, true}, RestoreCase{1, 0, 511, true},
                                         RestoreCase{0, 512, 0, false}, RestoreCase{0, 0, 512, false},
                                         RestoreCase{1, uint64_t{1} << 40, 3, false}));

TEST(Uart, RecordRoundTripsInSavedOrder) {
    UartSet set;
    set.uarts[0] = restored(300, 20, true);
    set.uarts[0].prescalar_lsb = 0x1234;
    set.uarts[0].prescalar_msb = 6;
    set.uarts[0].framing = 0x5A;
    set.uarts[1].rx_fifo[511] = 0xEE;
    set.select = 1;

    StateWriter w;
    w.write(set);
    constexpr size_t kUartBytes = 2 + 1 + 1 + 512 + 8 + 8 + 1 + 1;
    ASSERT_EQ(w.bytes.size(), 2 * kUartBytes + 1);
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin(), w.bytes.begin() + 4), (std::vector<uint8_t>{0x34, 0x12, 6, 0x5A}));
    EXPECT_EQ(w.bytes[4 + 512], 300 & 0xFF);  // rx_head follows the FIFO
    EXPECT_EQ(w.bytes[4 + 512 + 1], 300 >> 8);
    EXPECT_EQ(w.bytes.back(), 1);

    StateReader r(w.bytes);
    UartSet back;
    r.read(back);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(back, set);

    StateReader short_input(std::span<const uint8_t>(w.bytes.data(), w.bytes.size() - 1));
    short_input.read(back);
    EXPECT_FALSE(short_input.ok());
}

}  // namespace
