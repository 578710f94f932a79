#include "machines/no_next_extras.h"

#include <nlohmann/json.hpp>

nlohmann::json NoNextExtras::state_json() { return nullptr; }
