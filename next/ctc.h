// The Next's four-channel counter/timer, programmed like a Z80 CTC: timer mode on the 28 MHz clock through a
// prescaler of 16 or 256, or counter mode on the zero counts of the channel before it. Owns the channels; the
// caller decodes the ports, calls advance with the elapsed 28 MHz ticks and delivers the interrupts.
#pragma once

#include <array>
#include <cstdint>

struct Ctc {
    struct Channel {
        uint8_t control = 0;     // bit 7 interrupt enable, bit 6 counter mode, bit 5 prescaler 256
        uint16_t tc = 256;       // time constant, 1 to 256
        uint16_t down = 0;       // 1 to tc while running
        uint32_t presc_acc = 0;  // 28 MHz ticks not yet a prescaled clock
        bool tc_follows = false;
        bool running = false;
        bool int_pending = false;
        bool int_in_service = false;
        bool operator==(const Channel&) const = default;
    };

    std::array<Channel, 4> ch{};
    uint8_t vector_base = 0;  // kept and saved; the IM2 vector comes from elsewhere

    void write_port(unsigned n, uint8_t v);  // n = channel 0..7; 4-7 are not connected
    uint8_t read_port(unsigned n) const;
    void set_int_enables(uint8_t v);  // NextReg 0xC5 write: bit n is channel n's enable
    uint8_t int_enables() const;      // NextReg 0xC5 read
    uint8_t pending_bits() const;     // NextReg 0xC9 read
    void advance(uint64_t ticks);     // 28 MHz ticks; a long DMA hold can pass more than 32 bits hold
    // The requesting channel, or -1: a channel in service holds off those after it. Inline: the interrupt line
    // asks before every instruction.
    int request() const {
        if (!(ch[0].int_pending | ch[1].int_pending | ch[2].int_pending | ch[3].int_pending)) return -1;
        for (unsigned n = 0; n < 4; ++n) {
            if (ch[n].int_in_service) return -1;
            if (ch[n].int_pending && (ch[n].control & 0x80)) return static_cast<int>(n);
        }
        return -1;
    }
    void acknowledge();  // the requesting channel goes into service
    void reti();
    void reset();
    bool running_any() const { return ch[0].running | ch[1].running | ch[2].running | ch[3].running; }
    // No channel counting, asking or in service: nothing changes until a port write.
    bool idle() const {
        for (const Channel& c : ch) {
            if (c.running || c.int_pending || c.int_in_service) return false;
        }
        return true;
    }

    bool operator==(const Ctc&) const = default;
};

template <class V>
void visit_fields(V& v, Ctc::Channel& r) {
    v("control", r.control);
    v("tc", r.tc);
    v("down", r.down);
    v("presc_acc", r.presc_acc);
    v("tc_follows", r.tc_follows);
    v("running", r.running);
    v("int_pending", r.int_pending);
    v("int_in_service", r.int_in_service);
}

template <class V>
void visit_fields(V& v, Ctc& r) {
    v("ch", r.ch);
    v("vector_base", r.vector_base);
}
