// What a restored Next record may hold beyond what its encoding checks: every value the devices later use as an
// index, against the range the hardware can reach. A value outside it fails the load.
#pragma once

#include "common/result.h"
#include "next/next_bus.h"

Result<void> check_restored_indexes(const SpectrumNextBus& bus);
