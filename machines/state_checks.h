// Checks of device records decoded from a savestate, made before a load replaces anything. A value that this
// program's devices can never hold (a beam outside its frame, a register wider than its chip keeps, a sample
// period of no time) is refused with an error naming it. Owns nothing.
#pragma once

#include "common/result.h"
#include "spectrum/ay.h"
#include "spectrum/ula.h"

// The model's own timing only: other timings could stall the beam or never end a frame.
Result<void> check_restored_ula(const Ula& ula, const UlaPort& port, const VideoTiming& timing);
Result<void> check_restored_ay(const Ay& ay);
