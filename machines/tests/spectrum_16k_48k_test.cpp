// The 16K and 48K as a whole: frames, breakpoints, debugger steps and the Machine defaults, on ROMs built in code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "machines/classic_machines.h"

namespace {

using Rom = std::array<uint8_t, 0x4000>;

// The array starts zeroed, so everything after the program reads as NOP and execution that runs
// off the end simply keeps going. The copy has no bounds check, so the program must fit in the
// 0x4000 bytes.
Rom rom_with(std::initializer_list<uint8_t> program) {
    Rom rom{};
    std::copy(program.begin(), program.end(), rom.begin());
    return rom;
}

// Tests on this fixture run once for each machine in Models, with TypeParam naming the machine
// under test. Where the two models differ, the test has to branch on TypeParam.
template <class M>
class Spectrum16KAnd48K : public testing::Test {};
using Models = testing::Types<Spectrum16KMachine, Spectrum48KMachine>;
TYPED_TEST_SUITE(Spectrum16KAnd48K, Models);

TYPED_TEST(Spectrum16KAnd48K, ZeroRomRunsOneFrameOfNops) {
    TypeParam m(Rom{});
    m.run_frame();
    // 69,888 T-states of 4-T-state NOPs; RAM at 0x4000 is reached only after the contended lines.
    EXPECT_EQ(m.pc(), 17472);
    // 17,472 NOPs of 4 T-states divide the frame exactly, so there is no overshoot. The beam is
    // back at the origin and no T-states carry over into the next frame.
    EXPECT_EQ(m.bus().ula.hc, 0);
    EXPECT_EQ(m.bus().ula.vc, 0);
    EXPECT_EQ(m.frame_counter(), 1u);
    EXPECT_EQ(m.cpu().frame_ts, 0u);
}

TYPED_TEST(Spectrum16KAnd48K, PcBreakpointStopsBeforeTheInstructionAndResumes) {
    TypeParam m(rom_with({0x00, 0x00, 0x00, 0x18, 0xFE}));  // NOP NOP NOP; JR $
    const uint16_t id = m.add_breakpoint(kBreakPc, 0x0002);
    m.set_breakpoints_enabled(true);
    // The hit ends run_frame early, with the two NOPs at 0 and 1 executed and the one at 2 still
    // to run.
    m.run_frame();
    EXPECT_EQ(m.pc(), 2);
    const BreakpointHit hit = m.take_breakpoint_hit();
    EXPECT_EQ(hit.kind, kBreakPc);
    EXPECT_EQ(hit.address, 2);
    EXPECT_EQ(hit.id, id);
    // Resuming executes the instruction under the breakpoint instead of stopping on it again.
    m.run_frame();
    EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
    // The third NOP has run, and JR $ at address 3 jumps to itself, so PC stays at 3 until the
    // frame is over.
    EXPECT_EQ(m.pc(), 3);
}

TYPED_TEST(Spectrum16KAnd48K, BreakpointAtTheCurrentPcStopsAtOnceWhenNotResuming) {
    TypeParam m(rom_with({0x18, 0xFE}));
    m.add_breakpoint(kBreakPc, 0);
    m.set_breakpoints_enabled(true);
    m.step_instruction();  // clears the resume rule; PC is back at 0
    m.run_frame();
    EXPECT_EQ(m.take_breakpoint_hit().kind, kBreakPc);
    // JR takes 12 T-states and hc advances by two per T-state, which gives 24. A larger value
    // would mean that run_frame executed something before it checked the breakpoint.
    EXPECT_EQ(m.bus().ula.hc, 24);  // only the one JR was executed
}

TYPED_TEST(Spectrum16KAnd48K, TakeBreakpointHitReportsOnce) {
    TypeParam m(rom_with({0x32, 0x00, 0x60, 0x18, 0xFE}));  // LD (0x6000),A; JR $
    EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
    // The low byte of the kind argument selects the sort of watch. The high byte is carried along
    // unchanged and comes back as kind_high, here 3.
    m.add_breakpoint(kBreakMemWrite | 0x0300, 0x6000);
    m.set_breakpoints_enabled(true);
    m.run_frame();
    const BreakpointHit first = m.take_breakpoint_hit();
    EXPECT_EQ(first.kind, kBreakMemWrite);
    EXPECT_EQ(first.kind_high, 3);
    EXPECT_EQ(first.address, 0x6000);
    const BreakpointHit second = m.take_breakpoint_hit();
    EXPECT_EQ(second.kind, kNoHit);
    // Taking a hit clears just the kind, which sits in the lowest byte of packed(). The bits above
    // it still hold the details of the hit already taken.
    EXPECT_EQ(second.packed() >> 8, first.packed() >> 8);
}

TEST(Spectrum16K, ReadWatchOnUnconnectedMemoryFiresButFetchDoesNot) {
    // LD A,(0x8000); JP 0x8000 (fetches at 0x8000 read 0xFF = RST 38)
    Spectrum16KMachine m(rom_with({0x3A, 0x00, 0x80, 0xC3, 0x00, 0x80}));
    m.add_breakpoint(kBreakMemRead, 0x8000);
    m.set_breakpoints_enabled(true);
    m.step_instruction();
    EXPECT_EQ(m.registers().af >> 8, 0xFF);
    // Taking the hit here also clears it, so the check at the end of the test sees only what the
    // next two steps cause.
    EXPECT_EQ(m.take_breakpoint_hit().kind, kBreakMemRead);
    m.step_instruction();
    // The byte fetched is 0xFF, RST 38, which writes its return address to the stack and reads no
    // data. A hit here could therefore only come from the opcode fetch.
    m.step_instruction();  // the fetch at 0x8000
    EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
}

TYPED_TEST(Spectrum16KAnd48K, StepInstructionRunsAPrefixedInstructionWhole) {
    TypeParam m(rom_with({0xDD, 0xFD, 0xDD, 0x21, 0x34, 0x12}));  // two discarded prefixes, LD IX,0x1234
    // The first DD and FD are each overridden by the prefix after them and cost 4 T-states apiece.
    // The last DD belongs to LD IX,nn, which takes 14, so one step returns 22 and moves PC over
    // all six bytes.
    EXPECT_EQ(m.step_instruction(), 4u + 4u + 14u);
    EXPECT_EQ(m.registers().ix, 0x1234);
    EXPECT_EQ(m.pc(), 6);
}

TYPED_TEST(Spectrum16KAnd48K, StepInstructionOnMemoryFullOfPrefixesStops) {
    Rom rom;
    rom.fill(0xDD);
    TypeParam m(rom);
    // A run of prefixes that never reaches an opcode would keep a single step busy for ever. The
    // step gives up after 64 prefixes, having spent 256 T-states and moved PC by 64.
    EXPECT_EQ(m.step_instruction(), 64u * 4u);
    EXPECT_EQ(m.pc(), 64);
}

TYPED_TEST(Spectrum16KAnd48K, RegistersAndSetRegister) {
    using Read = uint16_t (*)(const RegisterSnapshot&);
    // Shared by the five IM cases. It captures nothing, so it converts to the plain function
    // pointer that Case stores.
    constexpr Read im = [](const RegisterSnapshot& r) -> uint16_t { return r.im; };
    struct Case {
        uint8_t index;
        uint16_t value;
        Read read;
        uint16_t want;
        const char* what;
    };
    // IM is taken from the low byte alone: 0x0101 selects 1 and 0x0100 selects 0. With 0x0103 the
    // low byte is 3, which is no mode, so the IM 2 set beforehand remains.
    const Case cases[] = {
        {9, 0xBEEF, [](const RegisterSnapshot& r) -> uint16_t { return r.bc_alt; }, 0xBEEF, "BC'"},
        {12, 0x3F, [](const RegisterSnapshot& r) -> uint16_t { return r.i; }, 0x3F, "I"},
        {13, 0x85, [](const RegisterSnapshot& r) -> uint16_t { return r.r; }, 0x85, "R"},
        {14, 0x0001, im, 1, "IM 1"},
        {14, 0x0101, im, 1, "IM from the low byte"},
        {14, 0x0100, im, 0, "IM 0 from the low byte"},
        {14, 0x0003, im, 2, "not a mode: ignored"},
        {14, 0x0103, im, 2, "low byte not a mode: ignored"},
    };
    for (const Case& c : cases) {
        TypeParam m(Rom{});
        m.set_register(14, 2);  // so an ignored IM write shows as IM 2, not as the reset value 0
        m.set_register(c.index, c.value);
        EXPECT_EQ(c.read(m.registers()), c.want) << c.what;
    }
    TypeParam m(Rom{});
    const RegisterSnapshot reset = m.registers();
    EXPECT_EQ(reset.af, 0xFFFF);
    EXPECT_EQ(reset.sp, 0xFFFF);
    m.set_register(200, 1);  // no such register
    // Comparing whole snapshots shows that an unknown index changes no register at all, not merely
    // that it leaves one of them alone.
    EXPECT_EQ(m.registers(), reset);
}

TYPED_TEST(Spectrum16KAnd48K, DebuggerMemoryAccessWrapsAndSkipsRom) {
    TypeParam m(rom_with({0xAA}));
    const std::vector<uint8_t> bytes{1, 2, 3, 4};
    m.write_memory(0x3FFE, bytes);
    // The write covers 0x3FFE to 0x4001. Its first two bytes land in ROM and are dropped, while 3
    // and 4 reach RAM at 0x4000 and 0x4001.
    EXPECT_EQ(m.read_memory(0x3FFE, 4), (std::vector<uint8_t>{0, 0, 3, 4}));
    m.write_memory(0xFFFF, std::vector<uint8_t>{9});
    // The 16K has nothing connected at 0xFFFF, so the 9 is lost and the address reads 0xFF. The
    // second byte of the read wraps round to 0x0000 and finds the ROM's 0xAA on both models.
    const uint8_t top = std::is_same_v<TypeParam, Spectrum16KMachine> ? 0xFF : 9;
    EXPECT_EQ(m.read_memory(0xFFFF, 2), (std::vector<uint8_t>{top, 0xAA}));
}

TYPED_TEST(Spectrum16KAnd48K, BreakpointIdsCount) {
    TypeParam m(Rom{});
    EXPECT_EQ(m.add_breakpoint(kBreakPc, 0x100), 1);
    EXPECT_EQ(m.add_breakpoint(kBreakPc, 0x200), 2);
    m.remove_breakpoint(1);
    // Removing id 1 does not make it the next one handed out. Numbering goes on upwards, so a
    // debugger holding a stale id does not soon meet it on another breakpoint.
    EXPECT_EQ(m.add_breakpoint(kBreakPc, 0x300), 3);
}

TYPED_TEST(Spectrum16KAnd48K, BreakpointIdsSkipZeroAndIdsInUseAfterWrapping) {
    TypeParam m(Rom{});
    const uint16_t kept = m.add_breakpoint(kBreakPc, 0x100);  // id 1 stays in the list
    // Each round uses up one id and frees it again. After the round for 0xFFFF the 16-bit counter
    // has to wrap.
    for (int i = 2; i <= 0xFFFF; ++i) m.remove_breakpoint(m.add_breakpoint(kBreakPc, 0x200));
    EXPECT_EQ(m.add_breakpoint(kBreakPc, 0x300), 2);  // neither 0 nor the kept 1
    m.remove_breakpoint(kept);
    // Id 1 is free again by now, but the search continues from the last id given instead of taking
    // the lowest free one.
    EXPECT_EQ(m.add_breakpoint(kBreakPc, 0x400), 3);
}

TYPED_TEST(Spectrum16KAnd48K, NeutralOperations) {
    TypeParam m(Rom{});
    EXPECT_TRUE(m.take_samples().empty());
    EXPECT_EQ(m.sample_rate(), 44100u);
    EXPECT_EQ(m.tstates_per_frame(), 69888u);
    EXPECT_EQ(m.frame_duration(), std::chrono::nanoseconds(19'968'000));  // 69,888 T-states at 3.5 MHz
    EXPECT_EQ(m.frame_size(), (std::pair<unsigned, unsigned>{352, 296}));
    // 352 × 296 pixels at three bytes each.
    EXPECT_EQ(m.framebuffer().size(), 312576u);
    EXPECT_TRUE(m.disk_extensions().empty());
    EXPECT_EQ(m.insert_media(1, "x.dsk").error().message(), "insert_media not implemented for " + m.name());
    EXPECT_EQ(m.save_snapshot("x.z80").error().message(), "save_snapshot not implemented for " + m.name());
    EXPECT_EQ(m.attach_sd(0, "x.img", false).error().message(), "this machine has no SD card");
    EXPECT_EQ(m.set_layer_visibility(std::nullopt, 0), "layer toggles are only available on the Next");
    EXPECT_EQ(m.read_port(0xFE), 0xFF);
    EXPECT_TRUE(m.state_json().is_null());
    const RgbImage shot = m.screenshot(std::vector<std::string>{"ula"});
    EXPECT_EQ(shot.width, 352u);
    // Naming a layer makes no difference on these models: the screenshot holds the same pixels as
    // the framebuffer.
    EXPECT_TRUE(std::equal(shot.pixels.begin(), shot.pixels.end(), m.framebuffer().begin()));
}

TYPED_TEST(Spectrum16KAnd48K, MachineActionZeroResetsAndOthersDoNothing) {
    TypeParam m(rom_with({0x3E, 0x12, 0x18, 0xFE}));  // LD A,0x12; JR $
    m.step_instruction();
    // The counter is an int because a uint8_t would wrap from 255 to 0, which would both run the
    // reset action and keep the loop from ending.
    for (int code = 1; code < 256; ++code) m.machine_action(static_cast<uint8_t>(code));
    EXPECT_EQ(m.registers().af >> 8, 0x12);
    m.machine_action(0);
    EXPECT_EQ(m.registers().af, 0xFFFF);
    EXPECT_EQ(m.pc(), 0);
}

TYPED_TEST(Spectrum16KAnd48K, ResetKeepsBreakpointsAndClearsRam) {
    TypeParam m(rom_with({0x32, 0x00, 0x60, 0x18, 0xFE}));  // LD (0x6000),A
    m.add_breakpoint(kBreakPc, 0x0003);
    m.set_breakpoints_enabled(true);
    m.run_frame();
    // A is 0xFF after power-on, so the LD stores a value that can be told apart from cleared RAM.
    EXPECT_EQ(m.read_memory(0x6000, 1)[0], 0xFF);
    m.take_breakpoint_hit();
    m.reset();
    EXPECT_EQ(m.read_memory(0x6000, 1)[0], 0);
    m.run_frame();
    EXPECT_EQ(m.take_breakpoint_hit().address, 3);
}

// A debugger that steps for a long time between frames must never overrun the sound buffer.
TYPED_TEST(Spectrum16KAnd48K, LongSteppingWithSoundKeepsRunning) {
    // loop: OUT (0xFE),A; XOR 0x10; JR loop
    TypeParam m(rom_with({0xD3, 0xFE, 0xEE, 0x10, 0x18, 0xFA}));
    AudioConsumer consumer = m.attach_audio(44100);
    std::vector<float> drained(4096);
    size_t received = 0;
    // One pass of the loop is three instructions and at least 30 T-states, so the whole run spans
    // at least 3,000,000 T-states, about 43 frames, without a run_frame call. A thousand steps
    // make roughly 126 samples per channel at 44,100 Hz, so 4,096 floats are ample for each pop.
    for (int i = 0; i < 300000; ++i) {
        m.step_instruction();
        if (i % 1000 == 0) received += consumer.pop(drained.data(), drained.size());
    }
    m.run_frame();
    received += consumer.pop(drained.data(), drained.size());
    EXPECT_GT(received, 0u);
}

}  // namespace

