// The breakpoint condition language: parsed, then evaluated on a 48K's registers and memory.
#include "debugger/condition.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    add_machines({MachineKind::Spectrum48K});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMachine* m48 = g_machines[0].get();
    auto condition = parse_condition(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!condition) return 0;
    m48->machine->eval_condition(*condition);
    return 0;
}
