#include "next/im2_device.h"

void Im2Device::step(const std::array<Im2Inputs, kIm2Peripherals>& in, const Im2Signals& s) {
    bool chain = true;  // no higher peripheral holds the acknowledge or the RETI
    for (size_t i = 0; i < kIm2Peripherals; ++i) {
        Im2Peripheral& p = periph[i];
        const Im2Inputs& x = in[i];
        // Most steps find most peripherals quiet; a quiet one neither changes nor holds the chain.
        if (p.state == Im2State::S0 && !p.im2_int_req && !p.int_req_d && !x.int_req && !x.int_unq &&
            !(x.int_clear && p.int_status))
            continue;

        const Im2State old = p.state;
        Im2State next = old;
        switch (old) {
            case Im2State::S0:
                if (s.m1_n && p.im2_int_req) next = Im2State::Req;
                break;
            case Im2State::Req:
                if (chain && s.im2 && !s.m1_n && !s.iorq_n) next = Im2State::Ack;  // interrupt acknowledge
                chain = chain && s.reti_a;
                break;
            case Im2State::Ack:
                if (s.m1_n) next = Im2State::Isr;
                chain = false;
                break;
            case Im2State::Isr:
                if (s.reti_b && s.im2 && chain) next = Im2State::S0;
                chain = false;
                break;
        }

        const bool edge = x.int_req && !p.int_req_d;
        p.int_req_d = x.int_req;
        if (x.int_unq || edge)
            p.int_status = true;
        else if (x.int_clear)
            p.int_status = false;
        const bool serviced = old == Im2State::Isr && next == Im2State::S0;
        // The RETI that ends a service drops the request it served, once; a new edge raises it again.
        const bool kept = p.im2_int_req && !(serviced && !p.isr_serviced_d);
        p.im2_int_req = (x.int_en && edge) || x.int_unq || kept;
        p.isr_serviced_d = serviced;
        p.state = next;
    }
}

bool Im2Device::is_idle() const {
    for (const Im2Peripheral& p : periph)
        if (p.state != Im2State::S0 || p.im2_int_req) return false;
    return true;
}

int Im2Device::first_active() const {
    for (size_t i = 0; i < kIm2Peripherals; ++i)
        if (periph[i].state == Im2State::Req || periph[i].state == Im2State::Ack) return static_cast<int>(i);
    return -1;
}

void Im2Device::reset() { *this = Im2Device{}; }
