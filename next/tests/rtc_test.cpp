// The real-time clock driven bit by bit through its two ports, as a master would: reading the pinned host time
// in BCD, register and RAM writes, pointer wrap, a wrong device address, the port levels, and the record.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "machines/state_codec.h"
#include "next/rtc.h"

namespace {

std::tm make_tm(int year, int month, int mday, int wday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

const std::tm kNewYearsEve = make_tm(2023, 12, 31, 0, 9, 5, 7);  // a Sunday

// The CPU's side of the bus, through the ports as a program would drive them.
struct Master {
    Ds1307& rtc;
    void scl(bool level) { rtc.write_port(kI2cSclPort, level ? 0xFF : 0xFE); }
    void sda(bool level) { rtc.write_port(kI2cSdaPort, level ? 0x01 : 0x00); }
    bool line() const { return rtc.read_port(kI2cSdaPort) & 1; }

    void start() {  // also a repeated start: SDA falls while SCL is high
        sda(true);
        scl(true);
        sda(false);
        scl(false);
    }
    void stop() {
        sda(false);
        scl(true);
        sda(true);
    }
    // True when the device acknowledged.
    bool send(uint8_t b) {
        for (int i = 7; i >= 0; --i) {
            sda((b >> i) & 1);
            scl(true);
            scl(false);
        }
        sda(true);
        scl(true);
        const bool acked = !line();
        scl(false);
        return acked;
    }
    uint8_t receive(bool ack) {
        sda(true);
        uint8_t b = 0;
        for (int i = 0; i < 8; ++i) {
            scl(true);
            b = static_cast<uint8_t>(b << 1 | line());
            scl(false);
        }
        sda(!ack);
        scl(true);
        scl(false);
        sda(true);
        return b;
    }
    // Start, the write address and the register pointer.
    void point(uint8_t reg) {
        start();
        ASSERT_TRUE(send(0xD0));
        ASSERT_TRUE(send(reg));
    }
    // From the pointer on: a repeated start, the read address and n bytes, the last one not acknowledged.
    std::vector<uint8_t> read_from(uint8_t reg, size_t n) {
        point(reg);
        start();
        EXPECT_TRUE(send(0xD1));
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
        stop();
        return out;
    }
};

struct TimeCase {
    std::tm now;
    std::vector<uint8_t> regs;  // 0-6
    const char* what;
};

class RtcTime : public testing::TestWithParam<TimeCase> {};

TEST_P(RtcTime, ReadsTheHostTimeInBcdThenControlAndRam) {
    const TimeCase& c = GetParam();
    Ds1307 rtc;
    int calls = 0;
    rtc.clock = [&] {
        ++calls;
        return c.now;
    };
    rtc.cmos[7] = 0x93;
    rtc.cmos[8] = 0x42;
    Master m{rtc};
    std::vector<uint8_t> expected = c.regs;
    expected.push_back(0x93);
    expected.push_back(0x42);
    EXPECT_EQ(m.read_from(0x00, 9), expected) << c.what;
    EXPECT_EQ(calls, 1) << "the time is taken once, when the read begins";
    EXPECT_EQ(rtc.state, I2cState::Idle);
    EXPECT_TRUE(m.line()) << "the line is released after the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Dates, RtcTime,
    testing::Values(TimeCase{kNewYearsEve, {0x07, 0x05, 0x09, 0x01, 0x31, 0x12, 0x23}, "Sunday 2023-12-31 09:05:07"},
                    TimeCase{make_tm(2000, 1, 1, 6, 23, 59, 58),
                             {0x58, 0x59, 0x23, 0x07, 0x01, 0x01, 0x00},
                             "Saturday 2000-01-01 23:59:58"},
                    TimeCase{make_tm(2024, 2, 29, 4, 12, 34, 56),
                             {0x56, 0x34, 0x12, 0x05, 0x29, 0x02, 0x24},
                             "Thursday 2024-02-29 12:34:56"}));

TEST(Rtc, WritesReachRegister7AndRamButNotTheTime) {
    Ds1307 rtc;
    rtc.clock = [] { return kNewYearsEve; };
    Master m{rtc};
    m.point(0x05);
    for (uint8_t b : {0x11, 0x22, 0x33, 0x55}) EXPECT_TRUE(m.send(b));
    m.stop();
    EXPECT_EQ(rtc.cmos[5], 0x00);
    EXPECT_EQ(rtc.cmos[6], 0x00);
    EXPECT_EQ(rtc.cmos[7], 0x33);
    EXPECT_EQ(rtc.cmos[8], 0x55);
    EXPECT_EQ(m.read_from(0x05, 4), (std::vector<uint8_t>{0x12, 0x23, 0x33, 0x55}));
    EXPECT_EQ(m.read_from(0x08, 1), (std::vector<uint8_t>{0x55}));
}

TEST(Rtc, ThePointerWrapsFrom63To0) {
    Ds1307 rtc;
    rtc.clock = [] { return kNewYearsEve; };
    Master m{rtc};
    m.point(0x3F);
    EXPECT_TRUE(m.send(0xAA));
    EXPECT_TRUE(m.send(0xBB));  // into register 0: acknowledged, not stored
    EXPECT_TRUE(m.send(0xCC));
    m.stop();
    EXPECT_EQ(rtc.cmos[63], 0xAA);
    EXPECT_EQ(rtc.cmos[0], 0x00);
    EXPECT_EQ(rtc.cmos[1], 0x00);
    EXPECT_EQ(rtc.reg, 2);
    rtc.cmos[62] = 0x62;
    EXPECT_EQ(m.read_from(0x3E, 4), (std::vector<uint8_t>{0x62, 0xAA, 0x07, 0x05}));
    EXPECT_EQ(m.read_from(0x7F, 1), (std::vector<uint8_t>{0xAA})) << "the pointer keeps six bits";
}

struct AddressCase {
    uint8_t byte;
    bool acked;
};

class RtcAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(RtcAddress, OnlyDevice0x68Acknowledges) {
    Ds1307 rtc;
    Master m{rtc};
    m.start();
    EXPECT_EQ(m.send(GetParam().byte), GetParam().acked);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RtcAddress,
                         testing::Values(AddressCase{0xD0, true}, AddressCase{0xD1, true}, AddressCase{0xA0, false},
                                         AddressCase{0xD2, false}, AddressCase{0x50, false}));

TEST(Rtc, AnotherDeviceTransferIsIgnoredUntilTheStop) {
    Ds1307 rtc;
    rtc.clock = [] { return kNewYearsEve; };
    rtc.cmos[8] = 0x42;
    Master m{rtc};
    m.start();
    EXPECT_FALSE(m.send(0xA0));
    EXPECT_FALSE(m.send(0x08));
    EXPECT_FALSE(m.send(0x77));
    m.stop();
    EXPECT_EQ(rtc.cmos[8], 0x42);

    m.start();
    EXPECT_FALSE(m.send(0xA1));
    EXPECT_EQ(m.receive(true), 0xFF) << "nobody drives the line for another device's read";
    m.stop();
    EXPECT_EQ(m.read_from(0x08, 1), (std::vector<uint8_t>{0x42}));
}

TEST(Rtc, PortsCarryTheLinesInBit0) {
    Ds1307 rtc;
    Master m{rtc};
    EXPECT_EQ(rtc.read_port(kI2cSclPort), 1);
    EXPECT_EQ(rtc.read_port(kI2cSdaPort), 1);
    rtc.write_port(kI2cSclPort, 0xFE);  // only bit 0 counts
    EXPECT_EQ(rtc.read_port(kI2cSclPort), 0);
    rtc.write_port(kI2cSdaPort, 0x02);
    EXPECT_EQ(rtc.read_port(kI2cSdaPort), 0);
    EXPECT_EQ(rtc.state, I2cState::Idle) << "SDA falling while SCL is low is no start";

    // The device pulls the line low to acknowledge, whatever the CPU drives.
    m.start();
    for (int i = 7; i >= 0; --i) {
        m.sda((0xD0 >> i) & 1);
        m.scl(true);
        m.scl(false);
    }
    m.sda(true);
    EXPECT_EQ(rtc.read_port(kI2cSdaPort), 0);
    EXPECT_FALSE(rtc.s_sda);
    EXPECT_TRUE(rtc.m_sda);
}

TEST(Rtc, RecordRoundTripsAndRefusesAnUnknownBusState) {
    Ds1307 rtc;
    for (size_t i = 0; i < rtc.cmos.size(); ++i) rtc.cmos[i] = static_cast<uint8_t>(0xC0 ^ i);
    rtc.scl = false;
    rtc.m_sda = true;
    rtc.s_sda = false;
    rtc.state = I2cState::TxAck;
    rtc.shifter = 0x9C;
    rtc.bits = 5;
    rtc.byte_num = 0x01020304;
    rtc.reading = true;
    rtc.addressed = false;
    rtc.ack = true;
    rtc.reg = 0x2A;

    StateWriter w;
    w.write(rtc);
    ASSERT_EQ(w.bytes.size(), 64u + 3 + 4 + 2 + 4 + 4);
    const std::vector<uint8_t> after_cmos{0, 1, 0, 4, 0, 0, 0, 0x9C, 5, 4, 3, 2, 1, 1, 0, 1, 0x2A};
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + 64, w.bytes.end()), after_cmos);

    Ds1307 back;
    int calls = 0;
    back.clock = [&] {
        ++calls;
        return kNewYearsEve;
    };
    StateReader r(w.bytes);
    r.read(back);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(back, rtc);
    back.latch_time();
    EXPECT_EQ(calls, 1) << "reading the record leaves the clock alone";

    constexpr size_t kStateAt = 64 + 3;
    for (uint8_t index : {5, 0xFF}) {
        std::vector<uint8_t> bad = w.bytes;
        bad[kStateAt] = index;
        StateReader br(bad);
        Ds1307 refused;
        br.read(refused);
        EXPECT_FALSE(br.ok()) << "state index " << int{index};
    }
    std::vector<uint8_t> last = w.bytes;
    last[kStateAt] = 4;
    last[kStateAt + 3] = 1;  // a high byte makes the index huge
    StateReader hr(last);
    Ds1307 refused;
    hr.read(refused);
    EXPECT_FALSE(hr.ok());
}

}  // namespace
