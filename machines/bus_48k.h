// The bus and device records of the 16K (SpectrumBus16K) and the 48K (SpectrumBus), the unit of their savestate
// payloads, with their port decoding (port_decode_48k.cpp). The machines own one record each; the watch checks
// and the CPU's clock are theirs.
#pragma once

#include <cstdint>
#include <vector>

#include "machines/state_codec.h"
#include "spectrum/joystick.h"
#include "spectrum/tap_file.h"
#include "spectrum/ula.h"

// The ROM travels with the machine's state, so a savestate restores exactly the machine that was saved.
struct ClassicMemory {
    std::vector<uint8_t> rom;
    std::vector<uint8_t> ram;
};

template <class V>
void visit_fields(V& v, ClassicMemory& r) {
    v("rom", r.rom);
    v("ram", r.ram);
}

struct SpectrumBus16K {
    ClassicMemory memory;
    UlaPort ula_port;
    Ula ula;
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    uint32_t frame_ts = 0;  // frame T-state at which the current run_frame instruction began
};

struct SpectrumBus {
    ClassicMemory memory;
    UlaPort ula_port;
    Ula ula;
    UlaPlus ulaplus;
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    uint32_t frame_ts = 0;
};

template <class V>
void visit_fields(V& v, SpectrumBus16K& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("frame_ts", r.frame_ts);
}

template <class V>
void visit_fields(V& v, SpectrumBus& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("ulaplus", r.ulaplus);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("frame_ts", r.frame_ts);
}

// The ULA on even ports, the Kempston joystick, the floating bus on odd ones; the 48K adds ULAplus.
uint8_t port_in(SpectrumBus16K& bus, uint16_t port);
void port_out(SpectrumBus16K& bus, uint16_t port, uint8_t value);
uint8_t port_in(SpectrumBus& bus, uint16_t port);
void port_out(SpectrumBus& bus, uint16_t port, uint8_t value);
