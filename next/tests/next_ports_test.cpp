// The Next's port map through the port operations: the +3 floppy traps, the AY and TurboSound ports, the DAC
// port families and their overlap with the Multiface, the timings that decode 0x7FFD, the port enables and where
// a disabled port goes on, the SD ports, the floating bus and port 0xFF, the keyboard, Layer 2, sprite and ULA+
// ports, and the port events.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "machines/fast_paths.h"
#include "next/next_machine.h"

namespace {

// Each call builds a separate machine, so register writes, beam positions and paging set up by one
// test cannot leak into another.
std::unique_ptr<SpectrumNextMachine> next_machine() { return std::make_unique<SpectrumNextMachine>(); }

// NextReg 0x03 with bit 7 and bit 3 clear (no lock toggle): the timing alone, machine type and mode kept.
void set_timing(NextHardware& hw, uint8_t timing) { hw.nextreg_write(0x03, static_cast<uint8_t>(0x80 | timing << 4)); }

// Works from the stored register value and writes it back through nextreg_write, so the write has
// its usual effects and the other bits keep their state. A stored 0xFF with bits 0x01 is written
// back as 0xFE.
void clear_reg_bits(NextHardware& hw, uint8_t reg, uint8_t bits) {
    hw.nextreg_write(reg, static_cast<uint8_t>(hw.bus.next_regs.regs[reg] & ~bits));
}

// ---- +3 floppy traps -------------------------------------------------------------------------------------------

struct TrapReadCase {
    // Written to NextReg 0xD8 before the access; bit 0 is the trap enable that the rows vary.
    uint8_t nrd8;
    // Written to NextReg 0x06; bit 3 has to be set as well before an access raises the NMI.
    uint8_t nr06;
    uint16_t port;
    // 1 stands for a read of 0x2FFD and 2 for a read of 0x3FFD. 0 means no trap was recorded.
    uint8_t cause;  // iotrap_cause afterwards
    uint8_t nmi;    // nmi_pending afterwards
    const char* what;
};

class NextFloppyTrapRead : public testing::TestWithParam<TrapReadCase> {};

// The value read is 0xFF with or without a trap, so it cannot show whether one was raised. The
// cause and the pending NMI carry that, and both start at 0 on a new machine.
TEST_P(NextFloppyTrapRead, ReadsFFAndRaisesTheTrapOnlyWithNr06Bit3) {
    const TrapReadCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0xD8, c.nrd8);
    hw.nextreg_write(0x06, c.nr06);
    EXPECT_EQ(hw.in(c.port), 0xFF) << c.what;
    EXPECT_EQ(hw.bus.iotrap_cause, c.cause) << c.what;
    EXPECT_EQ(hw.bus.nmi_pending, c.nmi) << c.what;
}

// The two trapped rows come first. The rows after them take away one condition at a time: NR06 bit
// 3, NRD8 bit 0, or the floppy port address itself.
INSTANTIATE_TEST_SUITE_P(Ports, NextFloppyTrapRead,
                         testing::Values(TrapReadCase{0x01, 0x08, 0x2FFD, 1, 2, "status port, traps on"},
                                         TrapReadCase{0x01, 0x08, 0x3FFD, 2, 2, "data port, traps on"},
                                         TrapReadCase{0x01, 0x00, 0x2FFD, 0, 0, "NR06 bit 3 clear: 0xFF but no trap"},
                                         TrapReadCase{0x01, 0x00, 0x3FFD, 0, 0, "data port, NR06 bit 3 clear"},
                                         TrapReadCase{0x00, 0x08, 0x3FFD, 0, 0, "NRD8 bit 0 clear"},
                                         TrapReadCase{0x01, 0x08, 0x1FFD, 0, 0, "0x1FFD is not a floppy port"}));

struct TrapWriteCase {
    uint8_t nrd8;
    uint8_t nr06;
    uint16_t port;
    // When true, the byte must land in NextReg 0xD9 with cause 3 and NMI state 2, and paging must
    // stay as it was. When false, the byte goes on to the paging decoder.
    bool trapped;
    const char* what;
};

class NextFloppyTrapWrite : public testing::TestWithParam<TrapWriteCase> {};

// In the 128K timing these ports would otherwise page as 0x7FFD, which shows whether decoding stopped.
TEST_P(NextFloppyTrapWrite, TrapsTheDataPortIntoNrD9AndStops) {
    const TrapWriteCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // Timing 2 makes the decoder take 0x3FFD and 0x2FFD as the 128K paging port, so an untrapped
    // write leaves a visible mark.
    set_timing(hw, 2);
    hw.nextreg_write(0xD8, c.nrd8);
    hw.nextreg_write(0x06, c.nr06);
    // The low three bits of 0x5D are 101, so the same byte selects bank 5 if it reaches the paging
    // port and is stored whole as 0x5D if it is trapped.
    hw.out(c.port, 0x5D);
    EXPECT_EQ(hw.bus.next_regs.regs[0xD9], c.trapped ? 0x5D : 0x00) << c.what;
    EXPECT_EQ(hw.bus.iotrap_cause, c.trapped ? 3 : 0) << c.what;
    EXPECT_EQ(hw.bus.nmi_pending, c.trapped ? 2 : 0) << c.what;
    // Bank 0 here means that decoding ended at the trap. Without this check, a write that both
    // trapped and paged would pass.
    EXPECT_EQ(hw.bus.port_7ffd_bank_lo, c.trapped ? 0 : 5) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ports, NextFloppyTrapWrite,
                         testing::Values(TrapWriteCase{0x01, 0x08, 0x3FFD, true, "traps on"},
                                         TrapWriteCase{0x01, 0x00, 0x3FFD, false, "NR06 bit 3 clear"},
                                         TrapWriteCase{0x00, 0x08, 0x3FFD, false, "NRD8 bit 0 clear"},
                                         TrapWriteCase{0x01, 0x08, 0x2FFD, false, "only the data port traps writes"}));

// ---- AY and TurboSound -----------------------------------------------------------------------------------------

struct ChipSelectCase {
    bool turbosound;
    uint8_t value;
    // The low two bits pick the chip: 11 gives chip 0, 10 chip 1 and 01 chip 2, while 00 also
    // gives chip 0. With TurboSound off, the starting chip 1 must remain.
    uint8_t chip;  // ay_select afterwards, from 1
    const char* what;
};

