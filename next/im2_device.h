// The Next's IM2 daisy chain: 14 peripherals in priority order, each walking request, acknowledge and service
// states as the CPU's bus cycles go by. Owns the peripherals' states; the caller builds each step's inputs and
// bus signals, and turns the first active peripheral into the interrupt-acknowledge code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/enum_variants.h"

enum class Im2State : uint32_t { S0 = 0, Req = 1, Ack = 2, Isr = 3 };

template <>
struct EnumVariants<Im2State> {
    static constexpr uint32_t count = 4;
    static constexpr std::array<std::string_view, 4> names{"S0", "Req", "Ack", "Isr"};
};

struct Im2Peripheral {
    Im2State state = Im2State::S0;
    bool int_req_d = false;       // int_req of the previous step, for the edge
    bool isr_serviced_d = false;  // the previous step ended a service
    bool int_status = false;
    bool im2_int_req = false;  // a request waiting to enter the chain
    bool operator==(const Im2Peripheral&) const = default;
};

// One peripheral's request lines for a step.
struct Im2Inputs {
    bool int_req = false;
    bool int_unq = false;
    bool int_en = false;
    bool int_clear = false;
};

// The CPU side of a step: the bus cycle's M1 and IORQ, the interrupt mode and a RETI seen since the last step.
struct Im2Signals {
    bool im2 = false;
    bool m1_n = true;
    bool iorq_n = true;
    bool reti_a = false;
    bool reti_b = false;
};

// Priority order: 0 line, 1-2 UART rx, 3-10 CTC 0-7, 11 ULA, 12-13 UART tx.
inline constexpr size_t kIm2Peripherals = 14;

struct Im2Device {
    std::array<Im2Peripheral, kIm2Peripherals> periph{};

    void step(const std::array<Im2Inputs, kIm2Peripherals>& in, const Im2Signals& s);
    bool is_idle() const;
    int first_active() const;  // first peripheral in Req or Ack, or -1
    void reset();

    bool operator==(const Im2Device&) const = default;
};

template <class V>
void visit_fields(V& v, Im2Peripheral& r) {
    v("device.state", r.state);  // shown as the device record it is on the hardware
    v("int_req_d", r.int_req_d);
    v("isr_serviced_d", r.isr_serviced_d);
    v("int_status", r.int_status);
    v("im2_int_req", r.im2_int_req);
}

template <class V>
void visit_fields(V& v, Im2Device& r) {
    v("periph", r.periph);
}
