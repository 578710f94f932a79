// The +2A/+3's ports: paging at 0x1FFD and 0x7FFD, the AY, the ULA on even ports, the floppy controller at
// 0x2FFD and 0x3FFD (on the +3; the +2A has none), and the floating bus (bit 0 set) on other odd ports. There is
// no ULAplus: 0xBF3B and 0xFF3B reach the AY like any port with bit 15 set.
#include "machines/bus_128k.h"

namespace {

// Ports 0x1FFD, 0x2FFD and 0x3FFD share address bits 12-15 and 1; 0x7FFD must stay clear of all three.
uint16_t high_nibble_port(uint16_t port) { return port & 0xF002; }

}  // namespace

uint8_t port_in(BusPlus2A& bus, uint16_t port, bool fdc_fitted) {
    if ((port & 0xC002) == 0xC000) return bus.ay.read();
    if ((port & 0xE1) == 0x01 && bus.kempston_enabled) return kempston_value(bus.kempston);
    if (!(port & 1)) return bus.ula_port.read_keyboard(port, bus.interface, bus.kempston);
    const uint16_t select = high_nibble_port(port);
    if (select == 0x2000 || select == 0x3000) {
        // With no controller in its socket nothing drives these reads: +3DOS takes a status of 0xFF, at any
        // moment of the frame, to mean that the machine has no disk interface.
        if (!fdc_fitted) return 0xFF;
        return select == 0x2000 ? bus.fdc.main_status() : bus.fdc.read_data_port();
    }
    return floating_bus(bus.ula, bus.memory.bank(5)) | 0x01;
}

void port_out(BusPlus2A& bus, uint16_t port, uint8_t value, bool fdc_fitted) {
    const uint16_t select = high_nibble_port(port);
    if (select == 0x1000) {
        bus.last_port_1ffd = value;
        bus.memory.write_1ffd(value);
        if (fdc_fitted) bus.fdc.set_motor(value & 0x08);
    }
    if ((port & 0x8002) == 0 && select != 0x1000 && select != 0x2000 && select != 0x3000) bus.memory.write_7ffd(value);
    ay_port_out(bus.ay, port, value);
    if (!(port & 1)) bus.ula_port.write_fe(value, bus.frame_ts);
    if (fdc_fitted && select == 0x3000) bus.fdc.write_data_port(value);
}
