// The program's entry point. Until the front end exists it runs a short program on the CPU core, bound
// at run time as every machine binds it, and prints what the core computed.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/log.h"
#include "z80/cpu_core_api.h"

namespace {

// Sums 1..100 into HL, then stops at HALT.
constexpr std::array<uint8_t, 12> kSumProgram = {
    0x21, 0x00, 0x00,  // 0000 LD HL,0
    0x16, 0x00,        // 0003 LD D,0
    0x06, 0x64,        // 0005 LD B,100
    0x58,              // 0007 loop: LD E,B
    0x19,              // 0008 ADD HL,DE
    0x10, 0xFC,        // 0009 DJNZ loop
    0x76,              // 000B HALT
};
constexpr uint16_t kHaltAddress = 0x000B;

// 64 KiB of RAM and nothing else: no contention, no devices, the data bus idles at 0xFF.
struct FlatMemory {
    std::array<uint8_t, 0x10000> ram{};

    static uint8_t read(void* user, uint16_t addr) { return static_cast<FlatMemory*>(user)->ram[addr]; }
    static void write(void* user, uint16_t addr, uint8_t value, uint32_t) {
        static_cast<FlatMemory*>(user)->ram[addr] = value;
    }
    static uint8_t in(void*, uint16_t) { return 0xFF; }
    static void out(void*, uint16_t, uint8_t) {}
    static uint32_t wait_states(void*, uint16_t, uint8_t, uint32_t) { return 0; }
    static uint8_t int_data(void*) { return 0xFF; }
    static void reti(void*) {}
    static void nextreg_write(void*, uint8_t, uint8_t) {}
    static bool retn_override(void*, uint16_t*) { return false; }
    static bool nmi_stackless(void*) { return false; }
    static void nmi_store_return(void*, uint16_t) {}

    CpuBus bus() {
        return CpuBus{.user = this,
                      .bus_read = read,
                      .bus_fetch = read,
                      .bus_write = write,
                      .bus_in = in,
                      .bus_out = out,
                      .bus_wait_states = wait_states,
                      .bus_int_data = int_data,
                      .bus_reti = reti,
                      .bus_nextreg_write = nextreg_write,
                      .bus_retn_override = retn_override,
                      .bus_nmi_stackless = nmi_stackless,
                      .bus_nmi_store_return = nmi_store_return};
    }
};

}  // namespace

int main() {
    init_logging();
    const auto log = logger("korvale::demo");

    const CpuCoreApi& core = load_cpu_core();
    void* cpu = core.new_core();
    FlatMemory memory;
    std::copy(kSumProgram.begin(), kSumProgram.end(), memory.ram.begin());
    const CpuBus bus = memory.bus();

    uint64_t tstates = 0;
    uint32_t steps = 0;
    // The cap keeps a faulty core from spinning forever; the program needs 303 instructions.
    while (core.pc(cpu) != kHaltAddress && steps < 10000) {
        tstates += core.execute_next(cpu, &bus, static_cast<uint32_t>(tstates), 0);
        ++steps;
    }

    const uint16_t hl = core.hl(cpu);
    fmt::print("HL={} ({:#06x}) BC={:#06x} DE={:#06x} PC={:#06x} after {} instructions, {} T-states\n", hl, hl,
               core.bc(cpu), core.de(cpu), core.pc(cpu), steps, tstates);
    core.free_core(cpu);
    if (hl != 5050) {
        log->error("the core summed 1..100 to {}, not 5050", hl);
        return 1;
    }
    return 0;
}
