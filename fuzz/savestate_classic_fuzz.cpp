// Classic savestates on a 48K, a 128K and a +3 (its disk drive included); a loaded state runs a frame.
#include "fuzz/savestate_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::Spectrum48K, MachineKind::Spectrum128K, MachineKind::SpectrumPlus3});
    g_markers = {kSavestateMarker48K, kSavestateMarker128K, kSavestateMarkerPlus3};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Machine* m = restore_fuzzed_state(data, size)) m->run_frame();
    return 0;
}