class NextTurboSoundSelect : public testing::TestWithParam<ChipSelectCase> {};

// A select byte and a register number arrive at the same port, 0xFFFD. The test checks both sides
// of that: the chip may change, but the register selected inside chip 1 may not.
TEST_P(NextTurboSoundSelect, PicksTheChipOrIgnoresTheByte) {
    const ChipSelectCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x08, c.turbosound ? 0x02 : 0x00);
    // Starting from chip 1 separates an ignored 0xFF, which leaves 1, from an obeyed one, which
    // gives 0. Register 5 is a marker that would be lost if the byte were also taken as a register
    // number.
    hw.bus.ay_select = 1;
    hw.bus.ay[1].select(5);
    hw.out(0xFFFD, c.value);
    EXPECT_EQ(hw.bus.ay_select, c.chip) << c.what;
    EXPECT_EQ(hw.bus.ay[1].selected_reg, 5) << c.what << ": no register select";
    // With TurboSound off this port reads 0 although ay_select still holds 1, so the read-back is
    // gated and is not a plain copy of the field.
    EXPECT_EQ(hw.in(0xBFF5), c.turbosound ? c.chip : 0) << c.what << ": the chip number read-back";
}

INSTANTIATE_TEST_SUITE_P(Values, NextTurboSoundSelect,
                         testing::Values(ChipSelectCase{true, 0xFF, 0, "0xFF: chip 0"},
                                         ChipSelectCase{true, 0xFE, 1, "0xFE: chip 1"},
                                         ChipSelectCase{true, 0xFD, 2, "0xFD: chip 2"},
                                         ChipSelectCase{true, 0xFC, 0, "0xFC: chip 0"},
                                         ChipSelectCase{true, 0x9D, 2, "the lowest select pattern"},
                                         ChipSelectCase{false, 0xFF, 1, "TurboSound off: 0xFF ignored"},
                                         ChipSelectCase{false, 0xFE, 1, "TurboSound off: 0xFE ignored"}));

// Follows one sequence through both chips, and the later steps depend on what the earlier ones
// left behind. Each chip keeps its own selected register as well as its own register contents, so
// going back to chip 0 needs no new register select.
TEST(NextAyPorts, SelectWriteAndReadEachChipThroughFffdAndBffd) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // Bit 1 turns TurboSound on; without it the 0xFE and 0xFF below would be ignored and all the
    // writes would go to one chip.
    hw.nextreg_write(0x08, 0x02);
    hw.out(0xFFFD, 0x08);
    hw.out(0xBFFD, 0x0F);
    hw.out(0xFFFD, 0xFE);  // chip 1
    hw.out(0xFFFD, 0x08);
    // Both chips now have register 8 selected but hold different values, 0x0F and 0x1A, so the
    // reads below show which chip answered.
    hw.out(0xBFFD, 0x1A);
    EXPECT_EQ(hw.in(0xFFFD), 0x1A);
    hw.out(0xFFFD, 0xFF);  // back to chip 0, whose register 8 is still selected
    EXPECT_EQ(hw.in(0xFFFD), 0x0F);
    EXPECT_EQ(hw.bus.ay[0].regs[8], 0x0F);
    EXPECT_EQ(hw.bus.ay[1].regs[8], 0x1A);

    // The low bits of 0x27 would name register 7 if the upper bits were dropped. The selection has
    // to stay at 8 instead.
    hw.out(0xFFFD, 0x27);  // 0x20 and up, not a chip select
    EXPECT_EQ(hw.bus.ay[0].selected_reg, 8);

    // Clearing this enable must stop the select, the data write and the read alike. The bytes 0x01
    // and 0x00 differ from the stored 8 and 0x0F, so a write that got through would show.
    clear_reg_bits(hw, 0x84, 0x01);
    hw.out(0xFFFD, 0x01);
    hw.out(0xBFFD, 0x00);
    EXPECT_EQ(hw.bus.ay[0].selected_reg, 8) << "AY ports disabled";
    EXPECT_EQ(hw.bus.ay[0].regs[8], 0x0F);
    EXPECT_EQ(hw.in(0xFFFD), 0xFF);

    // The AY enable is still clear from the step above, so register 3 can only have been selected
    // by way of 0xDFFD falling through its own cleared enable. Restoring NR84 before this step
    // would take away what it proves.
    clear_reg_bits(hw, 0x82, 0x04);
    hw.out(0xDFFD, 0x03);
    EXPECT_EQ(hw.bus.ay[0].selected_reg, 3) << "0xDFFD selects without the AY enable when NR82 bit 2 is clear";
}

struct BffdReadCase {
    uint8_t timing;
    // False clears NR84 bit 0 after the register has been written.
    bool ay_ports;
    bool readable;
};

class NextBffdRead : public testing::TestWithParam<BffdReadCase> {};

// 0xBFFD is the AY's data write port, and reading it back depends on the timing. In the other
// timings, and with the AY ports disabled, nothing answers and the read gives 0xFF.
TEST_P(NextBffdRead, ReadsTheRegisterOnlyInThePlus3Timing) {
    const BffdReadCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.out(0xFFFD, 0x08);
    hw.out(0xBFFD, 0x0F);
    // The timing and the enable change only after register 8 has been loaded, so each row holds
    // 0x0F in the chip and only the read is under test.
    set_timing(hw, c.timing);
    if (!c.ay_ports) clear_reg_bits(hw, 0x84, 0x01);
    EXPECT_EQ(hw.in(0xBFFD), c.readable ? 0x0F : 0xFF) << "timing " << int{c.timing};
}

INSTANTIATE_TEST_SUITE_P(Timings, NextBffdRead,
                         testing::Values(BffdReadCase{1, true, false}, BffdReadCase{2, true, false},
                                         BffdReadCase{3, true, true}, BffdReadCase{4, true, false},
                                         BffdReadCase{3, false, false}));

// ---- DAC ports -------------------------------------------------------------------------------------------------

struct DacCase {
    uint8_t port;
    // The whole enable register, not a single bit. Rows such as 0x02 enable one family, and rows
    // such as 0xED enable everything except the families that own the port.
    uint8_t nr84;
    bool dac_on;       // NR08 bit 3
    // 0x09, for example, is binary 1001, so channels 0 and 3 take the byte and channels 1 and 2
    // stay at rest.
    uint8_t channels;  // bit n: channel n takes the byte
};