namespace {

TYPED_TEST(Spectrum16KAnd48K, DisassemblesThroughTheMemoryMapWithAddresses) {
    TypeParam m(rom_with({0x21, 0x34, 0x12, 0x00, 0xED, 0x91}));  // LD HL,0x1234; NOP; ED 91 (no Z80N here)
    auto lines = m.disassemble(0x0000, 3);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ((*lines)[0].address, 0x0000);
    EXPECT_EQ((*lines)[0].length, 3);
    // Each line starts where the one before it ended: 0 + 3 = 3, then 3 + 1 = 4.
    EXPECT_EQ((*lines)[1].address, 0x0003);
    EXPECT_EQ((*lines)[2].address, 0x0004);
    EXPECT_EQ((*lines)[2].length, 2);  // an ED no-operation on the classic models
    // The first line at 0xFFFF is decoded from 0xFFFF, 0x0000, 0x0001 and 0x0002.
    m.write_memory(0xFFFF, std::vector<uint8_t>{0x01});
    auto wrapped = m.disassemble(0xFFFF, 1);
    ASSERT_TRUE(wrapped);
    // On the 48K the bytes are 0x01, 0x21, 0x34, an LD BC,nn that runs across the top of memory.
    // The 16K drops the write to 0xFFFF, so its line there is a different instruction and its
    // length is not checked.
    if (std::is_same_v<TypeParam, Spectrum48KMachine>) {
        EXPECT_EQ((*wrapped)[0].length, 3);  // LD BC,nn
    }
    // A request one line over the limit is refused as an error, not shortened to the limit.
    EXPECT_FALSE(m.disassemble(0, kMaxDisassemblyLines + 1));
}

TYPED_TEST(Spectrum16KAnd48K, LoadSymbolsReportsTheLoadersError) {
    TypeParam m(Rom{});
    auto loaded = m.load_symbols("/nonexistent/file.sym");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("failed to read symbol file"), std::string::npos);
}

}  // namespace

