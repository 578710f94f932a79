// The chassis's state JSON, kept apart so that only the files instantiating a machine include the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "machines/cpu_record.h"
#include "machines/spectrum_machine.h"

template <class Hw>
nlohmann::json SpectrumMachine<Hw>::state_json() const {
    if constexpr (requires(const Hw& h) { h.state_json(); }) {
        Z80 registers = cpu_.inner;
        Cpu::read_state(cpu_.handle, cpu_.pull_pending, registers);  // the core's registers, not a stale mirror
        nlohmann::json j = hw_.state_json();
        j["cpu"] = cpu_json(registers, cpu_.int_active, cpu_.frame_ts);
        return j;
    } else {
        return nullptr;
    }
}
