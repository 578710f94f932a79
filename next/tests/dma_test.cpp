// The Next's DMA through its register port: the block length in both modes, the register sequencer and the
// read-back, the cost of a byte at each speed, immediate and timed transfers while the CPU runs, nesting, resets,
// the transfer log and report, uploads to the sprite, NextReg and DAC ports, and the saved records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machines/classic_machines.h"
#include "machines/state_codec.h"
#include "next/next_machine.h"

namespace {

std::unique_ptr<SpectrumNextMachine> next_machine() { return std::make_unique<SpectrumNextMachine>(); }

void dma_write(NextHardware& hw, const std::vector<uint8_t>& bytes, uint16_t port = 0x6B) {
    for (uint8_t b : bytes) hw.out(port, b);
}

// A whole DMA program: WR0 to WR5 with every follow-on byte, then load. Port A is the source unless b_to_a.
struct Program {
    uint16_t a = 0x8000;
    uint16_t b = 0xC000;
    uint16_t len = 4;
    bool b_to_a = false;
    bool a_io = false;
    bool b_io = false;
    uint8_t a_mode = 1;  // 0 decrement, 1 increment, 2 fixed
    uint8_t b_mode = 1;
    uint8_t a_timing = 0;
    uint8_t b_timing = 0;
    uint8_t prescaler = 0;
    uint8_t mode = 1;  // 0 byte, 1 continuous, 2 burst
    bool auto_restart = false;

    std::vector<uint8_t> bytes() const {
        return {static_cast<uint8_t>(b_to_a ? 0x79 : 0x7D),
                static_cast<uint8_t>(a),
                static_cast<uint8_t>(a >> 8),
                static_cast<uint8_t>(len),
                static_cast<uint8_t>(len >> 8),
                static_cast<uint8_t>(0x44 | a_io << 3 | a_mode << 4),
                a_timing,
                static_cast<uint8_t>(0x40 | b_io << 3 | b_mode << 4),
                static_cast<uint8_t>(b_timing | 0x20),
                prescaler,
                static_cast<uint8_t>(0x8D | mode << 5),
                static_cast<uint8_t>(b),
                static_cast<uint8_t>(b >> 8),
                static_cast<uint8_t>(0x82 | auto_restart << 5),
                0xCF};
    }
};

// Programs and enables; an immediate transfer has finished when this returns.
void run(NextHardware& hw, const Program& p, uint16_t port = 0x6B) {
    dma_write(hw, p.bytes(), port);
    hw.out(port, 0x87);
}

void fill(NextHardware& hw, uint16_t at, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) hw.poke(static_cast<uint16_t>(at + i), bytes[i]);
}

std::vector<uint8_t> peek_block(NextHardware& hw, uint16_t at, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(hw.peek(static_cast<uint16_t>(at + i)));
    return out;
}

// ---- Block length ----------------------------------------------------------------------------------------------

struct LengthCase {
    uint16_t program_port;  // where the registers were written
    uint16_t enable_port;   // where the enable went: its low byte picks the mode
    uint16_t len;
    uint32_t bytes;
};

class DmaBlockLength : public testing::TestWithParam<LengthCase> {};

// Fixed addresses on both sides keep even a 64 KiB block in one place; with timing codes 0 each byte holds the bus
// for 8 T-states, so the stall counts the bytes.
TEST_P(DmaBlockLength, CountsBytesByTheModeOfTheLastPort) {
    const LengthCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    Program p;
    p.len = c.len;
    p.a_mode = p.b_mode = 2;
    dma_write(hw, p.bytes(), c.program_port);
    hw.out(c.enable_port, 0x87);
    ASSERT_EQ(hw.dma.log.size(), 1u);
    EXPECT_EQ(hw.dma.log.at(0).count, c.bytes);
    EXPECT_EQ(hw.dma.stall, 8 * c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaBlockLength,
                         testing::Values(LengthCase{0x0B, 0x0B, 0x0000, 1}, LengthCase{0x0B, 0x0B, 0xFFFF, 65536},
                                         LengthCase{0x0B, 0x0B, 0x0005, 6}, LengthCase{0x6B, 0x6B, 0x0000, 1},
                                         LengthCase{0x6B, 0x6B, 0x0001, 1}, LengthCase{0x6B, 0x6B, 0xFFFF, 65535},
                                         LengthCase{0x6B, 0x6B, 0x0005, 5}, LengthCase{0x6B, 0x0B, 0x0005, 6},
                                         LengthCase{0x0B, 0x6B, 0x0005, 5}, LengthCase{0x126B, 0xFF0B, 0x0005, 6}));

TEST(DmaPortMode, AReadAt0x0BSwitchesToZ80Mode) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    dma_write(hw, Program{}.bytes(), 0x6B);
    EXPECT_TRUE(hw.bus.dma.zxn_mode);
    hw.in(0x0B);
    EXPECT_FALSE(hw.bus.dma.zxn_mode);
    hw.in(0x346B);
    EXPECT_TRUE(hw.bus.dma.zxn_mode);
}

// ---- Copies ----------------------------------------------------------------------------------------------------

struct CopyCase {
    bool b_to_a;
    uint8_t a_mode;
    uint8_t b_mode;
    uint16_t a, b;
    std::vector<uint8_t> at_0xc000;  // what the destination region holds afterwards
    const char* what;
};

class DmaCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(DmaCopy, MovesTheBlockByDirectionAndAddressModes) {
    const CopyCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    fill(hw, 0x8000, {0x11, 0x22, 0x33, 0x44, 0x55});
    fill(hw, 0xBFFC, {0xA1, 0xA2, 0xA3, 0xA4});
    Program p;
    p.a = c.a;
    p.b = c.b;
    p.b_to_a = c.b_to_a;
    p.a_mode = c.a_mode;
    p.b_mode = c.b_mode;
    run(hw, p);
    EXPECT_EQ(peek_block(hw, 0xC000, 5), c.at_0xc000) << c.what;
    EXPECT_EQ(hw.in(0x6B), 0x1B) << c.what;  // a completed block
}

