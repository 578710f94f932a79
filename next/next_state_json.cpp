#include <nlohmann/json.hpp>

#include "machines/state_json.h"
#include "next/next_hardware.h"

nlohmann::json NextHardware::state_json() const {
    return {{"bus", state_to_json(bus)},
            {"int_hold", frame_state.int_hold},
            {"prev_int", frame_state.prev_int},
            {"turbo_acc", frame_state.turbo_acc}};
}
