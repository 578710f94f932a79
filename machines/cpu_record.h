// The CPU record every savestate payload opens with: the Z80 state blob, then int_active and frame_ts.
// Owns no state; pulling the mirror from the core before encoding, and installing a decoded Cpu, are the caller's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "machines/state_codec.h"
#include "z80/cpu.h"

// 57 bytes, 61 with an index prefix pending; encodes `inner` as it stands.
void encode_cpu(StateWriter& w, const Cpu& cpu);

// Accepts the NMOS, CMOS and BM1 tags. The Cpu has no core instance, a push pending and z80n off.
Result<Cpu> decode_cpu(StateReader& r);

// The record as the state JSON shows it: "frame_ts", "inner" (the Z80 registers by their saved names) and
// "int_active".
nlohmann::json cpu_json(const Z80& inner, bool int_active, uint32_t frame_ts);
