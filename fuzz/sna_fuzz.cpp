// SNA snapshots on a 48K, a 128K and the Next.
#include "fuzz/snapshot_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::Spectrum48K, MachineKind::Spectrum128K, MachineKind::SpectrumNext});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_snapshot_into(g_machines, "snapshot.sna", std::span<const uint8_t>(data, size));
    return 0;
}