class NextDacPorts : public testing::TestWithParam<DacCase> {};

// One write can reach two channels, and one port can belong to several families with different
// channels. All four levels are therefore compared, so that a byte going to an extra channel is
// noticed.
TEST_P(NextDacPorts, WriteTheChannelsTheirNr84BitsEnable) {
    const DacCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x08, c.dac_on ? 0x08 : 0x00);
    hw.nextreg_write(0x84, c.nr84);
    hw.out(c.port, 0x3C);
    for (int ch = 0; ch < 4; ++ch) {
        // 0x80 is the level of a channel that took nothing, the midpoint of the unsigned range.
        // 0x3C differs from it, so a written channel cannot be mistaken for an idle one.
        EXPECT_EQ(hw.bus.dac.levels[ch], (c.channels >> ch & 1) ? 0x3C : 0x80)
            << "port 0x" << std::hex << int{c.port} << " NR84 0x" << int{c.nr84} << " channel " << ch;
    }
}

// A port is tried with single enabling bits and then with all of them clear: 0x0F answers to bit 1
// or bit 4, and 0xED clears both. Port 0xFB shows a precedence: bit 5 alone drives channels 0 and
// 3, but with bit 2 also set (0x24) only channel 3 is written. The last rows enable every family
// and switch the DAC itself off.
INSTANTIATE_TEST_SUITE_P(
    Families, NextDacPorts,
    testing::Values(DacCase{0x0F, 0x02, true, 0x02}, DacCase{0x0F, 0x10, true, 0x02}, DacCase{0x0F, 0xED, true, 0},
                    DacCase{0x1F, 0x02, true, 0x01}, DacCase{0x1F, 0xFD, true, 0}, DacCase{0x3F, 0x08, true, 0x01},
                    DacCase{0x3F, 0xF7, true, 0}, DacCase{0x4F, 0x02, true, 0x04}, DacCase{0x4F, 0x10, true, 0x04},
                    DacCase{0x4F, 0xED, true, 0}, DacCase{0x5F, 0x02, true, 0x08}, DacCase{0x5F, 0x08, true, 0x08},
                    DacCase{0x5F, 0xF5, true, 0}, DacCase{0xB3, 0x40, true, 0x06}, DacCase{0xB3, 0xBF, true, 0},
                    DacCase{0xDF, 0x80, true, 0x09}, DacCase{0xDF, 0x7F, true, 0}, DacCase{0xF1, 0x04, true, 0x01},
                    DacCase{0xF3, 0x04, true, 0x02}, DacCase{0xF9, 0x04, true, 0x04}, DacCase{0xF1, 0xFB, true, 0},
                    DacCase{0xFB, 0x04, true, 0x08}, DacCase{0xFB, 0x20, true, 0x09}, DacCase{0xFB, 0x24, true, 0x08},
                    DacCase{0xFB, 0xDB, true, 0}, DacCase{0xDF, 0xFF, false, 0}, DacCase{0x1F, 0xFF, false, 0}));

struct OverlapCase {
    uint8_t mode;
    uint8_t port;
    bool mf_ports;    // NR83 bit 1
    // When this is already true, the mode 0 port write leaves the NMI state and the visibility
    // alone.
    bool dly;         // port_io_dly before the write
    bool nmi_active;  // afterwards, from true
    bool invisible;   // afterwards, from false
    // Becomes true when the Multiface decodes the write as one of its own ports. It stays false
    // when its ports are disabled or the port means nothing in that mode.
    bool dly_after;
    const char* what;
};

class NextDacMultifaceOverlap : public testing::TestWithParam<OverlapCase> {};

// The DAC and the Multiface share the low port bytes 0x1F and 0x3F, so decoding must not stop at
// the first device that takes the write. DAC channel 0 is checked in each row, whatever the
// Multiface does.
TEST_P(NextDacMultifaceOverlap, OneWriteReachesTheDacAndTheMultiface) {
    const OverlapCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x0A, static_cast<uint8_t>(c.mode << 6));  // the mode is set in configuration mode
    hw.nextreg_write(0x08, 0x08);
    if (!c.mf_ports) clear_reg_bits(hw, 0x83, 0x02);
    Multiface& mf = hw.bus.multiface;
    // The mode field sits in bits 7 and 6, so mode 3 is written as 0xC0. The check stops the row
    // here if the write did not take, because the port meanings below depend on the mode.
    ASSERT_EQ(mf.mode, c.mode);
    // These fields are set directly instead of through a real NMI. Each starts opposite to its
    // value in the hidden state, so hiding shows up as two changes.
    mf.nmi_active = true;
    mf.invisible = false;
    mf.port_io_dly = c.dly;
    hw.out(c.port, 0x5C);
    EXPECT_EQ(hw.bus.dac.levels[0], 0x5C) << c.what;
    EXPECT_EQ(mf.nmi_active, c.nmi_active) << c.what;
    EXPECT_EQ(mf.invisible, c.invisible) << c.what;
    EXPECT_EQ(mf.port_io_dly, c.dly_after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NextDacMultifaceOverlap,
    testing::Values(OverlapCase{0, 0x3F, true, false, false, true, true, "mode 0 enable port hides it"},
                    OverlapCase{0, 0x3F, true, true, true, false, true, "mode 0, a port access since the fetch"},
                    OverlapCase{0, 0x3F, false, false, true, false, false, "Multiface ports disabled"},
                    OverlapCase{1, 0x3F, true, false, false, true, true, "mode 1 disable port hides it"},
                    OverlapCase{2, 0x1F, true, false, false, true, true, "mode 2 disable port"},
                    OverlapCase{3, 0x1F, true, false, false, true, true, "mode 3 disable port"},
                    OverlapCase{0, 0x1F, true, false, true, false, false, "0x1F is no Multiface port in mode 0"}));

// ---- Paging ports by timing ------------------------------------------------------------------------------------

struct TimingDecodeCase {
    uint8_t timing;
    uint16_t port;
    // Whether the write must change the paging. A port that is not decoded has to leave the
    // power-on state.
    bool decoded;
};

class NextPagingByTiming : public testing::TestWithParam<TimingDecodeCase> {};

