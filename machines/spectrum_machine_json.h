// The chassis's state JSON, kept apart so that only the files instantiating a machine include the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "machines/cpu_record.h"
#include "machines/spectrum_machine.h"

template <SpectrumHardware Hw>
nlohmann::json SpectrumMachine<Hw>::state_json() const {
    nlohmann::json j = hw_.state_json();
    if (j.is_null()) return j;  // the hardware has no records to show
    Z80 registers = cpu_.inner;
    Cpu::read_state(cpu_.handle, cpu_.pull_pending, registers);  // the core's registers, not a stale mirror
    j["cpu"] = cpu_json(registers, cpu_.int_active, cpu_.frame_ts);
    return j;
}
