// The bus and device records of the 128K (Bus128K) and of the +2A/+3 (BusPlus2A), the unit of their savestate
// payloads, with the port decoding of each model (port_decode_128k.cpp, port_decode_plus2a.cpp). The machines
// own one record each; the watch checks and the CPU's clock are theirs.
#pragma once

#include <cstdint>

#include "machines/memory_128k.h"
#include "machines/state_codec.h"
#include "spectrum/ay.h"
#include "spectrum/fdc.h"
#include "spectrum/joystick.h"
#include "spectrum/tap_file.h"
#include "spectrum/ula.h"

// 228 T-states a line, 311 lines; the +2A/+3 raises its interrupt one T-state earlier in line 1.
inline constexpr VideoTiming kTiming128K{455, 310, 128, 1, 64, 136};
inline constexpr VideoTiming kTimingPlus2A{455, 310, 126, 1, 64, 136};
inline constexpr uint32_t kClock128K = 3'546'900;

struct Bus128K {
    Memory128K memory;
    UlaPort ula_port;
    Ula ula{.timing = kTiming128K};
    UlaPlus ulaplus;
    Ay ay{kClock128K, 44100, true};
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    uint32_t frame_ts = 0;  // frame T-state at which the current run_frame instruction began
};

template <class V>
void visit_fields(V& v, Bus128K& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("ulaplus", r.ulaplus);
    v("ay", r.ay);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("frame_ts", r.frame_ts);
}

struct BusPlus2A {
    Memory128K memory;
    UlaPort ula_port;
    Ula ula{.timing = kTimingPlus2A};
    Ay ay{kClock128K, 44100, true};
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    Fdc fdc;                     // the +3's controller; the +2A has none and leaves it as built
    uint8_t last_port_1ffd = 0;  // kept only for the savestate
    uint32_t frame_ts = 0;
};

template <class V>
void visit_fields(V& v, BusPlus2A& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("ay", r.ay);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("fdc", r.fdc);
    v("last_port_1ffd", r.last_port_1ffd);
    v("frame_ts", r.frame_ts);
}

// The AY answers any OUT with bit 15 set: bit 14 set selects a register, clear writes the selected one.
inline void ay_port_out(Ay& ay, uint16_t port, uint8_t value) {
    if (!(port & 0x8000)) return;
    if (port & 0x4000) {
        ay.select(value & 0x0F);
    } else {
        ay.write(value);
    }
}

// Every device an OUT's port matches acts, so one OUT can reach several; an IN is answered by the first match.
uint8_t port_in(Bus128K& bus, uint16_t port);
void port_out(Bus128K& bus, uint16_t port, uint8_t value);
// fdc_fitted: the +3 has the floppy controller on its ports; the +2A has none, and its Fdc record stays idle.
uint8_t port_in(BusPlus2A& bus, uint16_t port, bool fdc_fitted = true);
void port_out(BusPlus2A& bus, uint16_t port, uint8_t value, bool fdc_fitted = true);
