// Emulated T-states per host second of libcpucore, bound at run time as the program binds it, on a host
// with flat 64 KiB memory and no wait states, so the figure is the core's own cost plus the callbacks'.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cpucore.h"
#include "z80/cpu_core_api.h"
#include "z80_blob.h"
#include "z80_record.h"

namespace {

struct FlatHost {
    std::array<uint8_t, 0x10000> mem{};

    static FlatHost& of(void* u) { return *static_cast<FlatHost*>(u); }
    static uint8_t read(void* u, uint16_t a) { return of(u).mem[a]; }
    static void write(void* u, uint16_t a, uint8_t v, uint32_t) { of(u).mem[a] = v; }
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
        return CpuBus{this, &read, &read, &write, &in, &out, &wait_states, &int_data, &reti,
                      &nextreg_write, &retn_override, &nmi_stackless, &nmi_store_return};
    }
};

struct Program {
    uint16_t origin;
    std::vector<uint8_t> code;
};

// A copy-and-checksum loop over 4 KiB: loads, 8-bit ALU, a data-dependent JR, an indexed INC, a CALL with
// PUSH/POP and indexed loads inside, and an outer loop that reloads the counters.
Program alu_load_branch_loop() {
    return {0x8000,
            {
                0x21, 0x00, 0x40,        // 8000 outer: LD HL,4000h
                0x11, 0x00, 0xC0,        // 8003 LD DE,C000h
                0x01, 0x00, 0x10,        // 8006 LD BC,1000h
                0xDD, 0x21, 0x00, 0x90,  // 8009 LD IX,9000h
                0x7E,                    // 800D inner: LD A,(HL)
                0x80,                    // 800E ADD A,B
                0x23,                    // 800F INC HL
                0xA9,                    // 8010 XOR C
                0x12,                    // 8011 LD (DE),A
                0x13,                    // 8012 INC DE
                0xFE, 0x80,              // 8013 CP 80h
                0x38, 0x03,              // 8015 JR C,skip
                0xDD, 0x34, 0x00,        // 8017 INC (IX+0)
                0x0B,                    // 801A skip: DEC BC
                0x78,                    // 801B LD A,B
                0xB1,                    // 801C OR C
                0xC2, 0x0D, 0x80,        // 801D JP NZ,inner
                0xCD, 0x30, 0x80,        // 8020 CALL sum
                0x18, 0xDB,              // 8023 JR outer
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 8025..802F
                0xF5,                    // 8030 sum: PUSH AF
                0xDD, 0x7E, 0x00,        // 8031 LD A,(IX+0)
                0xC6, 0x01,              // 8034 ADD A,1
                0xDD, 0x77, 0x01,        // 8036 LD (IX+1),A
                0xF1,                    // 8039 POP AF
                0xC9,                    // 803A RET
            }};
}

// LDIR of 16 KiB, restarted forever.
Program ldir_16k() {
    return {0x0000,
            {
                0x21, 0x00, 0x40,  // 0000 LD HL,4000h
                0x11, 0x00, 0x80,  // 0003 LD DE,8000h
                0x01, 0x00, 0x40,  // 0006 LD BC,4000h
                0xED, 0xB0,        // 0009 LDIR
                0xC3, 0x00, 0x00,  // 000B JP 0000h
            }};
}

// About a quarter of an emulated second at 3.5 MHz, so one iteration dwarfs the loop's own overhead.
constexpr uint32_t kTstatesPerIteration = 1'000'000;

void tstate_rate(benchmark::State& state, const Program& program) {
    const CpuCoreApi& api = load_cpu_core();
    FlatHost host;
    for (size_t a = 0x4000; a < 0x8000; ++a) host.mem[a] = static_cast<uint8_t>(a * 37 + (a >> 8));
    for (size_t k = 0; k < program.code.size(); ++k) host.mem[program.origin + k] = program.code[k];

    void* core = api.new_core();
    Z80 start;
    start.pc = program.origin;
    start.sp = 0xFF00;
    std::array<uint8_t, kBlobMaxSize> blob{};
    api.load_state(core, blob.data(), encode_state(start, blob.data()));

    const CpuBus bus = host.bus();
    uint32_t ts = 0;
    uint64_t total = 0;
    for (auto _ : state) {
        uint32_t done = 0;
        while (done < kTstatesPerIteration) {
            const uint32_t t = api.execute_next(core, &bus, ts, 0);
            if (t == 0) break;
            ts += t;
            done += t;
        }
        if (done < kTstatesPerIteration) {
            state.SkipWithError("a step took 0 T-states");
            break;
        }
        total += done;
    }
    benchmark::DoNotOptimize(host.mem.data());
    api.free_core(core);
    state.counters["Tstates/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(tstate_rate, alu_load_branch_loop, alu_load_branch_loop())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tstate_rate, ldir_16k, ldir_16k())->Unit(benchmark::kMillisecond);

}  // namespace
