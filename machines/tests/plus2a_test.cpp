// The +2A and +3 around their floppy controller: its ports beside the others, the media slots and drive status,
// and a savestate taken in the middle of a sector read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "machines/classic_machines.h"
#include "machines/tests/paged_roms.h"
#include "spectrum/tests/temp_folder.h"

namespace {

TEST(Plus2APorts, ControllerPortsShareTheirOutsWithTheUla) {
    BusPlus2A bus;
    EXPECT_EQ(port_in(bus, 0x2FFD, true), 0x80);  // idle, ready for a command
    port_out(bus, 0x3FFC, 0x0A, true);            // READ ID's first byte, and border 2
    EXPECT_EQ(port_in(bus, 0x2FFD, true), 0x90);
    EXPECT_EQ(bus.ula_port.border, 2);
    port_out(bus, 0x3FFD, 0x00, true);  // its unit byte: no disk, so a result waits
    EXPECT_EQ(port_in(bus, 0x2FFD, true), 0xD0);
    EXPECT_EQ(port_in(bus, 0x3FFD, true), 0x48);  // ST0: abnormal end, not ready
    port_out(bus, 0x1FFD, 0x00, true);            // the motor off abandons the rest of the result
    EXPECT_EQ(port_in(bus, 0x2FFD, true), 0x80);
    EXPECT_EQ(port_in(bus, 0x3FFD, true), 0xFF);
    EXPECT_EQ(bus.memory.port_7ffd, 0);
}

TEST(Plus2APorts, MotorFollowsEvery1FFDWrite) {
    BusPlus2A bus;
    port_out(bus, 0x1FFD, 0x0C, true);
    EXPECT_TRUE(bus.fdc.motor);
    EXPECT_EQ(bus.last_port_1ffd, 0x0C);
    port_out(bus, 0x1FFD, 0x04, true);
    EXPECT_FALSE(bus.fdc.motor);
    EXPECT_EQ(bus.memory.rom_index(), 2);
}

// Nine sectors (R 1 to 9) of 512 bytes on each of 40 tracks, every byte telling its track, sector and offset.
std::vector<uint8_t> nine_sector_dsk() {
    std::vector<uint8_t> image(256, 0);
    const std::string_view magic = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n";
    std::copy(magic.begin(), magic.end(), image.begin());
    image[48] = 40;
    image[49] = 1;
    image[50] = 0x00, image[51] = 0x13;  // 4,864 bytes a track block
    for (uint8_t track = 0; track < 40; ++track) {
        std::vector<uint8_t> block(0x1300, 0);
        const std::string_view info = "Track-Info\r\n";
        std::copy(info.begin(), info.end(), block.begin());
        block[16] = track;
        block[20] = 2;
        block[21] = 9;
        for (uint8_t s = 0; s < 9; ++s) {
            uint8_t* entry = &block[24 + 8 * s];
            entry[0] = track, entry[2] = static_cast<uint8_t>(s + 1), entry[3] = 2;
            for (size_t i = 0; i < 512; ++i) block[256 + s * 512 + i] = static_cast<uint8_t>(track * 31 + s * 7 + i);
        }
        image.insert(image.end(), block.begin(), block.end());
    }
    return image;
}

using Plus3Media = TempFolder;

TEST_F(Plus3Media, SlotsAndDriveStatusByModel) {
    const auto dsk = write("disk.dsk", nine_sector_dsk());
    const auto tap = write("tape.tap", {3, 0, 0xFF, 0x12, 0xED});
    SpectrumPlus2AMachine plus2a(SpectrumPlus2AMachine::Roms{});
    EXPECT_EQ(plus2a.insert_media(1, dsk).error().message(), "Spectrum +2A has no floppy drive");
    EXPECT_TRUE(plus2a.disk_drive_status().empty());
    EXPECT_TRUE(plus2a.insert_media(0, tap));  // the tape deck
    EXPECT_EQ(plus2a.tape_status()->label, "tape.tap");
    EXPECT_EQ(plus2a.insert_media(2, dsk).error().message(), "unsupported media slot for ZX Spectrum +2A");

    SpectrumPlus3Machine plus3(SpectrumPlus2AMachine::Roms{});
    EXPECT_EQ(plus3.name(), "ZX Spectrum +3");
    EXPECT_EQ(plus3.disk_extensions(), (std::vector<std::string>{"dsk", "edsk"}));
    ASSERT_EQ(plus3.disk_drive_status().size(), 1u);
    EXPECT_EQ(plus3.disk_drive_status()[0].sides, 0);
    auto bad = plus3.insert_media(1, write("bad.dsk", {'N', 'O', 'T', 'A', 'D', 'I', 'S', 'K', 0}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unrecognised disk image format (expected MV - CPC or EXTENDED magic)");
    ASSERT_TRUE(plus3.insert_media(1, dsk));
    const DriveStatus status = plus3.disk_drive_status()[0];
    EXPECT_EQ(status.side, 'A');
    EXPECT_EQ(status.sides, 1);
    EXPECT_FALSE(status.motor);
    EXPECT_FALSE(plus3.flip_disk());  // single-sided
    plus3.eject_media(0);             // the tape slot: no effect on the drive
    EXPECT_EQ(plus3.disk_drive_status()[0].sides, 1);
    plus3.eject_media(1);
    EXPECT_EQ(plus3.disk_drive_status()[0].sides, 0);
}

// Motor on, READ DATA of sectors 1 to 9 of track 0, then every data byte to 0x8000 onwards.
const std::initializer_list<uint8_t> kReader = {
    0x01, 0xFD, 0x1F, 0x3E, 0x08, 0xED, 0x79,  // OUT (0x1FFD),0x08: motor on
    0x01, 0xFD, 0x3F,                          // LD BC,0x3FFD
    0x21, 0x30, 0x00,                          // LD HL,command
    0x16, 0x09,                                // LD D,9
    0x7E, 0xED, 0x79, 0x23, 0x15, 0x20, 0xF9,  // send: LD A,(HL); OUT (C),A; INC HL; DEC D; JR NZ,send
    0x21, 0x00, 0x80,                          // LD HL,0x8000
    0xED, 0x78, 0x77, 0x23, 0x18, 0xFA,        // read: IN A,(C); LD (HL),A; INC HL; JR read
};
constexpr std::array<uint8_t, 9> kReadData = {0x46, 0x00, 0, 0, 1, 2, 9, 0x2A, 0xFF};

SpectrumPlus2AMachine::Roms reader_roms() {
    auto roms = roms_with<SpectrumPlus2AMachine>(kReader);
    for (auto& rom : roms) std::copy(kReadData.begin(), kReadData.end(), rom.begin() + 0x30);
    return roms;
}

TEST_F(Plus3Media, SavestateInTheMiddleOfASectorReadContinues) {
    SpectrumPlus3Machine m(reader_roms());
    ASSERT_TRUE(m.insert_media(1, write("disk.dsk", nine_sector_dsk())));
    while (m.bus().fdc.buffer_position < 300) m.step_instruction();
    ASSERT_EQ(m.bus().fdc.phase, FdcPhase::ExecutionRead);
    EXPECT_TRUE(m.disk_drive_status()[0].active);
    EXPECT_TRUE(m.disk_drive_status()[0].motor);
    const std::vector<uint8_t> state = m.save_state(false);

    SpectrumPlus3Machine other(SpectrumPlus2AMachine::Roms{});  // an empty drive and other ROMs
    auto loaded = other.load_state(state);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(other.save_state(false), state);
    EXPECT_EQ(other.disk_drive_status()[0].sides, 1);
    for (int i = 0; i < 5; ++i) m.run_frame(), other.run_frame();
    EXPECT_EQ(other.save_state(false), m.save_state(false));
    // All nine sectors arrived whole, the save and load in the middle of the first one included.
    const std::vector<uint8_t> got = other.read_memory(0x8000, 9 * 512);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<uint8_t>((i / 512) * 7 + i % 512)) << "byte " << i;
    EXPECT_EQ(other.bus().fdc.phase, FdcPhase::Idle);  // the reads ran on through the result bytes
}

TEST_F(Plus3Media, AControllerStateNoPortAccessCouldLeaveIsRefused) {
    SpectrumPlus3Machine m(reader_roms());
    ASSERT_TRUE(m.insert_media(1, write("disk.dsk", nine_sector_dsk())));
    while (m.bus().fdc.buffer_position < 10) m.step_instruction();
    std::vector<uint8_t> state = m.save_state(false);
    // The buffer position is the u64 after the 512-byte buffer; past its end no transfer can stand.
    // The buffer's length, 512, comes last of all the sector lengths of the disk before it.
    const std::vector<uint8_t> needle = {0x00, 0x02, 0, 0, 0, 0, 0, 0};
    auto at = std::find_end(state.begin(), state.end(), needle.begin(), needle.end());
    ASSERT_NE(at, state.end());
    const size_t position = static_cast<size_t>(at - state.begin()) + 8 + 512;
    state[position] = 0x01, state[position + 1] = 0x04;  // 1,025
    const std::vector<uint8_t> before = m.save_state(false);
    auto loaded = m.load_state(state);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("savestate floppy controller"), std::string::npos)
        << loaded.error().message();
    EXPECT_EQ(m.save_state(false), before);
}

}  // namespace
