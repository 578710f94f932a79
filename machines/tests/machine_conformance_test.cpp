// What every model on the machine chassis must do alike, on ROMs built in code: boot, frame length, breakpoint
// stop and resume, single steps, savestate round trips, snapshot loading, the resume rule after anything that
// moves the PC, and each fast path (a halted CPU's idle steps skipped, poll loops, the line cache, the lazy beam)
// leaving the machine and picture its reference mode leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "machines/classic_machines.h"
#include "machines/fast_paths.h"
#include "spectrum/tests/temp_folder.h"

namespace {

template <class M>
std::unique_ptr<M> machine_with(const std::vector<uint8_t>& program) {
    typename M::Roms roms{};
    for (auto& rom : roms) std::copy(program.begin(), program.end(), rom.begin());  // paging never moves the code
    return std::make_unique<M>(roms);
}

template <class M>
constexpr bool kAy = !std::is_same_v<M, Spectrum16KMachine> && !std::is_same_v<M, Spectrum48KMachine>;

// IM 1; EI; then HALT in a loop. The interrupt routine (long enough that no pulse can interrupt it twice) changes
// the border, writes the AY on the models that have one and counts in RAM.
std::vector<uint8_t> halting_program() {
    std::vector<uint8_t> rom(0x200, 0x00);
    const std::vector<uint8_t> main = {0xED, 0x56, 0x31, 0x00, 0x70, 0xFB, 0x76, 0x18, 0xFD};  // IM 1; LD SP; EI; HALT
    std::copy(main.begin(), main.end(), rom.begin());
    const std::vector<uint8_t> isr = {
        0xF5, 0xC5,                    // PUSH AF; PUSH BC
        0x3A, 0x00, 0x60, 0x3C,        // LD A,(0x6000); INC A
        0x32, 0x00, 0x60,              // LD (0x6000),A
        0xE6, 0x07, 0xD3, 0xFE,        // AND 7; OUT (0xFE),A
        0x01, 0xFD, 0xFF, 0x3E, 0x08,  // LD BC,0xFFFD; LD A,8
        0xED, 0x79,                    // OUT (C),A: AY register 8
        0x06, 0xBF, 0x3E, 0x0F,        // LD B,0xBF; LD A,15
        0xED, 0x79,                    // OUT (C),A: volume 15
        0xC1, 0xF1, 0xFB, 0xC9,        // POP BC; POP AF; EI; RET
    };
    std::copy(isr.begin(), isr.end(), rom.begin() + 0x38);
    return rom;
}

template <class M>
class MachineConformance : public TempFolder {};
using Models = testing::Types<Spectrum16KMachine, Spectrum48KMachine, Spectrum128KMachine, SpectrumPlus2AMachine,
                              SpectrumPlus3Machine>;
TYPED_TEST_SUITE(MachineConformance, Models);

TYPED_TEST(MachineConformance, BootsWithPowerOnRegisters) {
    auto m = machine_with<TypeParam>({});
    const RegisterSnapshot r = m->registers();
    EXPECT_EQ(m->pc(), 0);
    EXPECT_EQ(r.af, 0xFFFF);
    EXPECT_EQ(r.sp, 0xFFFF);
    EXPECT_EQ(r.iff, 0);
    EXPECT_EQ(m->frame_counter(), 0u);
    EXPECT_EQ(m->frame_size(), (std::pair<unsigned, unsigned>{352, 296}));
    EXPECT_EQ(m->framebuffer().size(), 352u * 296 * 3);
}

TYPED_TEST(MachineConformance, OneFrameOfNopsIsTheModelsFrameLength) {
    auto m = machine_with<TypeParam>({});
    m->run_frame();
    const uint32_t frame = kAy<TypeParam> ? 70'908 : 69'888;
    EXPECT_EQ(m->tstates_per_frame(), frame);
    EXPECT_EQ(m->frame_counter(), 1u);
    // Each NOP is a refresh cycle: R counts the instructions of the frame in its low seven bits.
    EXPECT_EQ(m->registers().r, (frame / 4) & 0x7F);
    EXPECT_EQ(m->bus().ula.vc, 0);
}

TYPED_TEST(MachineConformance, PcBreakpointStopsAndTheNextFrameResumesPastIt) {
    auto m = machine_with<TypeParam>({});
    const uint16_t id = m->add_breakpoint(kBreakPc, 0x0100);
    m->set_breakpoints_enabled(true);
    m->run_frame();
    EXPECT_EQ(m->pc(), 0x0100);
    const BreakpointHit hit = m->take_breakpoint_hit();
    EXPECT_EQ(hit.kind, kBreakPc);
    EXPECT_EQ(hit.address, 0x0100);
    EXPECT_EQ(hit.id, id);
    m->run_frame();
    EXPECT_GT(m->pc(), 0x0100);
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit);
}