INSTANTIATE_TEST_SUITE_P(
    Dma, DmaCopy,
    testing::Values(CopyCase{false, 1, 1, 0x8000, 0xC000, {0x11, 0x22, 0x33, 0x44, 0x00}, "A up to B up"},
                    CopyCase{false, 0, 1, 0x8003, 0xC000, {0x44, 0x33, 0x22, 0x11, 0x00}, "A down to B up"},
                    CopyCase{false, 2, 1, 0x8004, 0xC000, {0x55, 0x55, 0x55, 0x55, 0x00}, "A fixed fills B"},
                    CopyCase{false, 1, 0, 0x8000, 0xC003, {0x44, 0x33, 0x22, 0x11, 0x00}, "B counts down"},
                    CopyCase{true, 1, 1, 0xC000, 0xBFFC, {0xA1, 0xA2, 0xA3, 0xA4, 0x00}, "B is the source"}));

// ---- Continue: a block goes on where the last one ended ---------------------------------------------------------

struct ContinueCase {
    Program program;
    uint16_t src, dest;             // the source region and the region written, lowest address first
    std::vector<uint16_t> a_after;  // port A's address after each of the three blocks
    const char* what;
};

std::vector<uint8_t> numbered(size_t n, uint8_t first) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// Port A's address from the read-back: the mask picks its two bytes only.
uint16_t port_a_address(NextHardware& hw) {
    dma_write(hw, {0xBB, 0x18});
    const uint8_t lo = hw.in(0x6B);
    return static_cast<uint16_t>(lo | hw.in(0x6B) << 8);
}

class DmaContinue : public testing::TestWithParam<ContinueCase> {};

// Three 4-byte blocks, the last two after continue, copy 12 bytes in order; a load starts over from the start.
TEST_P(DmaContinue, GoesOnFromWhereTheBlockEndedAndLoadStartsAgain) {
    const ContinueCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    const std::vector<uint8_t> source = numbered(12, 0x41);
    fill(hw, c.src, source);
    const bool timed = c.program.prescaler != 0;
    dma_write(hw, c.program.bytes());
    for (int block = 0; block < 3; ++block) {
        if (block > 0) hw.out(0x6B, 0xD3);
        hw.out(0x6B, 0x87);
        if (timed) hw.dma_stream_step(100000);
        ASSERT_FALSE(hw.bus.dma_stream.active) << c.what;
        EXPECT_EQ(port_a_address(hw), c.a_after[block]) << c.what << ", block " << block;
    }
    std::vector<uint8_t> expected = source;
    if (c.program.a_mode == 0) std::reverse(expected.begin(), expected.end());  // A counts down from the top
    EXPECT_EQ(peek_block(hw, c.dest, 12), expected) << c.what;

    fill(hw, c.src, numbered(12, 0x61));
    dma_write(hw, {0xCF, 0x87});
    if (timed) hw.dma_stream_step(200000);
    const std::vector<uint8_t> written = peek_block(hw, c.dest, 12);
    const std::vector<uint8_t> again = c.program.a_mode == 0 ? std::vector<uint8_t>{0x6C, 0x6B, 0x6A, 0x69}
                                                             : std::vector<uint8_t>{0x61, 0x62, 0x63, 0x64};
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 4), again) << c.what << ": after load";
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 4, written.end()),
              std::vector<uint8_t>(expected.begin() + 4, expected.end()))
        << c.what << ": after load";
}

Program continue_program(uint16_t a, uint16_t b, bool b_to_a, uint8_t a_mode, uint8_t prescaler) {
    Program p;
    p.a = a;
    p.b = b;
    p.b_to_a = b_to_a;
    p.a_mode = a_mode;
    p.prescaler = prescaler;
    p.mode = prescaler ? 0 : 1;
    return p;
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaContinue,
                         testing::Values(ContinueCase{continue_program(0x8000, 0xC000, false, 1, 0),
                                                      0x8000,
                                                      0xC000,
                                                      {0x8004, 0x8008, 0x800C},
                                                      "immediate, A to B"},
                                         ContinueCase{continue_program(0xC000, 0x8000, true, 1, 0),
                                                      0x8000,
                                                      0xC000,
                                                      {0xC004, 0xC008, 0xC00C},
                                                      "immediate, B to A"},
                                         ContinueCase{continue_program(0x800B, 0xC000, false, 0, 0),
                                                      0x8000,
                                                      0xC000,
                                                      {0x8007, 0x8003, 0x7FFF},
                                                      "immediate, A counting down"},
                                         ContinueCase{continue_program(0x8000, 0xC000, false, 1, 1),
                                                      0x8000,
                                                      0xC000,
                                                      {0x8004, 0x8008, 0x800C},
                                                      "timed, A to B"}));

// A timed block stopped part way and continued, saved in the middle of the continued block: the loaded machine
// moves the same bytes to the same places and ends in the same state.
TEST(DmaContinue, ALoadedStateInTheMiddleOfAContinuedBlockResumesTheSame) {
    auto a = next_machine();
    NextHardware& ha = a->hardware();
    fill(ha, 0x8000, numbered(16, 0x21));
    Program p = continue_program(0x8000, 0xC000, false, 1, 1);
    p.len = 8;
    dma_write(ha, p.bytes());
    ha.out(0x6B, 0x87);
    ha.dma_stream_step(8 * 2);  // three bytes moved
    ha.out(0x6B, 0x83);
    EXPECT_EQ(port_a_address(ha), 0x8003);
    dma_write(ha, {0xD3, 0x87});
    ha.dma_stream_step(8 * 2 + 1);  // three more of the continued block
    ASSERT_TRUE(ha.bus.dma_stream.active);
    EXPECT_EQ(peek_block(ha, 0xC000, 7), (std::vector<uint8_t>{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x00}));

    auto b = next_machine();
    ASSERT_TRUE(b->load_state(a->save_state(false)));
    NextHardware& hb = b->hardware();
    for (NextHardware* hw : {&ha, &hb}) {
        hw->dma_stream_step(100000);
        EXPECT_FALSE(hw->bus.dma_stream.active);
        EXPECT_EQ(port_a_address(*hw), 0x800B);  // eight bytes from 0x8003
        dma_write(*hw, {0xD3, 0x87});
        hw->dma_stream_step(200000);
    }
    EXPECT_EQ(peek_block(hb, 0xC000, 20), peek_block(ha, 0xC000, 20));
    EXPECT_EQ(peek_block(hb, 0xC000, 16), numbered(16, 0x21));
    EXPECT_EQ(b->save_state(false), a->save_state(false));
}

