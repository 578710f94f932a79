// The Next's savestates; a loaded state runs a frame.
#include "fuzz/savestate_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::SpectrumNext});
    g_markers = {kSavestateMarkerNext};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Machine* m = restore_fuzzed_state(data, size)) m->run_frame();
    return 0;
}