// 0x3FFD differs from 0x7FFD only in address line A14. Timing 2 takes both, while timing 3 takes
// only the one with A14 high. 0x1FFD pages in all four timings.
TEST_P(NextPagingByTiming, DecodesX7ffdIn128KAndPlus3TimingsAnd1ffdAlways) {
    const TimingDecodeCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    set_timing(hw, c.timing);
    ASSERT_EQ(hw.bus.nr_03_machine_timing, c.timing);
    // The mask keeps the top four and the bottom two address bits. 0x1FFD gives 0x1001, while
    // 0x7FFD gives 0x7001 and 0x3FFD gives 0x3001, so this tells which register the row is about.
    const bool plus3_port = (c.port & 0xF003) == 0x1001;
    // For 0x1FFD bit 2 is the ROM bit, and for 0x7FFD the low three bits are the bank. Each byte
    // therefore sets exactly the field that is read back on the next line.
    hw.out(c.port, plus3_port ? 0x04 : 0x05);
    const bool took = plus3_port ? hw.bus.port_1ffd_rom_bit : hw.bus.port_7ffd_bank_lo == 5;
    EXPECT_EQ(took, c.decoded) << "timing " << int{c.timing} << " port 0x" << std::hex << c.port;
    // A 16K bank is two 8K pages, so bank 5 starts at page 5 * 2 = 10 in slot 6. A write to
    // 0x1FFD, or one that was not decoded, must leave the slot at page 0.
    EXPECT_EQ(hw.bus.memory.mmu[6], took && !plus3_port ? 10 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timings, NextPagingByTiming,
                         testing::Values(TimingDecodeCase{1, 0x7FFD, false}, TimingDecodeCase{2, 0x7FFD, true},
                                         TimingDecodeCase{2, 0x3FFD, true}, TimingDecodeCase{3, 0x7FFD, true},
                                         TimingDecodeCase{3, 0x3FFD, false}, TimingDecodeCase{4, 0x7FFD, false},
                                         TimingDecodeCase{1, 0x1FFD, true}, TimingDecodeCase{2, 0x1FFD, true},
                                         TimingDecodeCase{3, 0x1FFD, true}, TimingDecodeCase{4, 0x1FFD, true}));

// ---- Port enables ----------------------------------------------------------------------------------------------

struct GatedReadCase {
    uint16_t port;
    uint8_t reg;
    // A mask within the register, not a bit number: 0x08 is bit 3.
    uint8_t bit;
    // Prepares the device so that the enabled read gives a known value other than 0xFF; otherwise
    // the read after the enable is cleared would prove nothing.
    void (*arm)(NextHardware&);
    uint8_t enabled_value;
    const char* what;
};

class NextPortEnable : public testing::TestWithParam<GatedReadCase> {};

// With its enable clear, each goes on past the other devices (the Multiface sees it as low 0x3B) and reads 0xFF.
TEST_P(NextPortEnable, ClearedEnableReadsFF) {
    const GatedReadCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    c.arm(hw);
    // Read once while still enabled, to show that the device really answers at this address before
    // its enable is taken away.
    EXPECT_EQ(hw.in(c.port), c.enabled_value) << c.what;
    clear_reg_bits(hw, c.reg, c.bit);
    EXPECT_EQ(hw.in(c.port), 0xFF) << c.what;
}

// In the ULA+ row the 9-bit colour 0x1A5 is read as its upper eight bits: 0x1A5 >> 1 = 0xD2.
INSTANTIATE_TEST_SUITE_P(
    Ports, NextPortEnable,
    testing::Values(GatedReadCase{0x183B, 0x85, 0x08,
                                  [](NextHardware& hw) {
                                      hw.out(0x183B, 0x05);  // control word, a time constant follows
                                      // Because the control word announced a time constant, this
                                      // byte is loaded as the count and not taken as another
                                      // control word. The read then returns 0x40.
                                      hw.out(0x183B, 0x40);
                                  },
                                  0x40, "CTC channel 0"},
                    GatedReadCase{0x303B, 0x83, 0x40, [](NextHardware&) {}, 0x00, "sprite status"},
                    GatedReadCase{0xFF3B, 0x85, 0x01, [](NextHardware& hw) { hw.bus.layer2.palettes[0] = 0x1A5; }, 0xD2,
                                  "ULA+ data"},
                    GatedReadCase{0x123B, 0x83, 0x80, [](NextHardware& hw) { hw.out(0x123B, 0x03); }, 0x03,
                                  "Layer 2 control"}));

// ---- SD card ports ---------------------------------------------------------------------------------------------

TEST(NextSdPorts, DebuggerAccessToEbClocksTheCardLikeTheCpuWithoutThePortWatch) {
    // An access to 0xEB has a side effect, one SPI transfer, whoever makes it. The debugger's read
    // and write must cause it too but must not set off the port watch. The CPU's own access must
    // do both.
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);
    // IN A,(n) puts A on the upper address lines, which is why A has to be 0 for the port to match
    // the watched 0x00EB. The jump to itself keeps the CPU in known code after the read.
    m->write_memory(0x8000, std::vector<uint8_t>{0xDB, 0xEB, 0x18, 0xFE});  // IN A,(0xEB); JR $
    m->set_register(0, 0x8000);
    m->set_register(2, 0x0000);  // A = 0: the port is 0x00EB
    const uint16_t id = m->add_breakpoint(kBreakPortRead, 0x00EB);
    m->set_breakpoints_enabled(true);
    // Later checks count from here, so transfers made before this point do not matter.
    const uint32_t before = hw.bus.spi.transfers;

    EXPECT_EQ(m->read_port(0x00EB), 0xFF);
    EXPECT_EQ(hw.bus.spi.transfers, before + 1);
    // This has to be asked before the CPU step, so that a hit wrongly left by read_port is not
    // taken for the CPU's.
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit) << "read_port skips the port watches";
    m->write_port(0x00EB, 0x40);
    EXPECT_EQ(hw.bus.spi.transfers, before + 2);

    // The instruction makes the third transfer, and the hit it leaves must carry the watch's kind,
    // port and id.
    m->step_instruction();
    EXPECT_EQ(hw.bus.spi.transfers, before + 3);
    EXPECT_EQ(m->take_breakpoint_hit().packed(), (BreakpointHit{kBreakPortRead, 0, 0x00EB, id}.packed()));
}

struct ChipSelectPortCase {
    bool swap;  // NextReg 0x0A bit 5
    uint8_t value;
    // The two select lines are active low: 2 (binary 10) selects the first, 1 (binary 01) the
    // second, and 3 neither.
    uint8_t cs;
};

