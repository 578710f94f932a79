// The Next's joysticks and mouse as ports see them: the Kempston ports per joystick mode, the joysticks that
// press keys, the mouse bytes, and the joystick-mode operation against a NextReg 0x05 write.
#include "next/next_input.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>

#include "next/next_machine.h"
#include "next/next_timing.h"
#include "spectrum/ula.h"

namespace {

// Buttons by the MegaDrive bit layout: bit 0 right, 1 left, 2 down, 3 up, 4 fire, 5 fire2, 6 a, 7 start.
KempstonState buttons(uint8_t bits) {
    // The values fill KempstonState by position, so this list must follow the order of its
    // members. As an example, 0x11 holds right and fire, and 0xC0 holds a and start.
    return {bool(bits & 0x01), bool(bits & 0x02), bool(bits & 0x04), bool(bits & 0x08),
            bool(bits & 0x10), bool(bits & 0x20), bool(bits & 0x40), bool(bits & 0x80)};
}

// Building a bus allocates the Next's memory, so tests that try many cases reuse one.
void set_joysticks(SpectrumNextBus& bus, uint8_t joy0, uint8_t joy1, uint8_t left_bits, uint8_t right_bits) {
    // The decoded mode fields are set directly and the stored NextReg 0x05 byte stays as it was,
    // so this helper suits functions that work from the fields. All four fields are overwritten,
    // so a reused bus carries no joystick state from one case to the next.
    bus.nr_05_joy0 = joy0;
    bus.nr_05_joy1 = joy1;
    bus.kempston = buttons(left_bits);
    bus.kempston2 = buttons(right_bits);
}

// ---- Kempston ports -------------------------------------------------------------------------------------------

constexpr std::optional<uint8_t> kNone = std::nullopt;

// The second argument of kempston_port_read picks the port: false for 0x1F, true for 0x37. An
// empty optional means the port does not answer, which is different from answering 0. Kempston
// modes 1 and 4 give six bits, 0x3F from 0xFF held, while MegaDrive modes 5 and 6 give all eight.
TEST(NextKempstonPorts, EachModeOnEachJoystickAnswersOnlyItsPort) {
    // Everything held on one joystick, the other in User I/O mode; indexed by mode 0-7.
    const std::array<std::optional<uint8_t>, 8> port_1f{kNone, 0x3F, kNone, kNone, kNone, 0xFF, kNone, kNone};
    const std::array<std::optional<uint8_t>, 8> port_37{kNone, kNone, kNone, kNone, 0x3F, kNone, 0xFF, kNone};
    SpectrumNextBus bus;
    for (uint8_t mode = 0; mode < 8; ++mode) {
        for (bool on_right : {false, true}) {
            if (on_right) {
                // The other joystick is in User I/O mode with nothing held, so whatever is read
                // must come from the one under test.
                set_joysticks(bus, kJoyUserIo, mode, 0x00, 0xFF);
            } else {
                set_joysticks(bus, mode, kJoyUserIo, 0xFF, 0x00);
            }
            const char* side = on_right ? "right" : "left";
            EXPECT_EQ(kempston_port_read(bus, false), port_1f[mode]) << side << " mode " << int(mode);
            EXPECT_EQ(kempston_port_read(bus, true), port_37[mode]) << side << " mode " << int(mode);
        }
    }
}

// The one-bit rows pin the bit order, which a test with everything held cannot do: two swapped
// buttons would still read 0xFF.
TEST(NextKempstonPorts, ButtonsTakeTheirBits) {
    struct Case {
        uint8_t mode;
        uint8_t held;
        uint8_t value;
    };
    const Case cases[] = {
        {kJoyMegaDrive1, 0x01, 0x01}, {kJoyMegaDrive1, 0x02, 0x02}, {kJoyMegaDrive1, 0x04, 0x04},
        {kJoyMegaDrive1, 0x08, 0x08}, {kJoyMegaDrive1, 0x10, 0x10}, {kJoyMegaDrive1, 0x20, 0x20},
        {kJoyMegaDrive1, 0x40, 0x40}, {kJoyMegaDrive1, 0x80, 0x80}, {kJoyKempston1, 0x20, 0x20},
        {kJoyKempston1, 0xC0, 0x00},  // a and start exist only on the MegaDrive pad
        {kJoyKempston1, 0x00, 0x00},  // still answers: a Kempston reads 0 when idle
    };
    SpectrumNextBus bus;
    for (const Case& c : cases) {
        for (bool second : {false, true}) {
            uint8_t mode = c.mode;
            // The table names only port 0x1F modes. The second pass turns them into their port
            // 0x37 counterparts, so the same rows and expected values check both ports.
            if (second) mode = mode == kJoyKempston1 ? kJoyKempston2 : kJoyMegaDrive2;
            set_joysticks(bus, mode, kJoyUserIo, c.held, 0);
            EXPECT_EQ(kempston_port_read(bus, second), c.value) << "mode " << int(mode) << " held " << int(c.held);
        }
    }
}

// The two joysticks are ORed, and the six-bit limit of a Kempston mode applies to its own joystick
// before that. MegaDrive 1 with 0x81 and Kempston 1 with 0x42 give 0x81 | 0x02 = 0x83. Masking
// after the OR would lose start and give 0x03, and no masking at all would give 0xC3.
TEST(NextKempstonPorts, BothJoysticksInOnePortsModesCombine) {
    struct Case {
        const char* what;
        uint8_t joy0, joy1, left, right;
        std::optional<uint8_t> port_1f, port_37;
    };
    const Case cases[] = {
        {"both Kempston 1", kJoyKempston1, kJoyKempston1, 0x11, 0x06, 0x17, kNone},
        {"MegaDrive 1 and Kempston 1", kJoyMegaDrive1, kJoyKempston1, 0x81, 0x42, 0x83, kNone},
        {"Kempston 1 and MegaDrive 1", kJoyKempston1, kJoyMegaDrive1, 0x41, 0x82, 0x83, kNone},
        {"one on each port", kJoyKempston1, kJoyKempston2, 0x01, 0x10, 0x01, 0x10},
        {"MegaDrive 2 and Kempston 2", kJoyMegaDrive2, kJoyKempston2, 0xC0, 0x48, kNone, 0xC8},
    };
    SpectrumNextBus bus;
    for (const Case& c : cases) {
        set_joysticks(bus, c.joy0, c.joy1, c.left, c.right);
        EXPECT_EQ(kempston_port_read(bus, false), c.port_1f) << c.what;
        EXPECT_EQ(kempston_port_read(bus, true), c.port_37) << c.what;
    }
}

// ---- joysticks as keys ----------------------------------------------------------------------------------------

TEST(NextJoystickKeys, PressTheirKeysOnTheHalfRowsRead) {
    // The port's high byte selects half rows with low bits: 0xF7 is row 3 (keys 1 to 5), 0xEF is
    // row 4 (keys 0 to 6) and 0xE7 is both. The mask is active low, so a pressed key clears its
    // bit and 0xFF means nothing is pressed.
    struct Case {
        const char* what;
        uint8_t joy0, joy1, left, right;
        uint16_t port;
        uint8_t mask;
    };
    // When both rows are addressed their masks are ANDed. Cursor left is key 5, bit 4 of row 3,
    // giving 0xEF; right is key 8, bit 2 of row 4, giving 0xFB; together they read 0xEB. In the
    // same way 0xF7 and 0xFE from two Sinclair joysticks read 0xF6.
    const Case cases[] = {
        {"Sinclair 1 fire is 5", kJoySinclair1, kJoyKempston1, 0x10, 0, 0xF7FE, 0xEF},
        {"Sinclair 1 left is 1", kJoySinclair1, kJoyKempston1, 0x02, 0, 0xF7FE, 0xFE},
        {"Sinclair 1 not in row 4", kJoySinclair1, kJoyKempston1, 0x1F, 0, 0xEFFE, 0xFF},
        {"Sinclair 2 fire is 0", kJoySinclair2, kJoyKempston1, 0x10, 0, 0xEFFE, 0xFE},
        {"Sinclair 2 left is 6", kJoySinclair2, kJoyKempston1, 0x02, 0, 0xEFFE, 0xEF},
        {"Sinclair 2 not in row 3", kJoySinclair2, kJoyKempston1, 0x1F, 0, 0xF7FE, 0xFF},
        {"Cursor left is 5", kJoyCursor, kJoyKempston1, 0x02, 0, 0xF7FE, 0xEF},
        {"Cursor right is 8", kJoyCursor, kJoyKempston1, 0x01, 0, 0xEFFE, 0xFB},
        {"Cursor left and right on both rows", kJoyCursor, kJoyKempston1, 0x03, 0, 0xE7FE, 0xEB},
        {"right joystick uses joystick 2", kJoyKempston1, kJoySinclair1, 0x10, 0x08, 0xF7FE, 0xF7},
        {"two key joysticks, row 3", kJoySinclair1, kJoySinclair2, 0x08, 0x10, 0xF7FE, 0xF7},
        {"two key joysticks, row 4", kJoySinclair1, kJoySinclair2, 0x08, 0x10, 0xEFFE, 0xFE},
        {"two key joysticks, both rows", kJoySinclair1, kJoySinclair2, 0x08, 0x10, 0xE7FE, 0xF6},
        {"no row addressed", kJoySinclair1, kJoySinclair2, 0x1F, 0x1F, 0xFFFE, 0xFF},
        {"both Kempston", kJoyKempston1, kJoyKempston2, 0xFF, 0xFF, 0x00FE, 0xFF},
        {"both MegaDrive", kJoyMegaDrive1, kJoyMegaDrive2, 0xFF, 0xFF, 0x00FE, 0xFF},
        {"both User I/O", kJoyUserIo, kJoyUserIo, 0xFF, 0xFF, 0x00FE, 0xFF},
        {"User I/O with a Kempston", kJoyUserIo, kJoyKempston1, 0xFF, 0xFF, 0x00FE, 0xFF},
    };
    SpectrumNextBus bus;
    for (const Case& c : cases) {
        set_joysticks(bus, c.joy0, c.joy1, c.left, c.right);
        EXPECT_EQ(joystick_key_mask(bus, c.port), c.mask) << c.what;
    }
}

// The classic keyboard read serves as the reference here, so the two implementations are compared
// over all row selections and not just the rows picked by hand above.
TEST(NextJoystickKeys, MatchTheClassicInterfacesOnEveryRowSelection) {
    struct Mode {
        uint8_t next;
        ClassicInterface classic;
    };
    const Mode modes[] = {{kJoySinclair2, ClassicInterface::Sinclair2},
                          {kJoyCursor, ClassicInterface::Cursor},
                          {kJoySinclair1, ClassicInterface::Sinclair1}};
    UlaPort keyboard;  // no keys held, EAR low
    // Key rows are active low, so 0xFF leaves the joystick as the only source of cleared key bits.
    keyboard.rows.fill(0xFF);
    SpectrumNextBus left, right;
    for (const Mode& mode : modes) {
        // Five bits cover the four directions and fire, which makes 32 combinations.
        for (uint8_t held = 0; held < 0x20; ++held) {
            // The same joystick on the left port, then on the right with the left in a Kempston mode.
            set_joysticks(left, mode.next, kJoyUserIo, held, 0);
            // The left joystick holds all its directions and fire in a Kempston mode. If it leaked
            // into the key mask, the comparison would fail.
            set_joysticks(right, kJoyKempston1, mode.next, 0x1F, held);
            for (unsigned select = 0; select < 0x100; ++select) {
                const uint16_t port = static_cast<uint16_t>(select << 8 | 0xFE);
                // Bits 5 to 7 of a ULA read are not keys, so they are dropped here. The comparison
                // puts them back as ones, the form in which joystick_key_mask returns them.
                const uint8_t classic = keyboard.read_keyboard(port, mode.classic, buttons(held)) & 0x1F;
                for (const SpectrumNextBus* bus : {&left, &right}) {
                    ASSERT_EQ(joystick_key_mask(*bus, port), classic | 0xE0)
                        << "mode " << int(mode.next) << " held " << int(held) << " port " << port;
                }
            }
        }
    }
}

// ---- mouse ----------------------------------------------------------------------------------------------------

TEST(NextMousePorts, ButtonsWheelAndPosition) {
    struct Case {
        const char* what;
        uint8_t buttons, wheel, nr0a, selector, value;
    };
    // The button byte has the wheel in its high nibble, bit 3 set, and active-low buttons below.
    // The host's left button is bit 0 but clears bit 1 of the result, giving 0x0D, and right
    // clears bit 0, giving 0x0E. Bit 3 of NextReg 0x0A exchanges those two and leaves middle
    // alone: middle with wheel 3 reads 0x3B either way. The value 0xF7 sets all the other bits to
    // show they have no effect.
    const Case cases[] = {
        {"all up", 0, 0, 0x00, 0xA, 0x0F},
        {"all up, wheel 5", 0, 5, 0x00, 0xA, 0x5F},
        {"left down", 1, 0, 0x00, 0xA, 0x0D},
        {"right down", 2, 0, 0x00, 0xA, 0x0E},
        {"middle down", 4, 0, 0x00, 0xA, 0x0B},
        {"all down, wheel 15", 7, 15, 0x00, 0xA, 0xF8},
        {"left down, swapped", 1, 0, 0x08, 0xA, 0x0E},
        {"right down, swapped", 2, 0, 0x08, 0xA, 0x0D},
        {"middle down, swapped", 4, 3, 0x08, 0xA, 0x3B},
        {"other NextReg 0x0A bits do not swap", 1, 0, 0xF7, 0xA, 0x0D},
        {"x", 7, 9, 0x08, 0xB, 0x34},
        {"y", 7, 9, 0x08, 0xF, 0xC5},
        {"no such port", 7, 9, 0x00, 0xC, 0x00},
        {"no such port", 7, 9, 0x00, 0x0, 0x00},
    };
    SpectrumNextBus bus;
    for (const Case& c : cases) {
        // The position bytes are the same in all rows and differ from each other, so reading x for
        // y would show.
        bus.mouse = {0x34, 0xC5, c.buttons, c.wheel};
        bus.next_regs.regs[0x0A] = c.nr0a;
        EXPECT_EQ(mouse_port_read(bus, c.selector), c.value) << c.what;
    }
}

// NextReg 0x0A bits 1-0 divide the host's motion by 1, 2, 4 or 8 before it reaches the counters.
TEST(NextMouseInput, NextReg0aBits1To0ShiftTheMotion) {
    struct Case {
        uint8_t nr0a;
        int16_t dx, dy;
        uint8_t x, y;
    };
    // The shift is arithmetic and rounds down, so small motions are not symmetric: with a shift of
    // 3, 7 becomes 0 but -7 becomes -1, and y goes from 0x80 to 0x7F. The 0xFC row shows that the
    // upper bits do not scale.
    const Case cases[] = {
        {0x00, 24, -24, 0x10 + 24, 0x80 - 24}, {0x01, 24, -24, 0x10 + 12, 0x80 - 12},
        {0x02, 24, -24, 0x10 + 6, 0x80 - 6},   {0x03, 24, -24, 0x10 + 3, 0x80 - 3},
        {0xFC, 24, -24, 0x10 + 24, 0x80 - 24}, {0x03, 7, -7, 0x10, 0x80 - 1},
    };
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    for (const Case& c : cases) {
        hw.bus.next_regs.regs[0x0A] = c.nr0a;
        // Motion adds to the counters, so they go back to their starting values before each case.
        hw.bus.mouse.x = 0x10;
        hw.bus.mouse.y = 0x80;
        hw.mouse_input(c.dx, c.dy, 0, 0);
        EXPECT_EQ(hw.bus.mouse.x, c.x) << "NextReg 0x0A " << int{c.nr0a} << ", dx " << c.dx;
        EXPECT_EQ(hw.bus.mouse.y, c.y) << "NextReg 0x0A " << int{c.nr0a} << ", dy " << c.dy;
    }
}

// ---- joystick modes -------------------------------------------------------------------------------------------

TEST(NextJoystickModes, EncodeIntoNextReg05KeepingBitsTwoAndZero) {
    struct Case {
        uint8_t left, right, before, after, joy0, joy1;
    };
    // A mode is split across the register: the left one has its low two bits in bits 7-6 and its
    // high bit in bit 3, the right one uses bits 5-4 and bit 1. Modes 5 and 6 over 0x04 give 0x48
    // | 0x22 | 0x04 = 0x6E.
    const Case cases[] = {
        {0, 0, 0x00, 0x00, 0, 0}, {7, 7, 0x00, 0xFA, 7, 7},       {1, 0, 0xFF, 0x45, 1, 0},
        {2, 1, 0x00, 0x90, 2, 1}, {3, 4, 0x01, 0xC3, 3, 4},       {5, 6, 0x04, 0x6E, 5, 6},
        {4, 3, 0xFA, 0x38, 4, 3}, {0x0D, 0xF9, 0x05, 0x5D, 5, 1},  // modes beyond 7 lose their high bits
    };
    SpectrumNextBus bus;
    for (const Case& c : cases) {
        bus.next_regs.regs[0x05] = c.before;
        set_next_joysticks(bus, c.left, c.right);
        EXPECT_EQ(bus.next_regs.regs[0x05], c.after) << int(c.left) << ", " << int(c.right);
        EXPECT_EQ(bus.nr_05_joy0, c.joy0);
        EXPECT_EQ(bus.nr_05_joy1, c.joy1);
    }
}

TEST(NextJoystickModes, DeriveTheVideoTimingAgain) {
    for (uint8_t machine_timing : {1, 3}) {
        for (bool hz60 : {false, true}) {
            // If both rates gave the same timing, the stale value set below would already equal
            // the expected one and the test would prove nothing.
            ASSERT_NE(derive_video_timing(machine_timing, hz60), derive_video_timing(machine_timing, !hz60));
            SpectrumNextBus bus;
            bus.nr_03_machine_timing = machine_timing;
            // Bit 2 of NextReg 0x05 selects 60 Hz. Setting the joysticks must keep it and derive
            // the timing from it.
            bus.next_regs.regs[0x05] = hz60 ? 0x04 : 0x00;
            bus.ula.timing = derive_video_timing(machine_timing, !hz60);  // stale until the modes are set
            set_next_joysticks(bus, kJoyKempston1, kJoySinclair2);
            EXPECT_EQ(bus.ula.timing, derive_video_timing(machine_timing, hz60))
                << "timing " << int(machine_timing) << (hz60 ? " 60 Hz" : " 50 Hz");
        }
    }
}

TEST(NextJoystickModes, AgreeWithANextReg05WriteOfTheSameValue) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    // These values have the two bits outside the mode fields, 2 and 0, both clear and then both
    // set.
    for (uint8_t low : {0x00, 0x05}) {
        for (uint8_t left = 0; left < 8; ++left) {
            for (uint8_t right = 0; right < 8; ++right) {
                hw.nextreg_write(0x05, low);
                set_next_joysticks(hw.bus, left, right);
                const uint8_t built = hw.bus.next_regs.regs[0x05];
                // The timing is saved before the complement is written, because that write flips
                // the 60 Hz bit too.
                const VideoTiming timing = hw.bus.ula.timing;
                // Writing the complement first changes both modes, for example left 5 to 2. The
                // checks below then depend on the second write decoding the byte, not on what
                // set_next_joysticks left behind.
                hw.nextreg_write(0x05, static_cast<uint8_t>(~built));
                hw.nextreg_write(0x05, built);
                EXPECT_EQ(hw.bus.nr_05_joy0, left) << int(left) << ", " << int(right);
                EXPECT_EQ(hw.bus.nr_05_joy1, right) << int(left) << ", " << int(right);
                EXPECT_EQ(hw.bus.ula.timing, timing);
                EXPECT_EQ(hw.bus.next_regs.regs[0x05], built);
            }
        }
    }
}

}  // namespace
