#include "next/rtc.h"

#include <tuple>

namespace {

// Two BCD digits; a clock giving a value out of its field's range is held to it.
uint8_t bcd(int v, int lo, int hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<uint8_t>((v / 10) << 4 | v % 10);
}

}  // namespace

std::tm host_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
#if defined(_WIN32)
    localtime_s(&t, &now);
#else
    localtime_r(&now, &t);
#endif
    return t;
}

uint8_t Ds1307::read_port(uint16_t port) const {
    if (port == kI2cSclPort) return scl ? 1 : 0;
    if (port == kI2cSdaPort) return sda() ? 1 : 0;
    return 1;  // an undriven line floats high
}

void Ds1307::write_port(uint16_t port, uint8_t value) {
    if (port == kI2cSclPort) write_scl(value & 1);
    if (port == kI2cSdaPort) write_sda(value & 1);
}

void Ds1307::latch_time() {
    const std::tm t = clock ? clock() : host_local_time();
    cmos[0] = bcd(t.tm_sec, 0, 59);  // a leap second shows as 59; bit 7 (clock halt) stays clear
    cmos[1] = bcd(t.tm_min, 0, 59);
    cmos[2] = bcd(t.tm_hour, 0, 23);     // 24-hour form
    cmos[3] = bcd(t.tm_wday + 1, 1, 7);  // Sunday is 1
    cmos[4] = bcd(t.tm_mday, 1, 31);
    cmos[5] = bcd(t.tm_mon + 1, 1, 12);
    cmos[6] = bcd(((t.tm_year + 1900) % 100 + 100) % 100, 0, 99);
}

void Ds1307::write_sda(bool level) {
    const bool old = sda();
    m_sda = level;
    if (!scl) return;
    if (!level && old) {  // start, or a repeated start
        shifter = 0;
        bits = 0;
        state = I2cState::Rx;
        byte_num = 0;
        s_sda = true;
    } else if (level && !old && s_sda) {  // stop
        state = I2cState::Idle;
        s_sda = true;
        addressed = false;
    }
}

void Ds1307::write_scl(bool level) {
    if (level == scl) return;
    scl = level;
    if (level) {
        switch (state) {
            case I2cState::Idle: break;
            case I2cState::Rx:
                shifter = static_cast<uint8_t>(shifter << 1 | (sda() ? 1 : 0));
                if (++bits < 8) break;  // a restored count of 8 or more ends the byte at once
                if (byte_num == 0) {
                    reading = shifter & 1;
                    addressed = (shifter >> 1) == kDs1307Address;
                    ack = addressed;
                } else if (!addressed || reading) {
                    ack = false;
                } else if (byte_num == 1) {
                    reg = shifter & 0x3F;
                    ack = true;
                } else {
                    reg &= 0x3F;
                    if (reg >= 7) cmos[reg] = shifter;  // the time registers cannot be set
                    reg = (reg + 1) & 0x3F;
                    ack = true;
                }
                ++byte_num;
                state = I2cState::RxAck;
                break;
            case I2cState::RxAck:
                bits = 0;
                if (addressed && reading) {
                    latch_time();
                    shifter = cmos[reg & 0x3F];
                    state = I2cState::Tx;
                } else {
                    shifter = 0;  // a device not addressed keeps receiving, unacknowledged, until the stop
                    state = I2cState::Rx;
                }
                break;
            case I2cState::Tx:
                if (++bits >= 8) state = I2cState::TxAck;
                break;
            case I2cState::TxAck:
                if (m_sda && s_sda) {  // no acknowledge: the master wants no more
                    state = I2cState::Idle;
                    s_sda = true;
                } else {
                    bits = 0;
                    reg = (reg + 1) & 0x3F;
                    shifter = cmos[reg];
                    state = I2cState::Tx;
                }
                break;
        }
    } else {
        switch (state) {
            case I2cState::Tx: s_sda = bits < 8 ? (shifter >> (7 - bits)) & 1 : true; break;  // MSB first
            case I2cState::RxAck: s_sda = !ack; break;
            default: s_sda = true; break;
        }
    }
}

bool Ds1307::operator==(const Ds1307& o) const {
    const auto saved = [](const Ds1307& r) {
        return std::tie(r.cmos, r.scl, r.m_sda, r.s_sda, r.state, r.shifter, r.bits, r.byte_num, r.reading, r.addressed,
                        r.ack, r.reg);
    };
    return saved(*this) == saved(o);
}