// ---- Register sequencer and read-back --------------------------------------------------------------------------

struct SequenceCase {
    std::vector<uint8_t> bytes;
    uint16_t port_a_start, block_len, port_b_start;
    uint8_t a_timing, b_timing, prescaler;
    bool a_to_b;
    DmaSeq seq;  // what the next byte will be
    const char* what;
};

class DmaSequencer : public testing::TestWithParam<SequenceCase> {};

TEST_P(DmaSequencer, TakesTheFollowOnBytesTheBaseByteAnnounces) {
    const SequenceCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    dma_write(hw, c.bytes);
    const Dma& d = hw.bus.dma;
    EXPECT_EQ(d.port_a_start, c.port_a_start) << c.what;
    EXPECT_EQ(d.block_len, c.block_len) << c.what;
    EXPECT_EQ(d.port_b_start, c.port_b_start) << c.what;
    EXPECT_EQ(d.port_a_timing, c.a_timing) << c.what;
    EXPECT_EQ(d.port_b_timing, c.b_timing) << c.what;
    EXPECT_EQ(d.prescaler, c.prescaler) << c.what;
    EXPECT_EQ(d.dir_a_to_b, c.a_to_b) << c.what;
    EXPECT_EQ(d.seq, c.seq) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Dma, DmaSequencer,
    testing::Values(
        SequenceCase{{0x7D, 0x34, 0x12, 0x78, 0x56}, 0x1234, 0x5678, 0, 0, 0, 0, true, DmaSeq::Idle, "0x7D: four"},
        SequenceCase{{0x7D, 0x34, 0x12, 0x78}, 0x1234, 0x0078, 0, 0, 0, 0, true, DmaSeq::R0LenHi, "0x7D: three"},
        SequenceCase{{0x21, 0x09}, 0, 0x0009, 0, 0, 0, 0, false, DmaSeq::Idle, "0x21: one, B to A"},
        // 0x21's one byte taken, 0x09 is a base byte again: WR0 with port A's low byte to follow.
        SequenceCase{{0x21, 0x05, 0x09}, 0, 0x0005, 0, 0, 0, 0, false, DmaSeq::R0PortALo, "then a base byte"},
        SequenceCase{{0x54, 0x23, 0xEE}, 0, 0, 0, 3, 0, 0, true, DmaSeq::Idle, "WR1: port A's prescaler dropped"},
        SequenceCase{{0x50, 0x22, 0x37}, 0, 0, 0, 0, 2, 0x37, true, DmaSeq::Idle, "WR2: timing and prescaler"},
        SequenceCase{{0x50, 0x01}, 0, 0, 0, 0, 1, 0, true, DmaSeq::Idle, "WR2: no prescaler announced"},
        SequenceCase{{0xAD, 0xCD, 0xAB}, 0, 0, 0xABCD, 0, 0, 0, true, DmaSeq::Idle, "WR4: port B both bytes"},
        SequenceCase{{0x98, 0x01}, 0, 0, 0, 0, 0, 0, true, DmaSeq::R3Match, "WR3: mask then match"},
        // 0x29 after it is WR0 again (B to A, port A low byte next), not an interrupt control byte.
        SequenceCase{{0x91, 0x29}, 0, 0, 0, 0, 0, 0, false, DmaSeq::R0PortALo, "WR4 bit 4: no interrupt byte"},
        SequenceCase{{0xBB}, 0, 0, 0, 0, 0, 0, true, DmaSeq::R6ReadMask, "read mask follows"}));

// A WR5 byte is 10xxx010 with bit 6 and bit 2 clear; other bytes of the 0x82 group leave the auto restart alone.
TEST(DmaSequencer, Wr5TakesOnlyBytesWithItsFixedBits) {
    struct Case {
        uint8_t byte;
        bool auto_restart;
    };
    for (const Case& c : {Case{0x82, false}, Case{0x92, false}, Case{0xBA, true}, Case{0xC2, true}, Case{0x86, true},
                          Case{0xE6, true}}) {
        auto m = next_machine();
        NextHardware& hw = m->hardware();
        dma_write(hw, {0xA2});  // auto restart on
        ASSERT_TRUE(hw.bus.dma.auto_restart);
        dma_write(hw, {c.byte});
        EXPECT_EQ(hw.bus.dma.auto_restart, c.auto_restart) << std::hex << int{c.byte};
        EXPECT_EQ(hw.bus.dma.seq, DmaSeq::Idle) << std::hex << int{c.byte};
    }
}

struct ReadBackCase {
    std::vector<uint8_t> commands;  // after the program and a load
    std::vector<uint8_t> reads;
    const char* what;
    bool b_to_a = false;
};

class DmaReadBack : public testing::TestWithParam<ReadBackCase> {};

