// The state JSON writer over whatever savestate a 48K or the Next accepted.
#include <nlohmann/json.hpp>

#include "fuzz/savestate_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::SpectrumNext, MachineKind::Spectrum48K});
    g_markers = {kSavestateMarkerNext, kSavestateMarker48K};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Machine* m = restore_fuzzed_state(data, size)) {
        // Byte strings from the state must come out as valid UTF-8, or dump() throws.
        const std::string text = m->state_json().dump();
        if (text.empty()) fuzz_fail("the state JSON is empty");
    }
    return 0;
}