TYPED_TEST(MachineConformance, StepRunsOneInstruction) {
    auto m = machine_with<TypeParam>({0x00, 0x21, 0x34, 0x12});  // NOP; LD HL,0x1234
    EXPECT_EQ(m->step_instruction(), 4u);
    EXPECT_EQ(m->pc(), 1);
    EXPECT_EQ(m->step_instruction(), 10u);
    EXPECT_EQ(m->pc(), 4);
    EXPECT_EQ(m->registers().hl, 0x1234);
}

TYPED_TEST(MachineConformance, SaveLoadSaveIsIdenticalAndRunsOnAlike) {
    auto a = machine_with<TypeParam>(halting_program());
    for (int i = 0; i < 7; ++i) a->run_frame();
    a->step_instruction();  // mid-frame
    const std::vector<uint8_t> saved = a->save_state(false);
    auto b = machine_with<TypeParam>({});
    ASSERT_TRUE(b->load_state(saved).ok());
    EXPECT_EQ(b->save_state(false), saved);
    for (int i = 0; i < 5; ++i) {
        a->run_frame();
        b->run_frame();
    }
    EXPECT_EQ(b->save_state(false), a->save_state(false));
    EXPECT_TRUE(std::ranges::equal(b->framebuffer(), a->framebuffer()));
}

// A version 1 Z80 file, uncompressed: JR $ at 0x6000, SP 0x7000, border 3, interrupts off.
std::vector<uint8_t> z80_v1_jr_loop() {
    std::vector<uint8_t> f(30 + 0xC000, 0);
    f[6] = 0x00, f[7] = 0x60;  // PC
    f[8] = 0x00, f[9] = 0x70;  // SP
    f[12] = 3 << 1;            // border 3, not compressed
    f[30 + 0x2000] = 0x18;
    f[30 + 0x2001] = 0xFE;
    return f;
}

TYPED_TEST(MachineConformance, LoadsASnapshotAndRunsIt) {
    auto m = machine_with<TypeParam>({});
    ASSERT_TRUE(m->load_snapshot(this->write("loop.z80", z80_v1_jr_loop())).ok());
    EXPECT_EQ(m->pc(), 0x6000);
    EXPECT_EQ(m->registers().sp, 0x7000);
    EXPECT_EQ(m->read_memory(0x6000, 2), (std::vector<uint8_t>{0x18, 0xFE}));
    EXPECT_EQ(m->bus().ula_port.border, 3);
    m->run_frame();
    EXPECT_EQ(m->pc(), 0x6000);
}

