// TZX files: the block reader, then two seconds of real-time playback into a 48K through its EAR input.
#include "fuzz/fuzz_support.h"
#include "spectrum/tzx_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::Spectrum48K});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMachine* m48 = g_machines[0].get();
    const std::span<const uint8_t> bytes(data, size);
    if (!parse_tzx(bytes)) return 0;
    m48->restore();
    Machine& m = *m48->machine;
    const Result<void> loaded = m.load_tape(scratch_file("tape.tzx", bytes));
    m48->check_unchanged(loaded, "a refused tape changed the machine");
    if (!loaded) return 0;
    m.set_tape_real_time(true);
    m.set_tape_playing(true);
    for (int frame = 0; frame < 100; ++frame) m.run_frame();
    m.tape_status();
    return 0;
}