class NextSdChipSelect : public testing::TestWithParam<ChipSelectPortCase> {};

// Both lines low at once is not accepted: 0x00 gives 3, nothing selected. The swap exchanges the
// two slots, so 0xFE gives 1 instead of 2, and leaves the unselected state as it is.
TEST_P(NextSdChipSelect, SelectsOneSlotFromBits1To0) {
    const ChipSelectPortCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // 0x24 is bit 5 together with bit 2. The check below confirms that bit 5 was stored, since
    // otherwise the swapped rows would run unswapped.
    if (c.swap) hw.nextreg_write(0x0A, 0x24);  // in configuration mode bit 5 takes with bit 2
    ASSERT_EQ((hw.bus.next_regs.regs[0x0A] & 0x20) != 0, c.swap);
    const uint32_t writes = hw.bus.spi.cs_writes;
    hw.out(0x00E7, c.value);
    EXPECT_EQ(hw.bus.spi.cs, c.cs) << "value 0x" << std::hex << int{c.value} << " swap " << c.swap;
    // The write is counted even when the lines end up deselected, as they do for 0xFF.
    EXPECT_EQ(hw.bus.spi.cs_writes, writes + 1);
}

INSTANTIATE_TEST_SUITE_P(Values, NextSdChipSelect,
                         testing::Values(ChipSelectPortCase{false, 0xFE, 2}, ChipSelectPortCase{false, 0xFD, 1},
                                         ChipSelectPortCase{false, 0x00, 3}, ChipSelectPortCase{false, 0x03, 3},
                                         ChipSelectPortCase{false, 0xFF, 3}, ChipSelectPortCase{false, 0x02, 2},
                                         ChipSelectPortCase{true, 0xFE, 1}, ChipSelectPortCase{true, 0xFD, 2},
                                         ChipSelectPortCase{true, 0x00, 3}));

// ---- Port 0xFF and the floating bus ----------------------------------------------------------------------------

// A byte at each screen offset that is never 0xFF and differs between the two screens.
uint8_t screen_byte(uint32_t page, uint32_t offset) { return static_cast<uint8_t>((offset * 31 + page * 17) & 0x7F); }

struct FloatingCase {
    uint16_t vc;
    uint16_t hc;
    bool shadow;
    int offset;  // into the screen page; -1: outside the paper, 0xFF
    const char* what;
};

class NextFloatingBus : public testing::TestWithParam<FloatingCase> {};

TEST_P(NextFloatingBus, ReadsThePixelOrAttributeByteUnderTheBeam) {
    const FloatingCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // Pages 10 and 14 are the first 8K pages of banks 5 and 7, the normal and the shadow screen.
    // 0x1B00 covers 6144 pixel bytes and 768 attributes. At equal offsets the two fills differ by
    // 4 * 17 = 68 modulo 128, so reading the wrong screen is noticed.
    for (uint32_t page : {10u, 14u}) {
        for (uint32_t off = 0; off < 0x1B00; ++off)
            hw.bus.memory.ram[kNextRamBase + page * kNextPageSize + off] = screen_byte(page, off);
    }
    hw.bus.shadow_screen = c.shadow;
    // The beam is placed by hand, which lets a row name an exact position without running the
    // machine up to it.
    hw.bus.ula.vc = c.vc;
    hw.bus.ula.hc = c.hc;
    const uint8_t want = c.offset < 0 ? 0xFF : screen_byte(c.shadow ? 14 : 10, static_cast<uint32_t>(c.offset));
    EXPECT_EQ(hw.in(0x00FF), want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Beam, NextFloatingBus,
    testing::Values(FloatingCase{64, 0, false, 0x0000, "first pixel byte"},
                    FloatingCase{64, 4, false, 0x1800, "first attribute byte"},
                    FloatingCase{64 + 155, 0x48, false, 0x1369, "pixel byte of line 155, column 9"},
                    FloatingCase{64 + 155, 0x4C, false, 0x1A69, "attribute byte of line 155, column 9"},
                    FloatingCase{255, 0xFC, false, 0x1AFF, "last attribute byte"},
                    FloatingCase{64 + 155, 0x48, true, 0x1369, "the shadow screen, page 14"},
                    FloatingCase{63, 0x48, false, -1, "above the paper"},
                    FloatingCase{256, 0x48, false, -1, "below the paper"},
                    FloatingCase{100, 256, false, -1, "right of the paper"}));

struct PortFfCase {
    // Bit 2 (0x04) makes port 0xFF read the Timex register instead of the floating bus.
    uint8_t nr08;
    bool nr82_bit0;
    uint8_t value;
};

class NextPortFfRead : public testing::TestWithParam<PortFfCase> {};

TEST_P(NextPortFfRead, ReadsTheTimexRegisterOnlyWithBothEnables) {
    const PortFfCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // The register is loaded before either enable is changed, so the rows differ only in how the
    // read is decoded. 0x3A cannot be confused with the 0xFF of an idle bus.
    hw.out(0x00FF, 0x3A);
    ASSERT_EQ(hw.bus.port_ff, 0x3A);
    hw.nextreg_write(0x08, c.nr08);
    if (!c.nr82_bit0) clear_reg_bits(hw, 0x82, 0x01);
    hw.bus.ula.vc = 0;  // the beam in the border: the floating bus reads 0xFF
    // The high byte 0x12 is arbitrary: the write went to 0x00FF, and this read must still reach
    // the same register through the low byte.
    EXPECT_EQ(hw.in(0x12FF), c.value);
}

INSTANTIATE_TEST_SUITE_P(Enables, NextPortFfRead,
                         testing::Values(PortFfCase{0x04, true, 0x3A}, PortFfCase{0x04, false, 0xFF},
                                         PortFfCase{0x00, true, 0xFF}));

// ---- Keyboard --------------------------------------------------------------------------------------------------

struct KeyboardCase {
    uint16_t port;
    // The EAR level, which is read in bit 6. That is why 0xBE with it low becomes 0xFE with it
    // high.
    bool ear;
    uint8_t value;
};

class NextKeyboard : public testing::TestWithParam<KeyboardCase> {};

// Each low line among A8 to A15 picks a half row, and a held key pulls its bit low. For 0xFAFE
// both A8 and A10 are low, so 0xFE and 0xFD combine to 0xFC, and the low EAR in bit 6 makes it
// 0xBC. 0x00FE picks all the rows and 0xFFFE none.
TEST_P(NextKeyboard, AndsTheHalfRowsOfTheLowAddressLines) {
    const KeyboardCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // Row 0 (A8) bit 0, row 2 (A10) bit 1 and row 7 (A15) bit 4 held down.
    m->set_keyboard({0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF});
    hw.bus.ula_port.ear_in = c.ear;
    EXPECT_EQ(hw.in(c.port), c.value) << "port 0x" << std::hex << c.port;
}

INSTANTIATE_TEST_SUITE_P(Rows, NextKeyboard,
                         testing::Values(KeyboardCase{0xFEFE, false, 0xBE}, KeyboardCase{0xFBFE, false, 0xBD},
                                         KeyboardCase{0x7FFE, false, 0xAF}, KeyboardCase{0xFAFE, false, 0xBC},
                                         KeyboardCase{0x00FE, false, 0xAC}, KeyboardCase{0xFFFE, false, 0xBF},
                                         KeyboardCase{0xFEFE, true, 0xFE}, KeyboardCase{0xFDFE, true, 0xFF}));

// ---- Layer 2, sprite and ULA+ ports ----------------------------------------------------------------------------

TEST(NextLayer2Port, ControlWritesReadBackAndTheOffsetFormLeavesThem) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // A reference to the live state, so the checks below see each write's effect without fetching
    // it again.
    const Layer2& l2 = hw.bus.layer2;
    // 0xCA is binary 11001010: bits 7-6 give segment 3, bit 3 the shadow mapping and bit 1
    // visibility. Bits 2 and 0, the read and write mapping, are clear.
    hw.out(0x123B, 0xCA);  // segment 3, shadow, visible
    EXPECT_EQ(hw.in(0x123B), 0xCA);
    EXPECT_EQ(l2.segment, 3);
    EXPECT_TRUE(l2.map_shadow);
    EXPECT_FALSE(l2.map_rd_en);
    EXPECT_TRUE(l2.enabled);
    EXPECT_FALSE(l2.map_wr_en);

    // With bit 4 set the low three bits go to the paging offset, here 7, and the control bits are
    // left alone. The read-back must therefore still be 0xCA.
    hw.out(0x123B, 0x17);  // bit 4: the paging offset
    EXPECT_EQ(l2.paging_offset, 7);
    EXPECT_EQ(hw.in(0x123B), 0xCA);

    // 0x65 is binary 01100101: segment 1, with read and write mapping on. Dropping bit 5 gives the
    // 0x45 read back, and the offset from the step before survives a control write.
    hw.out(0x123B, 0x65);  // bit 5 is not stored
    EXPECT_EQ(hw.in(0x123B), 0x45);
    EXPECT_EQ(l2.segment, 1);
    EXPECT_TRUE(l2.map_rd_en);
    EXPECT_TRUE(l2.map_wr_en);
    EXPECT_EQ(l2.paging_offset, 7);

    clear_reg_bits(hw, 0x83, 0x80);
    // A decoded 0x00 would switch the write mapping off, so finding it still on shows that the
    // byte was ignored.
    hw.out(0x123B, 0x00);
    EXPECT_TRUE(l2.map_wr_en) << "port disabled";
}