// Stopped on a breakpoint, the next frame skips it once; anything that puts the CPU somewhere else must not carry
// that skip to a breakpoint at the new place.
TYPED_TEST(MachineConformance, MovingThePcStopsAtABreakpointThere) {
    const std::vector<std::string> moves = {"reset", "set_register", "load_snapshot", "load_state"};
    for (const std::string& move : moves) {
        auto m = machine_with<TypeParam>({});
        m->set_breakpoints_enabled(true);
        m->add_breakpoint(kBreakPc, 0x0005);
        auto start = machine_with<TypeParam>({});
        const std::vector<uint8_t> at_zero = start->save_state(false);
        m->run_frame();
        ASSERT_EQ(m->pc(), 0x0005) << move;
        m->take_breakpoint_hit();
        uint16_t target = 0x0000;
        if (move == "reset") {
            m->reset();
        } else if (move == "set_register") {
            m->set_register(0, 0x0005);
            target = 0x0005;
        } else if (move == "load_snapshot") {
            ASSERT_TRUE(m->load_snapshot(this->write("loop.z80", z80_v1_jr_loop())).ok());
            target = 0x6000;
        } else {
            ASSERT_TRUE(m->load_state(at_zero).ok());
        }
        if (target != 0x0005) m->add_breakpoint(kBreakPc, target);
        m->run_frame();
        EXPECT_EQ(m->pc(), target) << move;
        EXPECT_EQ(m->take_breakpoint_hit().address, target) << move;
    }
}

TYPED_TEST(MachineConformance, DebuggerWritesToTheScreenShowInTheNextPicture) {
    auto m = machine_with<TypeParam>({0xF3, 0x76});  // DI; HALT
    m->run_frame();
    m->run_frame();
    const std::vector<uint8_t> before(m->framebuffer().begin(), m->framebuffer().end());
    m->run_frame();
    EXPECT_TRUE(std::ranges::equal(m->framebuffer(), before)) << "an idle frame draws the same picture";
    m->write_memory(0x5800, std::vector<uint8_t>{0x38});  // white paper in the first cell
    m->run_frame();
    EXPECT_FALSE(std::ranges::equal(m->framebuffer(), before));
}

// Each fast path off on its own, and all of them off: idle steps run one by one, every line is drawn again, the
// beam follows every step. The machine and its picture must come out the same every frame.
struct IdleCase {
    const char* what;
    std::vector<uint8_t> program;
};
struct ReferenceMode {
    const char* what;
    FastPaths paths;
};
constexpr FastPaths without(bool FastPaths::*path) {
    FastPaths paths;
    paths.*path = false;
    return paths;
}
constexpr ReferenceMode kReferenceModes[] = {
    {"no HALT skipping", without(&FastPaths::halt_skip)},
    {"no poll loops", without(&FastPaths::poll_loops)},
    {"no quiet stretches", without(&FastPaths::quiet)},
    {"no line cache", without(&FastPaths::line_cache)},
    {"no lazy beam", without(&FastPaths::lazy_beam)},
    {"no block copies", without(&FastPaths::block_copy)},
    {"no fast paths", FastPaths::none()},
};

template <class M>
void expect_skipping_changes_nothing(const IdleCase& c) {
    for (const ReferenceMode& mode : kReferenceModes) {
        auto skipped = machine_with<M>(c.program);
        auto stepped = machine_with<M>(c.program);
        stepped->set_fast_paths(mode.paths);
        ASSERT_EQ(stepped->fast_paths(), mode.paths);
        for (int frame = 0; frame < 40; ++frame) {
            skipped->run_frame();
            stepped->run_frame();
            // Compared whole: a byte-by-byte report of two savestates would take minutes to print.
            ASSERT_TRUE(skipped->save_state(false) == stepped->save_state(false))
                << c.what << ", " << mode.what << ", frame " << frame;
            ASSERT_TRUE(std::ranges::equal(skipped->framebuffer(), stepped->framebuffer()))
                << c.what << ", " << mode.what << ", frame " << frame;
        }
    }
}

