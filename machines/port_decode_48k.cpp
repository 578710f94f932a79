// The 16K's and 48K's ports: ULAplus on the 48K (decoded in full), the Kempston joystick, the ULA on even ports
// and the floating bus on odd ones.
#include "machines/bus_48k.h"

namespace {

template <class Bus>
uint8_t ula_in(Bus& bus, uint16_t port) {
    if ((port & 0xE1) == 0x01 && bus.kempston_enabled) return kempston_value(bus.kempston);
    if (port & 1) return floating_bus(bus.ula, bus.memory.ram);
    return bus.ula_port.read_keyboard(port, bus.interface, bus.kempston);
}

template <class Bus>
void ula_out(Bus& bus, uint16_t port, uint8_t value) {
    if (!(port & 1)) bus.ula_port.write_fe(value, bus.frame_ts);
}

}  // namespace

uint8_t port_in(SpectrumBus16K& bus, uint16_t port) { return ula_in(bus, port); }

void port_out(SpectrumBus16K& bus, uint16_t port, uint8_t value) { ula_out(bus, port, value); }

uint8_t port_in(SpectrumBus& bus, uint16_t port) {
    if (port == 0xFF3B) return bus.ulaplus.read();
    return ula_in(bus, port);
}

void port_out(SpectrumBus& bus, uint16_t port, uint8_t value) {
    if (port == 0xBF3B) return bus.ulaplus.write_select(value);
    if (port == 0xFF3B) return bus.ulaplus.write_data(value);
    ula_out(bus, port, value);
}
