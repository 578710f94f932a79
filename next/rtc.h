// The Next's real-time clock behind its I2C port: to come.
#pragma once
#include <cstdint>

struct Ds1307 {
    uint8_t read_port(uint16_t) { return 1; }
    void write_port(uint16_t, uint8_t) {}
};

template <class V>
void visit_fields(V&, Ds1307&) {}
