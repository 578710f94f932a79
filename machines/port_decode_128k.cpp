// The 128K's ports: ULAplus, paging at 0x7FFD, the AY at 0xFFFD/0xBFFD, the ULA on even ports and the
// floating bus, always from bank 5, on odd ones. Partial decoding lets one OUT reach several devices.
#include "machines/bus_128k.h"

uint8_t port_in(Bus128K& bus, uint16_t port) {
    if (port == 0xFF3B) return bus.ulaplus.read();
    if ((port & 0xC002) == 0xC000) return bus.ay.read();
    if ((port & 0xE1) == 0x01 && bus.kempston_enabled) return kempston_value(bus.kempston);
    if (!(port & 1)) return bus.ula_port.read_keyboard(port, bus.interface, bus.kempston);
    return floating_bus(bus.ula, bus.memory.bank(5));
}

void port_out(Bus128K& bus, uint16_t port, uint8_t value) {
    // The ULAplus ports are decoded in full and nothing else answers them.
    if (port == 0xBF3B) return bus.ulaplus.write_select(value);
    if (port == 0xFF3B) return bus.ulaplus.write_data(value);
    if ((port & 0x8002) == 0) bus.memory.write_7ffd(value);
    ay_port_out(bus.ay, port, value);
    if (!(port & 1)) bus.ula_port.write_fe(value, bus.frame_ts);
}