// Waiting for bit 5 of 0x6000, which the interrupt routine counts up: the bit read straight, or through a
// subroutine (the stack written with what it already holds), from ROM or from contended RAM; and a wait on the
// keyboard port, which is never skipped.
std::vector<uint8_t> polling_program(std::initializer_list<uint8_t> loop) {
    std::vector<uint8_t> rom(0x300, 0x00);
    const std::vector<uint8_t> setup = {0x31, 0x00, 0x70, 0x21, 0x00, 0x60, 0xED, 0x56, 0xFB};  // SP, HL, IM 1, EI
    std::copy(setup.begin(), setup.end(), rom.begin());
    std::copy(loop.begin(), loop.end(), rom.begin() + setup.size());
    const std::vector<uint8_t> isr = {0xF5, 0x34, 0xF1, 0xFB, 0xC9};  // PUSH AF; INC (HL); POP AF; EI; RET
    std::copy(isr.begin(), isr.end(), rom.begin() + 0x38);
    const std::vector<uint8_t> sub = {0x7E, 0xE6, 0x20, 0xC9};  // LD A,(HL); AND 0x20; RET
    std::copy(sub.begin(), sub.end(), rom.begin() + 0x20);
    return rom;
}

TYPED_TEST(MachineConformance, IdleTimeSkippedLeavesTheMachineAsSteppedTimeDoes) {
    std::vector<uint8_t> in_ram = halting_program();  // the same HALT loop run from contended RAM at 0x6000
    const std::vector<uint8_t> copy = {0x21, 0x06, 0x00, 0x11, 0x06, 0x60, 0x01, 0x03, 0x00, 0xED,
                                       0xB0, 0xED, 0x56, 0x31, 0x00, 0x70, 0xFB, 0xC3, 0x06, 0x60};
    std::copy(copy.begin(), copy.end(), in_ram.begin() + 0x100);
    in_ram[0] = 0xC3, in_ram[1] = 0x00, in_ram[2] = 0x01;  // JP 0x0100
    in_ram[6] = 0x76, in_ram[7] = 0x18, in_ram[8] = 0xFD;  // what the LDIR copies: HALT; JR -3
    std::vector<uint8_t> asleep = {0xF3, 0x76};            // DI; HALT: nothing wakes it
    // BIT 5,(HL); JR Z,-4; RES 5,(HL); JR -8
    const std::initializer_list<uint8_t> bit_loop = {0xCB, 0x6E, 0x28, 0xFC, 0xCB, 0xAE, 0x18, 0xF8};
    std::vector<uint8_t> polled_in_ram = polling_program(bit_loop);
    // The loop copied to 0x6109 and run there: LD DE; LD HL; LD BC; LDIR; LD HL,0x6000; IM 1; EI; JP 0x6109.
    const std::vector<uint8_t> relocate = {0x11, 0x09, 0x61, 0x21, 0x09, 0x00, 0x01, 0x08, 0x00, 0xED,
                                           0xB0, 0x21, 0x00, 0x60, 0xED, 0x56, 0xFB, 0xC3, 0x09, 0x61};
    std::copy(relocate.begin(), relocate.end(), polled_in_ram.begin() + 0x200);
    polled_in_ram[0] = 0x31, polled_in_ram[1] = 0x00, polled_in_ram[2] = 0x70;  // LD SP
    polled_in_ram[3] = 0xCD, polled_in_ram[4] = 0x00, polled_in_ram[5] = 0x02;  // CALL 0x0200
    for (const IdleCase& c :
         {IdleCase{"EI; HALT in ROM", halting_program()}, IdleCase{"HALT in contended RAM", in_ram},
          IdleCase{"DI; HALT", asleep}, IdleCase{"a bit polled", polling_program(bit_loop)},
          // CALL 0x0020; JR Z,-5; RES 5,(HL); JR -9
          IdleCase{"a bit polled through a call",
                   polling_program({0xCD, 0x20, 0x00, 0x28, 0xFB, 0xCB, 0xAE, 0x18, 0xF7})},
          IdleCase{"a bit polled from contended RAM", polled_in_ram},
          // IN A,(0xFE); AND 0x1F; CP 0x1F; JR Z,-8
          IdleCase{"the keyboard polled", polling_program({0xDB, 0xFE, 0xE6, 0x1F, 0xFE, 0x1F, 0x28, 0xF8})}})
        expect_skipping_changes_nothing<TypeParam>(c);
}

}  // namespace