// Port A 0x1234 and port B 0x5678, loaded: the counter is 0. Nothing has moved, so the status reads 0x1A. The
// addresses read back port A's first whichever way the block goes.
TEST_P(DmaReadBack, WalksTheMaskedRegistersInTurn) {
    const ReadBackCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    Program p;
    p.a = 0x1234;
    p.b = 0x5678;
    p.b_to_a = c.b_to_a;
    dma_write(hw, p.bytes());
    dma_write(hw, c.commands);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.reads.size(); ++i) got.push_back(hw.in(0x6B));
    EXPECT_EQ(got, c.reads) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Dma, DmaReadBack,
    testing::Values(
        ReadBackCase{{0xBB, 0x7F}, {0x1A, 0x00, 0x00, 0x34, 0x12, 0x78, 0x56, 0x1A, 0x00}, "all seven, then around"},
        ReadBackCase{{0xBB, 0x0A}, {0x00, 0x34, 0x00, 0x34}, "counter low and source low"},
        ReadBackCase{{0xBB, 0x60, 0xBB, 0x60}, {0x78, 0x56, 0x78}, "destination only"},
        ReadBackCase{{0xBB, 0x7F}, {0x1A, 0x00, 0x00, 0x34, 0x12, 0x78, 0x56}, "B to A: port A still first", true},
        // A direction written after the load swaps the roles, not the addresses the ports hold.
        ReadBackCase{{0x01, 0xBB, 0x7F}, {0x1A, 0x00, 0x00, 0x34, 0x12, 0x78, 0x56}, "direction changed"},
        // Read status byte: only the next read is the status; the mask then starts again at its first register.
        ReadBackCase{{0xBB, 0x7F, 0xBF}, {0x1A, 0x1A, 0x00, 0x00, 0x34}, "read status byte"},
        ReadBackCase{{0xBB, 0x18, 0xBF}, {0x1A, 0x34, 0x12, 0x34}, "read status byte keeps the mask"},
        ReadBackCase{{0xBB, 0x60, 0xBF, 0xBF}, {0x1A, 0x78, 0x56}, "read status byte twice reads it once"},
        ReadBackCase{{0xBB, 0x00}, {0x1A, 0x1A, 0x1A}, "an empty mask reads the status"},
        ReadBackCase{{0xBB, 0x18}, {0x34, 0x12, 0x34}, "source only"},
        ReadBackCase{{0xC3, 0x8B, 0xBF}, {0x3A, 0x3A}, "reset and reinitialise status"},
        ReadBackCase{{0xC3, 0xBF}, {0x1A}, "reset alone"}));

TEST(DmaStatus, ReadsBlockEndAndMovedBytes) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    dma_write(hw, {0xC3, 0x8B, 0xBF});
    EXPECT_EQ(hw.in(0x6B), 0x3A);
    run(hw, Program{});
    dma_write(hw, {0xBF});
    EXPECT_EQ(hw.in(0x6B), 0x1B);
    // The counter after the block is the length written.
    dma_write(hw, {0xBB, 0x06});
    EXPECT_EQ(hw.in(0x6B), 0x04);
    EXPECT_EQ(hw.in(0x6B), 0x00);
    // Initialise read sequence goes back to the first register the mask picks.
    dma_write(hw, {0xBB, 0x7F});
    EXPECT_EQ(hw.in(0x6B), 0x1B);
    EXPECT_EQ(hw.in(0x6B), 0x04);
    hw.out(0x6B, 0xA7);
    EXPECT_EQ(hw.in(0x6B), 0x1B);
}

// Reads part way through the mask, then read status byte: the status, then the mask from its first register.
TEST(DmaStatus, ReadStatusByteInTheMiddleOfTheSequence) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    Program p;
    p.a = 0x1234;
    p.b = 0x5678;
    dma_write(hw, p.bytes());
    dma_write(hw, {0xBB, 0x7E});
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; ++i) got.push_back(hw.in(0x6B));
    hw.out(0x6B, 0xBF);
    for (int i = 0; i < 4; ++i) got.push_back(hw.in(0x6B));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x00, 0x34, 0x12, 0x1A, 0x00, 0x00, 0x34}));
    EXPECT_EQ(hw.bus.dma.read_mask, 0x7E);
}

// ---- Timing ----------------------------------------------------------------------------------------------------

struct TimingCase {
    uint32_t speed_mult;
    uint8_t prescaler;
    uint8_t mode;
    uint8_t a_timing, b_timing;
    bool a_io;
    bool auto_restart;
    bool timed;
    uint32_t stall_or_period;  // immediate: CPU T-states per byte; timed: 3.5 MHz T-states between bytes
    uint32_t rw_cost;          // timed only
    const char* what;
};

class DmaTimingCases : public testing::TestWithParam<TimingCase> {};

TEST_P(DmaTimingCases, ChargesTheByteTimeOrSetsThePeriod) {
    const TimingCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.frame.speed_mult = c.speed_mult;
    Program p;
    p.len = 3;
    p.prescaler = c.prescaler;
    p.mode = c.mode;
    p.a_timing = c.a_timing;
    p.b_timing = c.b_timing;
    p.a_io = c.a_io;
    p.auto_restart = c.auto_restart;
    run(hw, p);
    EXPECT_EQ(hw.bus.dma_stream.active, c.timed) << c.what;
    if (c.timed) {
        EXPECT_EQ(hw.dma.stall, 0u) << c.what;
        EXPECT_EQ(hw.bus.dma_stream.period, c.stall_or_period) << c.what;
        EXPECT_EQ(hw.bus.dma_stream.rw_cost, c.rw_cost) << c.what;
    } else {
        EXPECT_EQ(hw.dma.stall, 3 * c.stall_or_period) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dma, DmaTimingCases,
    testing::Values(TimingCase{1, 0, 1, 0, 0, false, false, false, 8, 0, "no prescaler, codes 0"},
                    TimingCase{1, 0, 1, 1, 2, false, false, false, 5, 0, "codes 1 and 2: 3 + 2"},
                    TimingCase{1, 0, 1, 3, 3, false, false, false, 8, 0, "code 3 is 4 long"},
                    TimingCase{8, 255, 1, 0, 0, false, false, false, 8160, 0, "continuous, prescaler 255, 28 MHz"},
                    TimingCase{8, 0, 1, 0, 0, false, false, false, 9, 0, "28 MHz memory wait"},
                    TimingCase{8, 0, 1, 0, 0, true, false, false, 8, 0, "28 MHz from I/O: no memory wait"},
                    TimingCase{1, 255, 3, 0, 0, false, false, false, 1020, 0, "mode 3 runs as continuous"},
                    TimingCase{1, 1, 0, 0, 0, false, false, true, 8, 8, "byte mode, prescaler 1: rw_cost wins"},
                    TimingCase{1, 2, 0, 0, 0, false, false, true, 8, 8, "prescaler 2 at 3.5 MHz"},
                    TimingCase{2, 2, 0, 0, 0, false, false, true, 8, 8, "prescaler 2 at 7 MHz"},
                    TimingCase{2, 1, 2, 0, 0, false, false, true, 4, 8, "burst, prescaler 1 at 7 MHz"},
                    TimingCase{4, 3, 0, 0, 0, false, false, true, 12, 8, "prescaler 3 at 14 MHz"},
                    TimingCase{8, 255, 0, 0, 0, false, false, true, 1020, 9, "prescaler 255 at 28 MHz"},
                    TimingCase{1, 0, 1, 0, 0, false, true, true, 8, 8, "auto-restart without prescaler"},
                    TimingCase{8, 0, 1, 0, 0, false, true, true, 1, 9, "auto-restart at 28 MHz: period 1"}));

// 0x8000: NEXTREG 0x07,3; LD BC,0x006B; LD A,n; OUT (C),A; JR $. The breakpoint stops before the JR.
uint64_t cycles_through_out(uint8_t a) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    Program p;
    p.prescaler = 255;
    p.b = 0x005B;  // an I/O destination: memory writes would take back the instruction's pending 28 MHz waits
    p.b_io = true;
    p.b_mode = 2;
    dma_write(hw, p.bytes());
    m->write_memory(0x8000,
                    std::vector<uint8_t>{0xED, 0x91, 0x07, 0x03, 0x01, 0x6B, 0x00, 0x3E, a, 0xED, 0x79, 0x18, 0xFE});
    m->set_register(0, 0x8000);
    m->add_breakpoint(0, 0x800B);
    m->set_breakpoints_enabled(true);
    m->run_frame();
    EXPECT_EQ(m->registers().pc, 0x800B);
    return hw.frame.cycle_count;
}

