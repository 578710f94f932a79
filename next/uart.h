// The Next's two UARTs: to come.
#pragma once
#include <cstdint>

struct UartSet {
    uint8_t read(uint16_t) { return 0xFF; }
    void write(uint16_t, uint8_t) {}
};

template <class V>
void visit_fields(V&, UartSet&) {}
