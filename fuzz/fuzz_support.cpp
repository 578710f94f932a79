#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/log.h"
#include "machines/classic_machines.h"
#include "machines/machine_builder.h"
#include "next/next_machine.h"
#include "spectrum/rom_file.h"

namespace fs = std::filesystem;

namespace {

fs::path g_scratch;

fs::path rom_dir() {
    if (const char* dir = std::getenv("KORVALE_FUZZ_ROMS")) return dir;
    return fs::path(KORVALE_SHARED_DIR) / "roms";
}

template <class M>
std::unique_ptr<Machine> blank_classic() {
    return std::make_unique<M>(typename M::Roms{});
}

// The Next runs 48K BASIC from its ROM bank 0, written through the configuration-mode window, as its firmware
// would leave it.
std::unique_ptr<Machine> make_next() {
    auto m = std::make_unique<SpectrumNextMachine>(std::span<const uint8_t>{});
    auto rom = read_rom(rom_dir() / "48.rom");
    if (!rom) return m;
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x04, 0);
    for (uint16_t a = 0; a < rom->size(); ++a) hw.write_mem(a, (*rom)[a], 0);
    hw.nextreg_write(0x03, 0x91);
    return m;
}

}  // namespace

void fuzz_init() {
    set_log_filter(parse_log_filter("off").filter);
    g_scratch = fs::temp_directory_path() / ("korvale-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(g_scratch);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_scratch, ec);
    });
}

fs::path scratch_dir() { return g_scratch; }

fs::path scratch_file(std::string_view name, std::span<const uint8_t> bytes) {
    const fs::path path = g_scratch / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fuzz_fail("cannot write the scratch file");
    return path;
}

void fuzz_fail(std::string_view what) {
    std::fprintf(stderr, "fuzz rule broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

std::unique_ptr<Machine> make_fuzz_machine(MachineKind kind) {
    if (kind == MachineKind::SpectrumNext) return make_next();
    if (auto made = create_machine(kind, rom_dir())) return std::move(*made);
    switch (kind) {
        case MachineKind::Spectrum16K: return blank_classic<Spectrum16KMachine>();
        case MachineKind::Spectrum48K: return blank_classic<Spectrum48KMachine>();
        case MachineKind::Spectrum128K: return blank_classic<Spectrum128KMachine>();
        case MachineKind::SpectrumPlus2A: return blank_classic<SpectrumPlus2AMachine>();
        default: return blank_classic<SpectrumPlus3Machine>();
    }
}

FuzzMachine::FuzzMachine(MachineKind kind) : machine(make_fuzz_machine(kind)) {
    for (int i = 0; i < 2; ++i) machine->run_frame();
    start = machine->save_state(false);
}

void FuzzMachine::restore() {
    if (dirty && !machine->load_state(start)) fuzz_fail("the machine's own start state was refused");
    dirty = true;
}

void FuzzMachine::check_unchanged(const Result<void>& outcome, std::string_view what) {
    if (outcome) return;
    if (machine->save_state(false) != start) fuzz_fail(what);
    dirty = false;
}
