// NEX programs on the Next.
#include "fuzz/snapshot_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::SpectrumNext});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_snapshot_into(g_machines, "program.nex", std::span<const uint8_t>(data, size));
    return 0;
}