TEST(DmaTiming, ContinuousBlockAt28MHzIsChargedToTheEnablingInstruction) {
    // The same run with an OUT that only reinitialises the status: the difference is the bus time.
    EXPECT_EQ(cycles_through_out(0x87) - cycles_through_out(0x8B), 4u * 8160);
}

// Every byte of a 2,100-byte block at prescaler 255 enables the DMA again: one OUT holds the bus for more than
// 2^32 T-states at 28 MHz, so the loop 0x8007: LD A,0x87; OUT (C),A; JR 0x8007 passes a frame end at each OUT.
TEST(DmaTiming, SelfEnablingTransfersAt28MHzStillEndFrames) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.poke(0x9000, 0x87);
    Program p;
    p.a = 0x9000;
    p.a_mode = 2;
    p.b = 0x006B;
    p.b_io = true;
    p.b_mode = 2;
    p.len = 2100;
    p.prescaler = 255;
    dma_write(hw, p.bytes());
    m->write_memory(0x8000,
                    std::vector<uint8_t>{0xED, 0x91, 0x07, 0x03, 0x01, 0x6B, 0x00, 0x3E, 0x87, 0xED, 0x79, 0x18, 0xFA});
    m->set_register(0, 0x8000);
    // The breakpoint on the JR bounds each call to one pass of the loop, whether or not the frame ends.
    m->add_breakpoint(0, 0x800B);
    m->set_breakpoints_enabled(true);
    unsigned frames_ended = 0;
    for (int call = 0; call < 8; ++call) {
        m->run_frame();
        if (!hw.frame_state.frame_in_progress) ++frames_ended;
    }
    EXPECT_GE(frames_ended, 3u);
    EXPECT_GT(hw.frame.cycle_count, 3 * uint64_t{0xFFFFFFFF});
}

TEST(DmaTiming, ByteModeMovesOneByteEveryPeriodAsTheFrameGoesOn) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    fill(hw, 0x8000, {1, 2, 3, 4, 5, 6, 7, 8});
    Program p;
    p.len = 8;
    p.prescaler = 1;
    p.mode = 0;
    run(hw, p);
    struct Step {
        uint32_t now;
        uint32_t moved;
    };
    for (const Step& s : {Step{0, 1}, Step{7, 1}, Step{8, 2}, Step{15, 2}, Step{40, 6}, Step{1000, 8}}) {
        hw.dma_stream_step(s.now);
        EXPECT_EQ(8 - hw.bus.dma_stream.remaining, s.moved) << "at " << s.now;
        EXPECT_EQ(hw.dma.stall, 8 * s.moved) << "at " << s.now;
        EXPECT_EQ(hw.peek(static_cast<uint16_t>(0xC000 + s.moved - 1)), s.moved) << "at " << s.now;
        EXPECT_EQ(hw.peek(static_cast<uint16_t>(0xC000 + s.moved)), 0) << "at " << s.now;
    }
    EXPECT_FALSE(hw.bus.dma_stream.active);
    EXPECT_EQ(hw.in(0x6B), 0x1B);
}

TEST(DmaTiming, TimedTransferRunsAcrossFramesWhileTheCpuLoops) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    std::vector<uint8_t> source(100);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i + 1);
    fill(hw, 0x8000, source);
    m->write_memory(0x6000, std::vector<uint8_t>{0x18, 0xFE});  // JR $
    m->set_register(0, 0x6000);
    Program p;
    p.len = 100;
    p.prescaler = 255;  // a byte every 1,020 T-states: about 70 in a frame
    p.mode = 0;
    run(hw, p);
    m->run_frame();
    const uint32_t moved = 100 - hw.bus.dma_stream.remaining;
    const uint32_t expected = hw.frame_state.frame_pos / 1020 + 1;
    EXPECT_GE(moved, expected - 1);
    EXPECT_LE(moved, expected + 1);
    EXPECT_EQ(peek_block(hw, 0xC000, moved), std::vector<uint8_t>(source.begin(), source.begin() + moved));
    // The due time moved back with the frame's start, so the rest arrive early in the next frame.
    m->run_frame();
    EXPECT_FALSE(hw.bus.dma_stream.active);
    EXPECT_EQ(peek_block(hw, 0xC000, 100), source);
}