namespace {

struct WatchCase {
    // Placed at address 0. The access under test has to happen within the first two instructions,
    // because the test makes two steps.
    std::vector<uint8_t> program;
    uint16_t kind, address;
    bool fires;
    const char* what;
};

class Watch : public testing::TestWithParam<WatchCase> {};

TEST_P(Watch, FiresOnlyOnItsAccess) {
    const WatchCase& c = GetParam();
    Rom rom{};
    std::copy(c.program.begin(), c.program.end(), rom.begin());
    Spectrum48KMachine m(rom);
    const uint16_t id = m.add_breakpoint(c.kind, c.address);
    m.set_breakpoints_enabled(true);
    m.step_instruction();
    // Programs with a single instruction run a NOP from the zeroed ROM here, and the hit from the
    // first step must outlast it.
    m.step_instruction();
    const BreakpointHit hit = m.take_breakpoint_hit();
    EXPECT_EQ(hit.kind != kNoHit, c.fires) << c.what;
    if (c.fires) {
        EXPECT_EQ(hit.id, id) << c.what;
    }
}

// OUT (n),A and IN A,(n) put A on the upper half of the port address. With A = 0 the port is
// 0x00FE and with A = 1 it is 0x01FE, so these cases show that a port watch compares all 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Classic, Watch,
    testing::Values(WatchCase{{0xAF, 0xD3, 0xFE}, kBreakPortWrite, 0x00FE, true, "OUT (0xFE),A with A = 0"},
                    WatchCase{{0x3E, 0x01, 0xD3, 0xFE}, kBreakPortWrite, 0x00FE, false, "OUT to 0x01FE"},
                    WatchCase{{0xAF, 0xDB, 0xFE}, kBreakPortRead, 0x00FE, true, "IN A,(0xFE) with A = 0"},
                    WatchCase{{0x3A, 0x00, 0x90}, kBreakMemRead, 0x9000, true, "LD A,(0x9000)"},
                    WatchCase{{0x00, 0x00}, kBreakMemRead, 0x0001, false, "an opcode fetch is not a read"},
                    WatchCase{{0x32, 0x00, 0x90}, kBreakMemWrite, 0x9000, true, "LD (0x9000),A"},
                    WatchCase{{0x32, 0x00, 0x90}, kBreakMemRead, 0x9000, false, "a write does not fire a read watch"}));

TEST(Spectrum48KWatch, FirstAddedWatchIsReported) {
    Spectrum48KMachine m(rom_with({0x32, 0x00, 0x90}));  // LD (0x9000),A
    const uint16_t first = m.add_breakpoint(kBreakMemWrite, 0x9000);
    m.add_breakpoint(kBreakMemWrite, 0x9000);
    m.set_breakpoints_enabled(true);
    m.step_instruction();
    // Both watches match the same write, and the one added earlier supplies the id.
    EXPECT_EQ(m.take_breakpoint_hit().id, first);
}

// set_breakpoints_enabled is deliberately not called: a new machine starts with the switch off,
// and adding a watch does not turn it on.
TEST(Spectrum48KWatch, NothingFiresWhileTheSwitchIsOff) {
    Spectrum48KMachine m(rom_with({0x32, 0x00, 0x90}));
    m.add_breakpoint(kBreakMemWrite, 0x9000);
    m.step_instruction();
    EXPECT_EQ(m.take_breakpoint_hit().kind, kNoHit);
}

}  // namespace