struct SpriteSelectCase {
    uint8_t value;
    // The low seven bits times 8, the stride of one sprite's attributes: 0xC1 gives 0x41 * 8 =
    // 0x208.
    uint16_t attr_index;
    // The low six bits times 256, plus 0x80 when bit 7 is set to start at the second half of a
    // pattern. 0xC1 gives 0x100 + 0x80 = 0x180.
    uint16_t pattern_index;
};

class NextSpriteSelect : public testing::TestWithParam<SpriteSelectCase> {};

TEST_P(NextSpriteSelect, SetsTheAttributeAndPatternIndexes) {
    const SpriteSelectCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // A value that no row expects, so an index the select failed to set would be seen, even in the
    // rows that expect 0.
    hw.bus.sprites.attr_index = hw.bus.sprites.pattern_index = 0x1234;
    hw.out(0x303B, c.value);
    EXPECT_EQ(hw.bus.sprites.attr_index, c.attr_index) << int{c.value};
    EXPECT_EQ(hw.bus.sprites.pattern_index, c.pattern_index) << int{c.value};

    clear_reg_bits(hw, 0x83, 0x40);
    // Flipping bits 6 and 0 changes the attribute index that the byte would select, so a write
    // that got past the cleared enable could not go unnoticed.
    hw.out(0x303B, static_cast<uint8_t>(c.value ^ 0x41));
    EXPECT_EQ(hw.bus.sprites.attr_index, c.attr_index) << "port disabled";
}

INSTANTIATE_TEST_SUITE_P(Values, NextSpriteSelect,
                         testing::Values(SpriteSelectCase{0x00, 0x000, 0x0000}, SpriteSelectCase{0x7F, 0x3F8, 0x3F00},
                                         SpriteSelectCase{0x80, 0x000, 0x0080}, SpriteSelectCase{0xC1, 0x208, 0x0180}));

