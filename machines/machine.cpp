#include "machines/machine.h"

#include <nlohmann/json.hpp>

// Out of line so that machine.h needs only the JSON forward declarations.
nlohmann::json Machine::state_json() const { return nullptr; }