TEST(DmaTiming, AutoRestartRepeatsUntilDisabledAndADisableLeavesTheStatus) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.set_hook_mask(0x20, std::nullopt);
    fill(hw, 0x8000, {0x31, 0x32});
    Program p;
    p.len = 2;
    p.b_mode = 2;  // one destination byte takes every byte in turn
    p.auto_restart = true;
    dma_write(hw, {0xC3, 0x8B});
    run(hw, p);
    // Five bytes are due, but one call moves at most twice the block: 31 32 31 32, then 31.
    hw.dma_stream_step(8 * 4);
    EXPECT_EQ(hw.peek(0xC000), 0x32);
    EXPECT_EQ(hw.bus.dma_stream.remaining, 2u);
    hw.dma_stream_step(8 * 4);
    EXPECT_EQ(hw.peek(0xC000), 0x31);
    EXPECT_EQ(hw.bus.dma_stream.remaining, 1u);
    EXPECT_TRUE(hw.bus.dma_stream.active);
    hw.out(0x6B, 0x83);
    EXPECT_FALSE(hw.bus.dma_stream.active);
    hw.dma_stream_step(1000);
    EXPECT_EQ(hw.peek(0xC000), 0x31);
    dma_write(hw, {0xBF});
    EXPECT_EQ(hw.in(0x6B), 0x3A);  // no block ended
    const std::vector<DebugEvent> events = hw.take_debug_events();
    ASSERT_EQ(events.size(), 1u);  // the start; no end
    EXPECT_EQ(events[0].fields[4], 1u);
}

// Fields: source and destination mode, prescaler, sprite slot, start flag, source and destination I/O, source,
// destination, pattern index, PC, line, count.
TEST(DmaEvents, StartAndEndOfAnImmediateTransfer) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.out(0x303B, 0x05);  // sprite slot 5, pattern 5
    Program p;
    p.len = 3;
    p.b = 0x005B;
    p.b_io = true;
    p.b_mode = 2;
    p.prescaler = 7;
    dma_write(hw, p.bytes());
    hw.set_hook_mask(0x20, std::nullopt);
    hw.out(0x6B, 0x87);
    const std::vector<DebugEvent> events = hw.take_debug_events();
    const uint32_t pc = hw.memory_map.fetch_pc();
    EXPECT_EQ(events, (std::vector<DebugEvent>{
                          {5, {1, 2, 7, 5, 1, 0, 1, 0x8000, 0x005B, 0x0500, pc, 0, 3}},
                          {5, {1, 2, 7, 5, 0, 0, 1, 0x8003, 0x005B, 0x0503, pc, 0, 3}},
                      }));
}

// ---- Nesting, resets -------------------------------------------------------------------------------------------

// A one-byte block that writes 0x87 to the DMA's own port enables itself again and again.
TEST(DmaNesting, SelfEnablingTransfersNestFourDeepAndStopAtTheBudget) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.set_hook_mask(0x20, std::nullopt);
    hw.poke(0x8000, 0x87);
    Program p;
    p.len = 1;
    p.a_mode = 2;  // every transfer, continued or reloaded, reads the enable again
    p.b = 0x006B;
    p.b_io = true;
    p.b_mode = 2;
    run(hw, p);
    const std::vector<DebugEvent> events = hw.take_debug_events();
    int depth = 0, deepest = 0, starts = 0;
    for (const DebugEvent& e : events) {
        ASSERT_EQ(e.kind, 5);
        depth += e.fields[4] ? 1 : -1;
        starts += e.fields[4] ? 1 : 0;
        deepest = std::max(deepest, depth);
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(deepest, static_cast<int>(NextDmaBus::kMaxDepth));
    EXPECT_EQ(starts, static_cast<int>(NextDmaBus::kTransferBudget));
    EXPECT_EQ(hw.dma.log.size(), DmaLog::kCapacity);
    // The enable the budget left waits for the next port write.
    EXPECT_TRUE(hw.bus.dma.pending);
    hw.out(0x6B, 0xC3);
    EXPECT_FALSE(hw.bus.dma.pending);
}

// The outer block writes a program to the DMA's port; its enable runs the inner copy before the outer goes on.
TEST(DmaNesting, ATransferCanProgramAndRunAnother) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    fill(hw, 0x9000, {0xAB, 0xCD});
    Program inner;
    inner.a = 0x9000;
    inner.b = 0xA000;
    inner.len = 2;
    std::vector<uint8_t> program = inner.bytes();
    program.push_back(0x87);
    fill(hw, 0x8000, program);
    Program outer;
    outer.len = static_cast<uint16_t>(program.size());
    outer.b = 0x006B;
    outer.b_io = true;
    outer.b_mode = 2;
    run(hw, outer);
    EXPECT_EQ(peek_block(hw, 0xA000, 2), (std::vector<uint8_t>{0xAB, 0xCD}));
    ASSERT_EQ(hw.dma.log.size(), 2u);
    EXPECT_EQ(hw.dma.log.at(1).src, 0x9000);
    EXPECT_FALSE(hw.bus.dma.pending);
}

class DmaReset : public testing::TestWithParam<uint8_t> {};  // machine action 0 hard, 1 soft

TEST_P(DmaReset, StopsATimedTransferAndRestoresTheRegisters) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.poke(0x8000, 0x77);
    Program p;
    p.len = 1;
    p.prescaler = 4;
    p.mode = 0;
    p.a = 0x1234;
    run(hw, p);
    ASSERT_TRUE(hw.bus.dma_stream.active);
    m->machine_action(GetParam());
    EXPECT_FALSE(hw.bus.dma_stream.active);
    EXPECT_EQ(hw.bus.dma.port_a_start, 0);
    EXPECT_TRUE(hw.bus.dma.end_of_block);
    EXPECT_EQ(hw.bus.dma.read_mask, 0x7F);
    hw.dma_stream_step(100000);
    EXPECT_EQ(hw.peek(0xC000), 0);
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaReset, testing::Values(uint8_t{0}, uint8_t{1}));

// ---- Log and report --------------------------------------------------------------------------------------------