// The top two bits written to 0xBF3B are the mode, and what 0xFF3B does depends on it: mode 0
// accesses a palette entry, mode 1 the ULA+ switch, and mode 2 ignores data writes. The steps
// build on each other, so their order matters.
TEST(NextUlaPlusPorts, SelectAndDataInEachMode) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    Layer2& l2 = hw.bus.layer2;
    // The palettes lie in one array, 256 entries each, so selection 4 starts at 4 * 256. ULA+
    // entries begin at 192, which puts index 5 at entry 197.
    l2.palette_write_sel = 4;  // the second ULA palette
    const uint16_t first_palette = l2.palettes[197];
    hw.out(0xBF3B, 0x05);
    EXPECT_EQ(hw.bus.port_bf3b_ulap_mode, 0);
    EXPECT_EQ(hw.bus.port_bf3b_ulap_index, 0x05);
    // 0xCD is binary 110 011 01 in green, red, blue order. It is stored as red 011, green 110,
    // blue 011, which is 0x0F3: the colours are reordered and the two blue bits are widened to
    // three.
    hw.out(0xFF3B, 0xCD);  // G 6, R 3, B 1
    EXPECT_EQ(l2.palettes[4 * 256 + 197], 0x0F3);
    EXPECT_EQ(l2.palettes[197], first_palette) << "the first ULA palette is left";
    // Reads go by the palette index of the NextReg interface, not by the ULA+ index, so it has to
    // be pointed at the same entry. 0x0F3 >> 1 = 0x79 is the byte expected from the port and from
    // NextReg 0x41 alike.
    l2.palette_idx = 197;
    EXPECT_EQ(hw.in(0xFF3B), 0x79);
    EXPECT_EQ(hw.in(0xFF3B), hw.read_nextreg(0x41));

    // The low six bits of 0x40 are 0, but outside mode 0 they must not replace the index 5.
    hw.out(0xBF3B, 0x40);  // mode 1: the index stays
    EXPECT_EQ(hw.bus.port_bf3b_ulap_mode, 1);
    EXPECT_EQ(hw.bus.port_bf3b_ulap_index, 0x05);
    // Bit 0 of the data becomes bit 3 of NextReg 0x68, and the port reads it back as 0 or 1.
    hw.out(0xFF3B, 0x01);
    EXPECT_EQ(hw.bus.next_regs.regs[0x68] & 0x08, 0x08);
    EXPECT_EQ(hw.in(0xFF3B), 1);
    hw.out(0xFF3B, 0x00);
    EXPECT_EQ(hw.in(0xFF3B), 0);

    // The switch was turned off just before, so a data byte of 1 that still acted as in mode 1
    // would set bit 3 again. The palette entry is checked too, in case the byte were taken as a
    // colour.
    hw.out(0xBF3B, 0x80);  // mode 2: data writes ignored
    hw.out(0xFF3B, 0x01);
    EXPECT_EQ(hw.bus.next_regs.regs[0x68] & 0x08, 0);
    EXPECT_EQ(l2.palettes[4 * 256 + 197], 0x0F3);

    clear_reg_bits(hw, 0x85, 0x01);
    // If decoded, 0x07 would mean mode 0 with index 7. Both fields must keep their old values, 2
    // and 5.
    hw.out(0xBF3B, 0x07);
    EXPECT_EQ(hw.bus.port_bf3b_ulap_mode, 2) << "ports disabled";
    EXPECT_EQ(hw.bus.port_bf3b_ulap_index, 0x05);
}

// ---- I2C and UART -----------------------------------------------------------------------------------------------

// Only bit 0 of an I2C port carries its line; the other seven read as set.
TEST(NextI2cPorts, ReadTheLineInBit0AndOnesAbove) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // The clock port comes first, then the data port, and both follow the same rule: writing 0
    // pulls the line low, and the read shows that in bit 0.
    for (const uint16_t port : {uint16_t{0x103B}, uint16_t{0x113B}}) {
        EXPECT_EQ(hw.in(port), 0xFF) << std::hex << port << " released";
        hw.out(port, 0x00);
        EXPECT_EQ(hw.in(port), 0xFE) << std::hex << port << " driven low";
        // Lets the line go again, so the first port is not still held low while the second is
        // tested.
        hw.out(port, 0x01);
    }
}

// NextReg 0x83 bit 4 gates the UART's writes as well as its reads.
TEST(NextUartPorts, WritesReachTheUartOnlyWithNr83Bit4) {
    // Each pass gets a new machine, because the disabled pass compares the UART with an untouched
    // one.
    for (const bool enabled : {true, false}) {
        auto m = next_machine();
        NextHardware& hw = m->hardware();
        if (!enabled) clear_reg_bits(hw, 0x83, 0x10);
        // 0x53 is 0x40 + 0x10 + 0x03: bit 6 picks UART 1, bit 4 says that prescaler bits are
        // included, and the low bits are those bits.
        hw.out(0x153B, 0x53);  // UART 1, prescaler bits 16-14 = 3
        // Bit 7 marks this byte as the upper seven-bit part of the prescaler, with the value 5.
        hw.out(0x143B, 0x85);  // prescaler bits 13-7
        hw.out(0x163B, 0x1B);  // framing
        EXPECT_EQ(hw.bus.uart.select, enabled ? 1 : 0) << (enabled ? "enabled" : "disabled");
        // Comparing the whole set with a default one also catches a prescaler or framing write
        // that got through while the select did not.
        EXPECT_EQ(hw.bus.uart == UartSet{}, !enabled) << (enabled ? "enabled" : "disabled");
    }
}

// ---- Port events -----------------------------------------------------------------------------------------------

TEST(NextPortEvents, WritesReportedBeforeDecodingAndReadsAfterWithTheirValue) {
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    // The trap is armed before the hooks are switched on, so these two register writes do not
    // appear in the expected events.
    hw.nextreg_write(0xD8, 0x01);
    hw.nextreg_write(0x06, 0x08);
    hw.bus.frame_ts = hw.bus.ula.tstates_per_line() * 100 + 5;
    const uint32_t line = hw.event_line();
    // 100 beam lines have passed, and event lines count from the first picture line, 32 lines
    // down: 100 - 32 = 68. The machine does not run in between, so all the events share this line.
    ASSERT_EQ(line, 68u);
    // 0x13 sets bits 0, 1 and 4, which match event kinds 0, 1 and 2 in the list below.
    hw.set_hook_mask(0x13, std::nullopt);  // NextReg writes, port writes, port reads

    hw.out(0x243B, 0x07);
    hw.out(0x253B, 0x03);
    hw.out(0x3FFD, 0x99);  // trapped: still reported
    EXPECT_EQ(hw.in(0x243B), 0x07);
    EXPECT_EQ(hw.in(0x00E3), 0x00);
    // A port event holds value, port and line, and a NextReg event holds register, value and line.
    // The write to 0x253B comes before the NextReg write it causes, which shows that a port write
    // is reported before it is decoded. A read can carry its value only because it is reported
    // afterwards.
    const std::vector<DebugEvent> want{
        {1, {0x07, 0x243B, line}}, {1, {0x03, 0x253B, line}}, {0, {0x07, 0x03, line}},
        {1, {0x99, 0x3FFD, line}}, {2, {0x07, 0x243B, line}}, {2, {0x00, 0x00E3, line}},
    };
    EXPECT_EQ(hw.take_debug_events(), want);
    EXPECT_EQ(hw.bus.next_regs.regs[0xD9], 0x99);

    // The earlier take emptied the log, so a port write event here could only come from the 0xFE
    // write below.
    hw.set_hook_mask(0x10, std::nullopt);
    hw.out(0x00FE, 0x02);
    hw.in(0x00FE);
    // 0xBF is the keyboard with no key held and EAR low, read over all the rows.
    const std::vector<DebugEvent> reads{{2, {0xBF, 0x00FE, line}}};
    EXPECT_EQ(hw.take_debug_events(), reads) << "writes need their own hook bit";
}

