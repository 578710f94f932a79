// The picture's registers on the running Next: the palette writes of NextRegs 0x40-0x44 and a copper program
// that writes a register on the line it waits for.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "next/next_machine.h"

namespace {

uint16_t entry(const NextHardware& hw, unsigned palette, unsigned index) {
    return hw.bus.layer2.palettes[palette * 256 + index];
}

TEST(NextPalette, EightAndNineBitWritesAdvanceTheIndex) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x43, 0x10);  // write Layer 2's first palette, auto-increment on
    hw.nextreg_write(0x40, 5);
    hw.nextreg_write(0x41, 0xE3);  // low blue bit set from bits 1-0
    hw.nextreg_write(0x41, 0x1C);
    EXPECT_EQ(entry(hw, 1, 5), 0x1C7);
    EXPECT_EQ(entry(hw, 1, 6), 0x038);
    const uint16_t before = entry(hw, 1, 7);
    hw.nextreg_write(0x44, 0xA5);  // first byte waits
    EXPECT_EQ(entry(hw, 1, 7), before);
    EXPECT_EQ(hw.read_nextreg(0x28), 0xA5);
    hw.nextreg_write(0x44, 0x41);  // blue bit 0, priority bits 10-9 from bits 7-6
    EXPECT_EQ(entry(hw, 1, 7), 0xA5 << 1 | 1 | 1 << 9);
    EXPECT_EQ(hw.bus.layer2.palette_idx, 8);
    hw.nextreg_write(0x40, 7);
    EXPECT_EQ(hw.read_nextreg(0x41), 0xA5);
    EXPECT_EQ(hw.read_nextreg(0x44), (1 << 6) | 1);
}

TEST(NextPalette, ANewIndexDropsAPendingFirstByte) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x43, 0x80 | 0x20);  // sprites' first palette, no auto-increment
    const uint16_t before = entry(hw, 2, 3);
    hw.nextreg_write(0x40, 3);
    hw.nextreg_write(0x44, 0x12);
    hw.nextreg_write(0x40, 3);
    hw.nextreg_write(0x44, 0x34);  // a first byte again
    EXPECT_EQ(entry(hw, 2, 3), before);
    hw.nextreg_write(0x44, 0x00);
    EXPECT_EQ(entry(hw, 2, 3), 0x34 << 1);
    EXPECT_EQ(hw.bus.layer2.palette_idx, 3);
    EXPECT_FALSE(hw.bus.layer2.palette_autoinc);
}

TEST(NextPalette, ControlSelectsThePalettesInUse) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x43, 0x4E);
    const Layer2& l2 = hw.bus.layer2;
    EXPECT_EQ(l2.palette_write_sel, 4);
    EXPECT_EQ(l2.sprite_palette_sel, 1u);
    EXPECT_EQ(l2.palette_sel, 1u);
    EXPECT_EQ(l2.ula_palette_sel, 1u);
    EXPECT_TRUE(l2.palette_autoinc);
}

// The copper, programmed through NextRegs 0x61-0x63, waits for copper line 100 and writes NextReg 0x4A there:
// the write reaches the register file once per frame, on that line.
TEST(NextCopper, WritesARegisterOnTheLineItWaitsFor) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);
    hw.nextreg_write(0x61, 0x00);
    hw.nextreg_write(0x62, 0x00);                                              // stopped, write address 0
    const std::vector<uint8_t> program = {0x80, 100, 0x4A, 0x1C, 0xFF, 0xFF};  // WAIT 0,100; MOVE 0x4A,0x1C; HALT
    for (uint8_t b : program) hw.nextreg_write(0x60, b);
    hw.nextreg_write(0x62, 0xC0);  // restart at every frame
    // 0x8000: JR 0x8000
    m->write_memory(0x8000, std::vector<uint8_t>{0x18, 0xFE});
    m->set_register(0, 0x8000);
    m->run_frame();  // the copper starts with the next frame
    m->set_hook_mask(0x01, std::nullopt);
    hw.nextreg_write(0x4A, 0x00);
    (void)m->take_debug_events();
    for (int frame = 0; frame < 2; ++frame) {
        for (int call = 0; call < 100000 && m->frame_counter() < 100000; ++call) {
            const uint32_t before = m->frame_counter();
            m->run_frame();
            std::vector<DebugEvent> events = m->take_debug_events();
            if (!events.empty()) {
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].kind, 0);
                EXPECT_EQ(events[0].fields[0], 0x4Au);
                EXPECT_EQ(events[0].fields[1], 0x1Cu);
                EXPECT_EQ(hw.display_line(), 100) << "the write lands on copper line 100";
                EXPECT_EQ(hw.read_nextreg(0x4A), 0x1C);
                hw.nextreg_write(0x4A, 0x00);
                (void)m->take_debug_events();
                break;
            }
            ASSERT_EQ(m->frame_counter(), before + 1) << "a frame passed without the copper's write";
        }
    }
}

}  // namespace