TEST(DmaLogAndReport, KeepsSixtyFourAndReportsTheNewestTwentyFour) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    EXPECT_EQ(m->dma_report(), "I/O-dest ports seen: \nrecent transfers (src[mode] dest[mode] count), newest last:\n");
    for (uint16_t i = 0; i < 65; ++i) {
        Program p;
        p.a = static_cast<uint16_t>(0x8000 + i);
        p.len = 2;
        if (i == 10 || i == 50) p.b = 0x005B, p.b_io = true, p.b_mode = 2;
        if (i == 60) p.b = 0x0FDF, p.b_io = true, p.b_mode = 2;
        if (i == 63) p.a = 0x00FE, p.a_io = true, p.a_mode = 0, p.b_to_a = true, p.b_mode = 2;
        run(hw, p);
    }
    ASSERT_EQ(hw.dma.log.size(), 64u);
    EXPECT_EQ(hw.dma.log.at(0).src, 0x8001);  // the first transfer dropped
    const std::string report = m->dma_report();
    std::istringstream lines(report);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 26u) << report;
    EXPECT_EQ(got[0], "I/O-dest ports seen: $5B $FDF $FE");
    EXPECT_EQ(got[1], "recent transfers (src[mode] dest[mode] count), newest last:");
    EXPECT_EQ(got[2], "  mem->mem 8029[inc]->C000[inc] count=2");  // transfer 41 of 65
    EXPECT_EQ(got[11], "  mem->IO  8032[inc]->005B[fix] count=2");
    EXPECT_EQ(got[21], "  mem->IO  803C[inc]->0FDF[fix] count=2");
    EXPECT_EQ(got[24], "  mem->IO  C000[fix]->00FE[dec] count=2");  // B to A: port B is the source
    EXPECT_EQ(got[25], "  mem->mem 8040[inc]->C000[inc] count=2");
    EXPECT_EQ(report.back(), '\n');
    Spectrum48KMachine classic(RomImage{});
    EXPECT_EQ(classic.dma_report(), "");
}

// ---- Uploads through the ports ---------------------------------------------------------------------------------

TEST(DmaUpload, SpritePatternsGoToPatternMemoryAtTheSelectedSlot) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    std::vector<uint8_t> pattern(256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i ^ 0x5A);
    fill(hw, 0x8000, pattern);
    hw.out(0x303B, 0x02);  // pattern 2
    Program p;
    p.len = 256;
    p.b = 0x005B;
    p.b_io = true;
    p.b_mode = 2;
    run(hw, p);
    const std::vector<uint8_t>& mem = hw.bus.sprites.pattern;
    EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x200, mem.begin() + 0x300), pattern);
    EXPECT_EQ(mem[0x1FF], 0);
    EXPECT_EQ(mem[0x300], 0);
    EXPECT_EQ(hw.bus.sprites.pattern_index, 0x300);
}

struct RegisterUploadCase {
    uint8_t reg;          // selected through 0x243B; the DMA writes 0x253B
    uint8_t first_index;  // written to the register before, or nothing when 0xFF
    std::function<std::vector<uint8_t>(const NextHardware&)> result;
    std::vector<uint8_t> expected;
    const char* what;
};

class DmaRegisterUpload : public testing::TestWithParam<RegisterUploadCase> {};

TEST_P(DmaRegisterUpload, BytesToTheNextRegDataPortReachTheDevice) {
    const RegisterUploadCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    fill(hw, 0x8000, {0x03, 0xE0, 0x1C, 0xFF});
    if (c.first_index != 0xFF) {
        hw.out(0x243B, 0x40);
        hw.out(0x253B, c.first_index);
    }
    hw.out(0x243B, c.reg);
    Program p;
    p.b = 0x253B;
    p.b_io = true;
    p.b_mode = 2;
    run(hw, p);
    EXPECT_EQ(c.result(hw), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaRegisterUpload,
                         testing::Values(
                             // 8-bit colours RRRGGGBB become 9 bits, the low blue bit the OR of the two given.
                             RegisterUploadCase{
                                 0x41,
                                 16,
                                 [](const NextHardware& hw) {
                                     std::vector<uint8_t> out;
                                     for (unsigned i = 15; i < 21; ++i) {
                                         const uint16_t e = hw.bus.layer2.palettes[i];
                                         out.push_back(static_cast<uint8_t>(e >> 8));
                                         out.push_back(static_cast<uint8_t>(e));
                                     }
                                     return out;
                                 },
                                 {0x01, 0xFF, 0x00, 0x07, 0x01, 0xC0, 0x00, 0x38, 0x01, 0xFF, 0x00, 0x28},
                                 "palette 0 from entry 16, its neighbours kept"},
                             RegisterUploadCase{0x60,
                                                0xFF,
                                                [](const NextHardware& hw) {
                                                    return std::vector<uint8_t>(hw.bus.copper.ram.begin(),
                                                                                hw.bus.copper.ram.begin() + 5);
                                                },
                                                {0x03, 0xE0, 0x1C, 0xFF, 0x00},
                                                "copper program"}));

// Uploads seen in the composed picture: a border colour written into the ULA palette, and a sprite's pattern.
TEST(DmaUpload, PaletteAndPatternUploadsShowInThePicture) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    const auto pixel = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = m->framebuffer().data() + (size_t{y} * 640 + x) * 3;
        return std::vector<uint8_t>{p[0], p[1], p[2]};
    };
    // Border colour 0 is ULA palette entry 16: RRRGGGBB red through NextReg 0x41.
    fill(hw, 0x8000, {0xE0});
    hw.nextreg_write(0x40, 16);
    hw.out(0x243B, 0x41);
    Program palette;
    palette.len = 1;
    palette.b = 0x253B;
    palette.b_io = true;
    palette.b_mode = 2;
    run(hw, palette);
    // Sprite 0 at plane (32, 32), the paper's corner, drawn from pattern 0 in sprite palette entry 0x1C.
    std::vector<uint8_t> pattern(256, 0x1C);
    fill(hw, 0x8100, pattern);
    hw.out(0x303B, 0x00);
    Program patterns;
    patterns.a = 0x8100;
    patterns.len = 256;
    patterns.b = 0x005B;
    patterns.b_io = true;
    patterns.b_mode = 2;
    run(hw, patterns);
    hw.nextreg_write(0x43, 0x20);  // writes go to the first sprite palette
    hw.nextreg_write(0x40, 0x1C);
    hw.nextreg_write(0x41, 0x1C);
    for (uint8_t b : {32, 32, 0, 0x80}) hw.out(0x57, b);  // visible, pattern 0
    hw.nextreg_write(0x15, 0x01);
    hw.recompose_frame();
    EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(pixel(64, 32), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_EQ(pixel(64 + 31, 32 + 15), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_NE(pixel(64 + 32, 32), (std::vector<uint8_t>{0, 255, 0}));
}

// At 28 MHz a CPU write takes back the read wait its own cycle counted; the DMA's memory writes must not take the
// waits of the instruction that started it.
TEST(DmaTiming, MemoryWritesLeaveTheCpusMemoryWaitsAlone) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.frame.speed_mult = 8;
    ASSERT_TRUE(hw.frame.mem_wait);
    fill(hw, 0x8000, {1, 2, 3, 4});
    Program p;  // 0x8000 to 0xC000, four bytes
    dma_write(hw, p.bytes());
    hw.waits.sram_wait = 3;  // what the starting OUT's own fetches have counted so far
    hw.out(0x6B, 0x87);
    EXPECT_EQ(peek_block(hw, 0xC000, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(hw.waits.sram_wait, 3u);
}

TEST(DmaUpload, BytesToADacPortSetItsChannels) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x08, static_cast<uint8_t>(hw.bus.next_regs.regs[0x08] | 0x08));  // DACs on
    fill(hw, 0x8000, {0x10, 0x20, 0x30});
    Program p;
    p.len = 3;
    p.b = 0x00DF;  // channels 0 and 3
    p.b_io = true;
    p.b_mode = 2;
    run(hw, p);
    EXPECT_EQ(hw.bus.dac.levels[0], 0x30);
    EXPECT_EQ(hw.bus.dac.levels[3], 0x30);
    EXPECT_EQ(hw.bus.dac.levels[1], 0x80);
    EXPECT_EQ(hw.bus.frame_ts, 0u);  // each byte had its own time; the port write's is back
}