// ---- The decoding table and the still ports --------------------------------------------------------------------

// Every port a read can reach in kind: each low byte under high bytes that pick the rows, the mouse selectors,
// the exact device ports and the AY, CTC and floppy families.
std::vector<uint16_t> sampled_ports() {
    // The 21 high bytes with 256 low bytes each give 5376 ports, few enough to read them all again
    // after each change.
    std::vector<uint16_t> ports;
    for (unsigned hi : {0x00u, 0x10u, 0x11u, 0x12u, 0x13u, 0x16u, 0x18u, 0x1Fu, 0x24u, 0x25u, 0x2Fu,
                        0x30u, 0x3Fu, 0x7Fu, 0xBFu, 0xDFu, 0xFAu, 0xFBu, 0xFDu, 0xFEu, 0xFFu}) {
        for (unsigned lo = 0; lo < 256; ++lo) ports.push_back(static_cast<uint16_t>(hi << 8 | lo));
    }
    return ports;
}

// A table kept across changes of each field the decoding depends on must answer what walking the rules does.
TEST(NextPortTable, AnswersAsTheRuleWalkWhileEveryDecodingFieldChanges) {
    // Both machines receive the same changes and the same reads in the same order. That matters
    // because some reads have effects of their own, such as clocking the SD card, and unequal
    // histories would make the answers differ for reasons other than decoding.
    auto looked_up = next_machine();
    auto walked = next_machine();
    FastPaths walking;
    // Makes the second machine walk the rules on each access, which gives the answer that the
    // table is measured against.
    walking.port_table = false;
    walked->set_fast_paths(walking);
    using Change = void (*)(SpectrumNextMachine&);
    // The changes pile up on the same two machines and nothing is reset between them. A field that
    // failed to refresh the table would leave it answering from the state before the change. The
    // first entry changes nothing and compares the power-on decoding.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"power-on", [](SpectrumNextMachine&) {}},
        {"mouse attached", [](SpectrumNextMachine& m) { m.set_mouse_enabled(true); }},
        {"NR 0x83 off", [](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x83, 0x00); }},
        {"NR 0x82 off", [](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x82, 0x00); }},
        {"NR 0x84 off", [](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x84, 0x00); }},
        {"NR 0x85 off", [](SpectrumNextMachine& m) { m.hardware().nextreg_write(0x85, 0x00); }},
        {"floppy traps", [](SpectrumNextMachine& m) { m.hardware().nextreg_write(0xD8, 0x01); }},
        {"+3 timing", [](SpectrumNextMachine& m) { set_timing(m.hardware(), 3); }},
        {"enables back on",
         [](SpectrumNextMachine& m) {
             // The enables return while the traps, the +3 timing and the mouse are still set, a
             // combination that the steps before did not reach.
             for (uint8_t reg : {0x82, 0x83, 0x84, 0x85}) m.hardware().nextreg_write(reg, 0xFF);
         }},
        {"mouse detached", [](SpectrumNextMachine& m) { m.set_mouse_enabled(false); }},
        {"128K timing", [](SpectrumNextMachine& m) { set_timing(m.hardware(), 2); }},
    };
    const std::vector<uint16_t> ports = sampled_ports();
    for (const auto& [what, change] : changes) {
        change(*looked_up);
        change(*walked);
        for (uint16_t port : ports) {
            // An assertion and not an expectation, so the test ends at the first difference. One
            // stale table could otherwise report thousands of ports.
            ASSERT_EQ(looked_up->hardware().in(port), walked->hardware().in(port))
                << "port 0x" << std::hex << port << " after " << what;
        }
    }
}

struct StillCase {
    uint16_t port;
    // Puts the machine in the state that the row is about; the same port can be still in one state
    // and not in another.
    void (*arm)(NextHardware&);
    bool still;
    const char* what;
};

class NextStillPorts : public testing::TestWithParam<StillCase> {};

// A read that a quiet stretch may go over: it changes nothing and answers the same wherever the beam is.
TEST_P(NextStillPorts, OnlyInputsWithoutEffectsAreStill) {
    const StillCase& c = GetParam();
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    c.arm(hw);
    // Asks about the read without making it, so the question itself does not clock a card or page
    // the Multiface.
    EXPECT_EQ(hw.port_read_still(c.port), c.still) << c.what;
}

// 0x7FFE appears three times: still by default, but not while reads are watched or when the
// shortcut is switched off. A port with no device behind it counts as still, because its answer
// does not change.
INSTANTIATE_TEST_SUITE_P(
    Ports, NextStillPorts,
    testing::Values(StillCase{0x7FFE, [](NextHardware&) {}, true, "a keyboard row"},
                    StillCase{0xFBDF, [](NextHardware& hw) { hw.set_mouse_enabled(true); }, true, "the mouse's X"},
                    StillCase{0xFBDF, [](NextHardware&) {}, true, "no mouse: nothing answers"},
                    StillCase{0x001F, [](NextHardware&) {}, true, "Kempston 1"},
                    StillCase{0x00FF, [](NextHardware&) {}, false, "the floating bus follows the beam"},
                    StillCase{0x243B, [](NextHardware&) {}, false, "the NextReg select"},
                    StillCase{0x00EB, [](NextHardware&) {}, false, "the SD card clocks a byte"},
                    StillCase{0x303B, [](NextHardware&) {}, false, "the sprite status is no input"},
                    StillCase{0x003F, [](NextHardware& hw) { hw.bus.multiface.mode = 0; }, false,
                              "the Multiface's enable port pages it"},
                    StillCase{0x7FFE, [](NextHardware& hw) { hw.set_hook_mask(kHookPortRead, std::nullopt); }, false,
                              "a watched read reports the beam's line"},
                    StillCase{0x7FFE,
                              [](NextHardware& hw) {
                                  FastPaths p;
                                  // With this off, even a plain keyboard row must answer false, so
                                  // that no read is passed over.
                                  p.still_ports = false;
                                  hw.set_fast_paths(p);
                              },
                              false, "the reference mode"}));

}  // namespace
