// Lua script text: loaded into a fresh ScriptEngine (its sandbox and operation limit as the program sets them),
// then one on_frame call over a 48K or the Next, the first byte picking which; the command lines the hook returns
// go through the console as the frame loop sends them. Lines naming a path with a '/' are left out, and the
// process works in its scratch folder, so commands that write files only write there.
#include <unistd.h>

#include <sstream>

#include "cli/kdp_console.h"
#include "cli/script_host.h"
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
    std::ostringstream out;
    {
        ScriptEngine engine;
        engine.set_output(out);
        const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
        if (engine.run_toplevel(text)) {
            const uint32_t frame = m.frame_counter();
            std::vector<std::string> lines = call_hook_1(engine, "on_frame", frame, m.debug_access(), frame);
            std::erase_if(lines, [](const std::string& line) { return line.find('/') != std::string::npos; });
            flush_script_log(engine);
            run_script_commands(lines, m, state, engine);
        }
        for (const auto& [address, id] : engine.script_breakpoints()) m.remove_breakpoint(id);
    }
    // Breakpoints live in the machine, not its savestate: none may reach the next input.
    for (const auto& [id, condition] : state.conditions) m.remove_breakpoint(id);
    kdp_execute("bp clear", m, state);
    remove_temporary_breakpoints(m, state);
    return 0;
}