// Each byte a transfer writes to a port reaches it at the byte's own time: the border changes carry the times of
// their bytes, from the time of the port write that enabled an immediate transfer, or from a timed one's start.
struct ByteTimeCase {
    uint8_t prescaler;  // 0: immediate
    const char* what;
};
class DmaByteTimes : public testing::TestWithParam<ByteTimeCase> {};

TEST_P(DmaByteTimes, ABorderChangeCarriesItsBytesTime) {
    const ByteTimeCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.bus.frame_ts = 1000;  // the CPU's step that enables the transfer
    fill(hw, 0x8000, {1, 2, 3});
    Program p;
    p.len = 3;
    p.b = 0x00FE;
    p.b_io = true;
    p.b_mode = 2;
    p.prescaler = c.prescaler;
    p.mode = c.prescaler != 0 ? 2 : 1;  // a timed transfer in burst mode
    const size_t before = hw.bus.ula_port.border_events.size();
    run(hw, p);
    if (c.prescaler != 0) {
        ASSERT_TRUE(hw.bus.dma_stream.active) << c.what;
        hw.dma_stream_step(1000 + 3 * hw.bus.dma_stream.period);
    }
    const uint32_t period = c.prescaler != 0 ? hw.bus.dma_stream.period : 8;
    const std::vector<BorderEvent>& events = hw.bus.ula_port.border_events;
    ASSERT_EQ(events.size(), before + 3) << c.what;
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(events[before + k].colour, k + 1) << c.what;
        EXPECT_EQ(events[before + k].ts, 1000 + k * period) << c.what << ", byte " << k;
    }
    EXPECT_EQ(hw.bus.frame_ts, 1000u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Dma, DmaByteTimes, testing::Values(ByteTimeCase{0, "immediate"}, ByteTimeCase{20, "timed"}));

// ---- Saved records ---------------------------------------------------------------------------------------------

TEST(DmaRecords, EncodeAsThirtySixAndThirtyFiveBytesAndRefuseAnUnknownSequencerState) {
    StateWriter w;
    Dma dma;
    dma.seq = DmaSeq::R6ReadMask;
    dma.status_next = true;
    w.write(dma);
    EXPECT_EQ(w.bytes.size(), 36u);
    StateReader good(w.bytes);
    Dma back;
    good("dma", back);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(back.seq, DmaSeq::R6ReadMask);
    EXPECT_TRUE(back.status_next);
    std::vector<uint8_t> bad = w.bytes;
    bad[30] = 14;  // the sequencer's variant index
    StateReader r(bad);
    r("dma", back);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("integer `14`, expected variant index 0 <= i < 14"), std::string::npos)
        << r.error().message();
    StateWriter s;
    s.write(DmaStream{});
    EXPECT_EQ(s.bytes.size(), 35u);
}

TEST(DmaRecords, ALoadResumesTheSequencerAndTheStreamAndEmptiesTheLog) {
    auto a = next_machine();
    NextHardware& ha = a->hardware();
    run(ha, Program{});
    dma_write(ha, {0x7D, 0x34});  // port A's high byte is next
    DmaStream& st = ha.bus.dma_stream;
    st = DmaStream{.active = true, .remaining = 2, .block_bytes = 2, .period = 0};
    auto b = next_machine();
    NextHardware& hb = b->hardware();
    run(hb, Program{});
    ASSERT_TRUE(b->load_state(a->save_state(false)));
    EXPECT_EQ(hb.dma.log.size(), 0u);
    EXPECT_EQ(hb.bus.dma.seq, DmaSeq::R0PortAHi);
    hb.out(0x6B, 0x12);
    EXPECT_EQ(hb.bus.dma.port_a_start, 0x1234);
    EXPECT_EQ(hb.bus.dma_stream.period, 1u);

    const std::vector<std::pair<uint32_t, uint32_t>> impossible{{0, 0}, {3, 2}, {0, 5}, {1, 70000}};
    for (const auto& [remaining, block] : impossible) {
        st.remaining = remaining;
        st.block_bytes = block;
        auto c = next_machine();
        const auto loaded = c->load_state(a->save_state(false));
        ASSERT_FALSE(loaded) << remaining << " of " << block;
        EXPECT_NE(loaded.error().message().find("DMA transfer"), std::string::npos) << loaded.error().message();
    }
}

}  // namespace
