// The Next's DS1307-style real-time clock on a bit-banged I2C bus (SCL on 0x103B, SDA on 0x113B): 64 registers
// whose first seven read back the host's local date and time, the rest kept as written. Owns the bus state;
// the caller decodes the ports and supplies the host clock, which is not part of the saved state.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

#include "common/enum_variants.h"

inline constexpr uint16_t kI2cSclPort = 0x103B;
inline constexpr uint16_t kI2cSdaPort = 0x113B;
inline constexpr uint8_t kDs1307Address = 0x68;

enum class I2cState : uint32_t { Idle = 0, Rx = 1, RxAck = 2, Tx = 3, TxAck = 4 };

template <>
struct EnumVariants<I2cState> {
    static constexpr uint32_t count = 5;
    static constexpr std::array<std::string_view, 5> names{"Idle", "Rx", "RxAck", "Tx", "TxAck"};
};

// The host's current local date and time, in its own time zone.
std::tm host_local_time();

struct Ds1307 {
    std::array<uint8_t, 64> cmos{};  // 0-6 time and date, 7 control, 8-63 RAM
    bool scl = true;
    bool m_sda = true;  // driven by the CPU
    bool s_sda = true;  // driven by the clock; false pulls the line low
    I2cState state = I2cState::Idle;
    uint8_t shifter = 0;
    uint8_t bits = 0;
    uint32_t byte_num = 0;  // since the start condition: 0 the address, 1 the register pointer
    bool reading = false;
    bool addressed = false;
    bool ack = false;
    uint8_t reg = 0;

    // Not saved: where the date and time come from; tests pin it.
    std::function<std::tm()> clock = host_local_time;

    bool sda() const { return m_sda && s_sda; }
    // The line level in bit 0; the port decoder supplies the other bits.
    uint8_t read_port(uint16_t port) const;
    void write_port(uint16_t port, uint8_t value);  // only bit 0 counts
    void write_scl(bool level);
    void write_sda(bool level);
    void latch_time();  // registers 0-6 from the clock, in BCD

    // The saved state only; the clock is not compared.
    bool operator==(const Ds1307& o) const;
};

template <class V>
void visit_fields(V& v, Ds1307& r) {
    v("cmos", r.cmos);
    v("scl", r.scl);
    v("m_sda", r.m_sda);
    v("s_sda", r.s_sda);
    v("state", r.state);
    v("shifter", r.shifter);
    v("bits", r.bits);
    v("byte_num", r.byte_num);
    v("reading", r.reading);
    v("addressed", r.addressed);
    v("ack", r.ack);
    v("reg", r.reg);
}
