// The +2A and +3 around their floppy controller: its ports beside the others (and their silence on the +2A,
// which has none), the media slots and drive status, a savestate taken in the middle of a sector read, and the
// real ROMs' start-up text and Loader with and without the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machines/classic_machines.h"
#include "machines/state_codec.h"
#include "machines/tests/key_typing.h"
#include "machines/tests/roms_128k.h"
#include "machines/tests/screen_text.h"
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

std::vector<uint8_t> encoded(const Fdc& fdc) {
    StateWriter w;
    w.write(fdc);
    return w.bytes;
}

// The +2A has no controller: its ports read 0xFF even where other odd ports see the screen, and writes to them
// reach only the other devices they decode.
TEST(Plus2APorts, WithoutTheControllerItsPortsReachNothing) {
    BusPlus2A bus;
    bus.memory.bank(5)[0] = 0x40;  // what the floating bus shows at the first paper fetch
    bus.ula.vc = 64;
    bus.ula.hc = 0;
    ASSERT_EQ(port_in(bus, 0x0FFD, false), 0x41);
    port_out(bus, 0x1FFD, 0x0C, false);  // ROM bit and motor bit
    port_out(bus, 0x3FFC, 0x0A, false);  // READ ID's first byte to nobody, and border 2
    port_out(bus, 0x3FFD, 0x00, false);
    for (uint16_t port : {0x2FFD, 0x3FFD, 0x20F1, 0x3F7D}) EXPECT_EQ(port_in(bus, port, false), 0xFF) << port;
    EXPECT_EQ(bus.memory.port_1ffd, 0x0C);
    EXPECT_EQ(bus.last_port_1ffd, 0x0C);
    EXPECT_EQ(bus.ula_port.border, 2);
    EXPECT_EQ(bus.memory.port_7ffd, 0);
    EXPECT_EQ(encoded(bus.fdc), encoded(Fdc{})) << "the controller record stays as built";
    // The same accesses on the +3 reach its controller.
    port_out(bus, 0x1FFD, 0x0C);
    port_out(bus, 0x3FFC, 0x0A);
    EXPECT_TRUE(bus.fdc.motor);
    EXPECT_EQ(port_in(bus, 0x2FFD), 0x90);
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

// The real ROMs on both models, started and driven through the menu.
class RealRomsPlus2A : public TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        std::string missing;
        roms_ = real_roms<SpectrumPlus2AMachine>(missing);
        if (!roms_) GTEST_SKIP() << "missing ROM " << missing;
    }
    // Either model, with its bus record in view.
    struct Started {
        std::unique_ptr<Machine> machine;
        const BusPlus2A* bus;
        Machine* operator->() const { return machine.get(); }
    };
    // Powers on and runs until the menu and the start-up report are up.
    Started start(bool plus3, bool with_disk) {
        Started m;
        if (plus3) {
            auto p = std::make_unique<SpectrumPlus3Machine>(*roms_);
            m.bus = &p->bus();
            m.machine = std::move(p);
        } else {
            auto p = std::make_unique<SpectrumPlus2AMachine>(*roms_);
            m.bus = &p->bus();
            m.machine = std::move(p);
        }
        if (with_disk) {
            EXPECT_TRUE(m->insert_media(1, write("disk.dsk", nine_sector_dsk())));
        }
        for (int i = 0; i < 150; ++i) m->run_frame();
        return m;
    }
    std::string line(const Started& m, int row) const {
        const Memory128K& memory = m.bus->memory;
        return screen_text((*roms_)[3], memory.bank(memory.screen_bank()), row, true);  // 48K BASIC's characters
    }
    std::optional<SpectrumPlus2AMachine::Roms> roms_;
};

struct StartupCase {
    bool plus3;
    bool with_disk;
    const char* report;
    const char* what;
};

class StartupDrives : public RealRomsPlus2A, public testing::WithParamInterface<StartupCase> {};

