// KDP console lines through kdp_execute, the entry point of every debug client, over a 48K and the Next. The
// first byte picks the machine; the rest is one command per line. Lines naming a path with a '/' are left out,
// and the process works in its scratch folder, so commands that write files only write there.
#include <unistd.h>

#include "cli/kdp_console.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    if (::chdir(scratch_dir().c_str()) != 0) fuzz_fail("cannot enter the scratch folder");
    add_machines({MachineKind::Spectrum48K, MachineKind::SpectrumNext});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [selector, rest] = select_first(data, size);
    FuzzMachine& fm = *g_machines[selector % g_machines.size()];
    fm.restore();
    Machine& m = *fm.machine;
    DebuggerState state;
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.find('/') != std::string_view::npos) continue;
        kdp_execute(line, m, state);
        if (!state.paused) m.run_frame();
        take_breakpoint_stop(m, state);
    }
    // Breakpoints live in the machine, not its savestate: none may reach the next input.
    for (const auto& [id, condition] : state.conditions) m.remove_breakpoint(id);
    kdp_execute("bp clear", m, state);
    return 0;
}
