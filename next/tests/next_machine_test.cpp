// The Next through the Machine interface: its identity and picture, the operations it answers with fixed
// errors, the memory and input operations it forwards, and disassembly with the Z80N instructions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "next/next_machine.h"

namespace {

TEST(NextMachine, IdentityPictureAndFrame) {
    auto m = std::make_unique<SpectrumNextMachine>();
    EXPECT_EQ(m->name(), "ZX Spectrum Next");
    EXPECT_EQ(m->snapshot_extensions(), (std::vector<std::string>{"nex", "sna", "snx", "z80"}));
    EXPECT_TRUE(m->disk_extensions().empty());
    EXPECT_EQ(m->frame_size(), (std::pair<unsigned, unsigned>{640, 256}));
    EXPECT_EQ(m->framebuffer().size(), 491'520u);
    EXPECT_EQ(m->tstates_per_frame(), 228u * 311u);  // the reset timing
    EXPECT_EQ(m->screenshot(std::nullopt).width, 640u);
    EXPECT_TRUE(m->take_samples().empty());
    EXPECT_TRUE(m->registers().sp == 0xFFFF);
}

TEST(NextMachine, UnsupportedMediaGiveTheirFixedErrors) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const auto tape = m->load_tape("game.tap");
    ASSERT_FALSE(tape);
    EXPECT_EQ(tape.error().message(), "load_tape not supported by ZX Spectrum Next");
    const auto media = m->insert_media(1, "disk.dsk");
    ASSERT_FALSE(media);
    EXPECT_EQ(media.error().message(), "insert_media not implemented for ZX Spectrum Next");
    const auto snapshot = m->save_snapshot("out.sna");
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), "save_snapshot not implemented for ZX Spectrum Next");
    EXPECT_FALSE(m->tape_status());
    EXPECT_FALSE(m->tape_real_time());
    EXPECT_TRUE(m->rewind_tape());
    EXPECT_FALSE(m->flip_disk());
    EXPECT_TRUE(m->disk_drive_status().empty());
}

TEST(NextMachine, MemoryOperationsReachTheMmu) {
    auto m = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(m->set_mmu_slot(7, 40));
    EXPECT_EQ(m->ram_page_at(0xE000), std::optional<uint8_t>(40));
    EXPECT_EQ(m->ram_page_at(0x0000), std::nullopt);
    EXPECT_FALSE(m->set_mmu_slot(8, 0));
    std::vector<uint8_t> page(8192, 0x5A);
    page[0x123] = 0xC3;
    ASSERT_TRUE(m->write_bank(40, page));
    EXPECT_EQ(m->read_memory(0xE122, 3), (std::vector<uint8_t>{0x5A, 0xC3, 0x5A}));
    EXPECT_FALSE(m->write_bank(40, std::vector<uint8_t>(100, 0)));
}

TEST(NextMachine, InputAndSpriteClipReachTheBus) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->set_mouse_enabled(true);
    m->mouse_input(10, -4, 0xFF, 3);
    m->mouse_input(3, 0, 1, 15);
    const KempstonMouse& mouse = m->bus().mouse;
    EXPECT_EQ(mouse.x, 13);
    EXPECT_EQ(mouse.y, 252);
    EXPECT_EQ(mouse.buttons, 1);
    EXPECT_EQ(mouse.wheel, (3 + 15) & 0x0F);
    EXPECT_TRUE(m->bus().mouse_enabled);
    m->set_extended_keys(0x1234);
    EXPECT_EQ(m->bus().extended_keys, 0x1234);
    m->hardware().nextreg_write(0x15, 0x81);
    EXPECT_EQ(m->sprite_clip_and_control(), 0x81'BF'00'FF'00ull);
}

// Joystick modes from the front end reach NextReg 0x05 and the ports: Kempston 1 on the left answers 0x1F.
TEST(NextMachine, JoystickModesReachThePorts) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->set_next_joysticks(1, 0);
    KempstonState fire;
    fire.fire = true;
    m->set_joystick1(fire);
    EXPECT_EQ(m->bus().nr_05_joy0, 1);
    EXPECT_EQ(m->read_port(0x001F) & 0x10, 0x10);
    m->set_next_joysticks(7, 0);  // User I/O: no port answers
    EXPECT_EQ(m->read_port(0x001F), 0xFF);
}

// The PC trace through the Machine: one line per instruction of the chosen frames, written as the run goes.
TEST(NextMachine, TracesThePcOfTheChosenFrames) {
    const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "next_pc_trace.txt";
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().nextreg_write(0x03, 0x03);
    // 0x8000: LD A,0x3E; JR 0x8000
    m->write_memory(0x8000, std::vector<uint8_t>{0x3E, 0x3E, 0x18, 0xFC});
    m->set_register(0, 0x8000);
    m->set_register(1, 0xFFF0);
    ASSERT_TRUE(m->start_pc_trace(path));
    const uint32_t frame = m->frame_counter() + 1;
    m->set_pc_trace_frames(frame, frame);
    for (int i = 0; i < 3; ++i) m->run_frame();
    ASSERT_TRUE(m->start_pc_trace(std::filesystem::path(testing::TempDir()) / "next_pc_trace_2.txt"));  // flushes
    std::ifstream in(path);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The frame may begin at either instruction of the loop.
    if (first.substr(0, 4) == "8002") std::swap(first, second);
    EXPECT_EQ(first.substr(0, 12), "8000 FFF0 3E") << first;
    EXPECT_EQ(second.substr(0, 12), "8002 FFF0 18") << second;
    size_t lines = 2;
    for (std::string line; std::getline(in, line);) ++lines;
    // One frame's instructions only: 70,908 T-states of 7 + 12 T-state pairs, interrupts off.
    EXPECT_GT(lines, 6000u);
    EXPECT_LT(lines, 8000u);
}

TEST(NextMachine, DisassemblesZ80nInstructions) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->write_memory(0x8000, std::vector<uint8_t>{0xED, 0x91, 0x07, 0x03, 0xED, 0x24});
    const auto lines = m->disassemble(0x8000, 2);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].text, "NEXTREG $07, $03");
    EXPECT_EQ((*lines)[0].address, 0x8000);
    EXPECT_EQ((*lines)[1].address, 0x8004);
    EXPECT_NE((*lines)[1].text.rfind("DB", 0), 0u) << (*lines)[1].text;
}

}  // namespace