// +3DOS lists the drives it found: the RAM disk always, drive A only with a controller, never a drive B.
TEST_P(StartupDrives, NameTheDrivesTheMachineHas) {
    const StartupCase& c = GetParam();
    const auto m = start(c.plus3, c.with_disk);
    EXPECT_EQ(line(m, 8).substr(8, 6), "Loader") << c.what;
    EXPECT_EQ(line(m, 23), c.report) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Models, StartupDrives,
                         testing::Values(StartupCase{false, false, "Drive M: available.             ", "+2A"},
                                         StartupCase{true, false, "Drives A: and M: available.     ", "+3"},
                                         StartupCase{true, true, "Drives A: and M: available.     ",
                                                     "+3 with a disk"}));

// A TAP holding one BASIC program that runs itself from line 10: its header block, then its data block.
std::vector<uint8_t> basic_tap(const std::vector<uint8_t>& line_10) {
    std::vector<uint8_t> program(4 + line_10.size());
    program[1] = 10;  // the line number is big-endian, its length little-endian
    program[2] = static_cast<uint8_t>(line_10.size());
    std::copy(line_10.begin(), line_10.end(), program.begin() + 4);
    const auto size = static_cast<uint8_t>(program.size());
    const std::vector<uint8_t> header = {0, 'h', 'i', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', size, 0, 10, 0, size, 0};
    std::vector<uint8_t> tap;
    for (const auto& [flag, data] : {std::pair{uint8_t{0x00}, header}, std::pair{uint8_t{0xFF}, program}}) {
        uint8_t sum = flag;
        for (uint8_t b : data) sum ^= b;
        const size_t length = data.size() + 2;
        tap.insert(tap.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), flag});
        tap.insert(tap.end(), data.begin(), data.end());
        tap.push_back(sum);
    }
    return tap;
}

const std::vector<uint8_t> kPrintHi = {0xF5, '"', 'H', 'I', '"', 0x0D};                 // PRINT "HI"
const std::vector<uint8_t> kPrintHiStop = {0xF5, '"', 'H', 'I', '"', ':', 0xE2, 0x0D};  // PRINT "HI": STOP

struct LoaderCase {
    bool plus3;
    std::vector<uint8_t> line_10;
    const char* report;
    const char* what;
};

std::ostream& operator<<(std::ostream& os, const LoaderCase& c) { return os << c.what; }

class LoaderFromTape : public RealRomsPlus2A, public testing::WithParamInterface<LoaderCase> {};

// With no disk to boot, the menu's Loader takes the program from the tape, and the program runs to its own end.
TEST_P(LoaderFromTape, RunsTheProgramToItsOwnReport) {
    const LoaderCase& c = GetParam();
    const auto m = start(c.plus3, false);
    ASSERT_TRUE(m->load_tape(write("hi.tap", basic_tap(c.line_10))));
    m->set_tape_real_time(false);
    press_keys(*m.machine, {{6, 0}});  // ENTER on the first item, Loader
    bool reported = false;
    for (int i = 0; i < 500 && !reported; ++i) {
        m->run_frame();
        reported = line(m, 2).starts_with("HI") && line(m, 23).starts_with(c.report);
    }
    EXPECT_TRUE(reported) << c.what << ": " << line(m, 2) << " / " << line(m, 23);
    EXPECT_TRUE(m.bus->tape.blocks.empty()) << c.what;
    if (!c.plus3) {
        EXPECT_EQ(encoded(m.bus->fdc), encoded(Fdc{})) << "the +2A never reaches its controller";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, LoaderFromTape,
    testing::Values(LoaderCase{false, kPrintHi, "0 OK, 10:1", "+2A, a program that ends"},
                    LoaderCase{false, kPrintHiStop, "9 STOP statement, 10:2", "+2A, a program that stops"},
                    LoaderCase{true, kPrintHiStop, "9 STOP statement, 10:2", "+3 with no disk, a program that stops"}));

}  // namespace
