#include "next/ctc.h"

namespace {

constexpr uint8_t kControlWord = 0x01;
constexpr uint8_t kSoftwareReset = 0x02;
constexpr uint8_t kTcFollows = 0x04;
constexpr uint8_t kPrescaler256 = 0x20;
constexpr uint8_t kCounterMode = 0x40;
constexpr uint8_t kIntEnable = 0x80;

}  // namespace

void Ctc::write_port(unsigned n, uint8_t v) {
    if (n >= ch.size()) return;  // channels 4-7 are decoded but not fitted
    Channel& c = ch[n];
    if (c.tc_follows) {
        // A time constant starts the channel at once, whatever the trigger bit says.
        c.presc_acc = 0;
        c.tc_follows = false;
        c.running = true;
        c.tc = v == 0 ? 256 : v;
        c.down = c.tc;
    } else if (v & kControlWord) {
        c.control = v;
        if (v & kSoftwareReset) c.running = false;
        if (v & kTcFollows) c.tc_follows = true;
    } else {
        vector_base = v & 0xF8;
    }
}

uint8_t Ctc::read_port(unsigned n) const {
    if (n >= ch.size()) return 0;
    return static_cast<uint8_t>(ch[n].down);  // 256 reads as 0
}

void Ctc::set_int_enables(uint8_t v) {
    for (unsigned n = 0; n < ch.size(); ++n)
        ch[n].control = static_cast<uint8_t>((ch[n].control & ~kIntEnable) | ((v >> n) & 1) << 7);
}

uint8_t Ctc::int_enables() const {
    uint8_t bits = 0;
    for (unsigned n = 0; n < ch.size(); ++n) bits |= ((ch[n].control >> 7) & 1) << n;
    return bits;
}

uint8_t Ctc::pending_bits() const {
    uint8_t bits = 0;
    for (unsigned n = 0; n < ch.size(); ++n) bits |= (ch[n].int_pending ? 1 : 0) << n;
    return bits;
}

void Ctc::advance(uint64_t ticks) {
    uint64_t carry = 0;  // zero counts of the channel before, the clock of a channel in counter mode
    for (Channel& c : ch) {
        if (!c.running) {
            carry = 0;
            continue;
        }
        uint64_t clocks = carry;
        if (!(c.control & kCounterMode)) {
            const unsigned shift = (c.control & kPrescaler256) ? 8 : 4;
            // In 64 bits: the remainder and a long hold's ticks together can pass 32.
            const uint64_t sum = c.presc_acc + ticks;
            clocks = sum >> shift;
            c.presc_acc = static_cast<uint32_t>(sum - (clocks << shift));
        }
        if (clocks < c.down || clocks == 0) {  // a restored down of 0 waits for a clock too
            c.down = static_cast<uint16_t>(c.down - clocks);
            carry = 0;
            continue;
        }
        // A time constant of 0 only comes from a restored record; it counts as the 256 a written 0 means.
        const uint32_t tc = c.tc == 0 ? 256 : c.tc;
        const uint64_t past = clocks - c.down;  // clocks after the first zero count
        if (past < tc) {                        // the usual case: one zero count, no division
            carry = 1;
            c.down = static_cast<uint16_t>(tc - past);
        } else {
            carry = 1 + past / tc;
            c.down = static_cast<uint16_t>(tc - past % tc);
        }
        if (c.control & kIntEnable) c.int_pending = true;
    }
}

void Ctc::acknowledge() {
    const int n = request();
    if (n < 0) return;
    ch[n].int_pending = false;
    ch[n].int_in_service = true;
}

void Ctc::reti() {
    for (Channel& c : ch) {
        if (c.int_in_service) {
            c.int_in_service = false;
            return;
        }
    }
}

void Ctc::reset() { *this = Ctc{}; }
