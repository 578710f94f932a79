/*
 * Drives an emulated floppy controller the way a CPU would, one byte at a time through its data
 * port, and checks what comes back and what happens to the disk image. A test usually prepares an
 * Fdc with a disk and the motor on, sends a command, moves any sector data while the main status
 * asks for it, then reads the result bytes. The order matters, because the helpers that move data
 * stop as soon as the status differs from the phase they serve. Most behaviour is laid out as
 * tables of commands and expected bytes; the later tests corrupt fields directly, feed random port
 * traffic, and compare the savestate encoding byte by byte.
 */
#include "spectrum/fdc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "machines/state_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The whole status byte for each phase. The polling helpers compare for equality and not by bit,
// so a single extra bit in the status would make them stop at once and return nothing.
constexpr uint8_t kIdle = 0x80, kCommand = 0x90, kDataOut = 0xF0, kDataIn = 0xB0, kResult = 0xD0;

// Seeds that differ modulo 256 start at different bytes, because 13 is odd, so two sectors with
// different seeds cannot compare equal. Seed 1 gives 13, 20, 27 and so on; the sequence repeats
// after 256 bytes.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 13 + i * 7);
    return b;
}

// Takes the left side by value and appends to that copy, so neither operand changes and chains
// such as a + b + c work.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Size code 2 agrees with the 512 bytes stored, since 128 << 2 is 512. The fill seed is c * 20 + h
// * 10 + r, cut to a byte: cylinder 3 sector 1 gets 61. It wraps at higher cylinders, so cylinder
// 13 sector 1 (261, kept as 5) holds the same bytes as cylinder 0 sector 5.
Track nine_sectors(uint8_t c, uint8_t h = 0) {
    Track t;
    for (uint8_t r = 1; r <= 9; ++r)
        t.sectors.push_back(Sector{c, h, r, 2, 0, 0, pattern(512, static_cast<uint8_t>(c * 20 + h * 10 + r))});
    return t;
}

// A +3 disk: single-sided, 40 cylinders of nine 512-byte sectors numbered 1 to 9.
DiskImage plus3_disk(uint8_t cylinders = 40) {
    DiskImage d;
    for (uint8_t c = 0; c < cylinders; ++c) d.tracks.push_back(nine_sectors(c));
    return d;
}

// Tracks are stored side by side within each cylinder, so the index is cylinder * 2 + head:
// cylinder 2 head 1 is track 5. Tests that name a track of this disk by number rely on that order.
DiskImage two_sided_disk() {
    DiskImage d;
    d.sides = 2;
    for (uint8_t c = 0; c < 4; ++c)
        for (uint8_t h = 0; h < 2; ++h) d.tracks.push_back(nine_sectors(c, h));
    return d;
}

// The data of sectors of one track, in the order given.
Bytes data_of(const DiskImage& d, size_t track, std::initializer_list<uint8_t> records) {
    // The requested records drive the outer loop, so the result follows the caller's order and not
    // the order on the track. A record that is not there adds nothing, and no error is raised.
    Bytes out;
    for (uint8_t r : records)
        for (const Sector& s : d.tracks[track].sectors)
            if (s.r == r) out = out + s.data;
    return out;
}

// Without a disk the motor is still switched on, so a not-ready answer from such a drive comes
// from the missing disk and not from the motor.
Fdc ready_drive(std::optional<DiskImage> disk) {
    Fdc fdc;
    if (disk) fdc.insert(std::move(*disk));
    fdc.set_motor(true);
    return fdc;
}

// Does not look at the status. The controller ignores writes while it is sending data or a result,
// so a caller must have read those out first or the command is lost.
void send(Fdc& fdc, const Bytes& bytes) {
    for (uint8_t b : bytes) fdc.write_data_port(b);
}

// The bytes the controller offers while its status says so, as +3DOS polls for them.
Bytes take(Fdc& fdc, uint8_t status) {
    // Polls before each read, so nothing is consumed from another phase; if the phase is already
    // different the result is empty. The limit of 1 << 20 bytes ends the loop when a controller
    // never leaves the phase.
    Bytes out;
    while (fdc.main_status() == status && out.size() < (1u << 20)) out.push_back(fdc.read_data_port());
    return out;
}
Bytes take_data(Fdc& fdc) { return take(fdc, kDataOut); }
Bytes take_result(Fdc& fdc) { return take(fdc, kResult); }

// Gives bytes while the controller asks for them; returns how many it took.
size_t give(Fdc& fdc, const Bytes& bytes) {
    // The index moves only when a byte is really written, so a surplus stays unsent: 513 bytes
    // offered for a 512-byte sector return 512.
    size_t n = 0;
    while (n < bytes.size() && fdc.main_status() == kDataIn) fdc.write_data_port(bytes[n++]);
    return n;
}

// The unit byte is fixed at 0, with its head bit clear, so h reaches the controller only in the id
// field. That is enough to pick the side, and c likewise picks the cylinder without a seek. READ
// ID and FORMAT TRACK carry neither and depend on the last seek and on the head bit of the unit
// byte.
Bytes read_data(uint8_t c, uint8_t h, uint8_t r, uint8_t eot, uint8_t code = 0x06, uint8_t n = 2) {
    return {code, 0x00, c, h, r, n, eot, 0x2A, 0xFF};
}
// The end of track is set to r itself, so the command covers exactly one sector.
Bytes write_data(uint8_t c, uint8_t h, uint8_t r) { return {0x45, 0x00, c, h, r, 2, r, 0x2A, 0xFF}; }
Bytes seek(uint8_t unit, uint8_t cylinder) { return {0x0F, unit, cylinder}; }
const Bytes kSenseInterrupt{0x08};

// The sense field holds the two bytes SENSE INTERRUPT should return, ST0 and the cylinder. The
// cylinders field is the expected position of both units afterwards, not a starting value.
struct SeekCase {
    const char* what;
    bool motor;
    bool disk;
    Bytes command;
    Bytes sense;
    std::array<uint8_t, 2> cylinders;
};

class SeekThenSense : public testing::TestWithParam<SeekCase> {};

// A seek finishes on its last command byte and leaves only a pending interrupt. The first SENSE
// INTERRUPT collects it and the second finds none, which the controller answers with the single
// byte 0x80, as for an invalid command.
TEST_P(SeekThenSense, ReportsOnceAndMovesTheUnit) {
    const SeekCase& c = GetParam();
    Fdc fdc;
    if (c.disk) fdc.insert(plus3_disk());
    fdc.set_motor(c.motor);
    // Both positions start at 12, a value no seek in the table targets, so a move of the wrong
    // unit or a missing move shows up in the comparison.
    fdc.present_cylinders = {12, 12};
    send(fdc, c.command);
    EXPECT_EQ(fdc.main_status(), kIdle) << "no result phase";
    send(fdc, kSenseInterrupt);
    EXPECT_EQ(take_result(fdc), c.sense);
    EXPECT_EQ(fdc.present_cylinders, c.cylinders);
    send(fdc, kSenseInterrupt);
    EXPECT_EQ(take_result(fdc), Bytes{0x80}) << "nothing pending any more";
    EXPECT_EQ(fdc.main_status(), kIdle);
}

// ST0 is 0x20 (seek end) with the unit in the low two bits, and failures add 0x40 (abnormal end)
// and 0x08 (not ready): unit 3 without a drive gives 0x60 + 0x08 + 3 = 0x6B. Unit byte 4 has only
// the head bit set, so it addresses unit 0 and reports 0x20. Unit 2 keeps its own number in ST0
// while position 0 is the one that moves.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekThenSense,
    testing::Values(SeekCase{"seek unit 0 to 5", true, true, seek(0, 5), {0x20, 5}, {5, 12}},
                    SeekCase{"unit 2 moves unit 0", true, true, seek(2, 9), {0x22, 9}, {9, 12}},
                    SeekCase{"head bit is not the unit", true, true, seek(4, 3), {0x20, 3}, {3, 12}},
                    SeekCase{"motor off: not ready, not moved", false, true, seek(0, 5), {0x68, 12}, {12, 12}},
                    SeekCase{"no disk: not ready, not moved", true, false, seek(0, 5), {0x68, 12}, {12, 12}},
                    SeekCase{"no drive B at unit 1", true, true, seek(1, 7), {0x69, 12}, {12, 12}},
                    SeekCase{"no drive B at unit 3", true, true, seek(3, 9), {0x6B, 12}, {12, 12}},
                    SeekCase{"recalibrate unit 0", true, true, {0x07, 0x00}, {0x20, 0}, {0, 12}},
                    SeekCase{"recalibrate unit 2 moves unit 0", true, true, {0x07, 0x02}, {0x22, 0}, {0, 12}},
                    SeekCase{"recalibrate with the motor off", false, true, {0x07, 0x00}, {0x68, 12}, {12, 12}},
                    SeekCase{"recalibrate drive B", true, true, {0x07, 0x01}, {0x69, 12}, {12, 12}}));

// Here the cylinders are the starting position, put into the controller before the command. The
// unit byte carries the unit in bits 0 and 1 and the head in bit 2.
struct DriveStatusCase {
    const char* what;
    bool motor;
    bool disk;
    uint8_t unit_byte;
    std::array<uint8_t, 2> cylinders;
    uint8_t st3;
};

class SenseDriveStatus : public testing::TestWithParam<DriveStatusCase> {};

// ST3 is built from 0x40 write-protected, 0x20 ready, 0x10 on track 0, 0x08 in each row, and the
// unit number. A ready unit 0 on track 0 gives 0x20 + 0x10 + 0x08 = 0x38, and stopping the motor
// leaves 0x18. The head bit is not echoed: unit byte 7 ends in 3, giving 0x0B. A unit without a
// drive shows no track 0 even when its position is 0.
TEST_P(SenseDriveStatus, GivesSt3) {
    const DriveStatusCase& c = GetParam();
    Fdc fdc;
    if (c.disk) fdc.insert(plus3_disk());
    fdc.set_motor(c.motor);
    fdc.present_cylinders = c.cylinders;
    send(fdc, {0x04, c.unit_byte});
    EXPECT_EQ(take_result(fdc), Bytes{c.st3});
}

// +3DOS takes a unit that is neither ready nor write-protected to be missing, so drive B must read 0x09 or 0x0B.
INSTANTIATE_TEST_SUITE_P(Cases, SenseDriveStatus,
                         testing::Values(DriveStatusCase{"ready on track 0", true, true, 0x00, {0, 0}, 0x38},
                                         DriveStatusCase{"ready on track 3", true, true, 0x00, {3, 0}, 0x28},
                                         DriveStatusCase{"motor off", false, true, 0x00, {0, 3}, 0x18},
                                         DriveStatusCase{
                                             "no disk: not ready and write-protected", true, false, 0x00, {0, 0}, 0x58},
                                         DriveStatusCase{"no disk, head off track 0", false, false, 0x04, {2, 0}, 0x48},
                                         DriveStatusCase{"unit 2 reads unit 0's track", true, true, 0x02, {0, 4}, 0x3A},
                                         DriveStatusCase{"no drive B at unit 1", true, true, 0x01, {0, 0}, 0x09},
                                         DriveStatusCase{"no drive B at unit 3", true, true, 0x07, {0, 0}, 0x0B}));

// Follows one full read, from seek to idle, and then the activity count that outlasts it. Sectors
// 1 to 9 come as one unbroken run of 9 * 512 = 4608 bytes, with no status change between sectors.
TEST(ReadData, NineSectorTrackThroughTheDataPort) {
    const DiskImage disk = plus3_disk();
    Fdc fdc = ready_drive(disk);
    send(fdc, seek(0, 3));
    send(fdc, kSenseInterrupt);
    ASSERT_EQ(take_result(fdc), (Bytes{0x20, 3}));

    send(fdc, read_data(3, 0, 1, 9));
    EXPECT_EQ(fdc.main_status(), kDataOut);
    EXPECT_TRUE(fdc.active());
    const Bytes data = take_data(fdc);
    EXPECT_EQ(data.size(), 4608u);
    EXPECT_EQ(data, data_of(disk, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(fdc.main_status(), kResult);
    // A read that runs through its last sector ends with ST0 0x40 and ST1 0x80, end of cylinder,
    // although all the data arrived. These two bytes are the normal ending for a read here, and
    // the id names the last sector read.
    EXPECT_EQ(take_result(fdc), (Bytes{0x40, 0x80, 0x00, 3, 0, 9, 2}));
    EXPECT_EQ(fdc.main_status(), kIdle);
    EXPECT_EQ(fdc.read_data_port(), 0xFF);
    EXPECT_EQ(*fdc.disk, disk) << "reading changes nothing";

    // The loop ticks one frame fewer than the full count, so the drive must still be active; the
    // next tick ends it. One more tick checks that the count stays at 0 and does not wrap.
    for (int frame = 1; frame < kFdcActivityFrames; ++frame) fdc.tick_frame();
    EXPECT_TRUE(fdc.active());
    fdc.tick_frame();
    EXPECT_FALSE(fdc.active());
    fdc.tick_frame();
    EXPECT_EQ(fdc.activity, 0);
}

struct ReadCase {
    std::string what;
    std::optional<DiskImage> disk;
    uint8_t turned_over;
    Bytes command;
    Bytes data;
    Bytes result;
};

// GoogleTest prints a parameter with this operator when it finds one, so a failure shows the
// case's name and not a dump of the disk image.
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.what; }

// Built in a function because many rows need a disk altered first. Result bytes are ST0, ST1, ST2,
// C, H, R, N. A sector that cannot be found gives 0x40 and 0x05 with the id being looked for; an
// empty drive gives 0x48 and zeros for the rest, without echoing the id.
std::vector<ReadCase> read_cases() {
    const DiskImage plain = plus3_disk();
    std::vector<ReadCase> cases{
        {"no disk", std::nullopt, 0, read_data(0, 0, 1, 9), {}, {0x48, 0, 0, 0, 0, 0, 0}},
        {"sector not on the track", plain, 0, read_data(0, 0, 12, 12), {}, {0x40, 0x05, 0, 0, 0, 12, 2}},
        {"an image with no tracks", DiskImage{}, 0, read_data(0, 0, 1, 9), {}, {0x40, 0x05, 0, 0, 0, 1, 2}},
        {"cylinder past the last track", plain, 0, read_data(40, 0, 1, 9), {}, {0x40, 0x05, 0, 40, 0, 1, 2}},
        {"a single-sided disk has no head 1", plain, 0, read_data(0, 1, 1, 9), {}, {0x40, 0x05, 0, 0, 1, 1, 2}},
        {"MF set", plain, 0, read_data(2, 0, 1, 3, 0x46), data_of(plain, 2, {1, 2, 3}), {0x40, 0x80, 0, 2, 0, 3, 2}},
        {"MT and MF set",
         plain,
         0,
         read_data(2, 0, 1, 3, 0xC6),
         data_of(plain, 2, {1, 2, 3}),
         {0x40, 0x80, 0, 2, 0, 3, 2}},
        {"N and DTL do not shorten a sector",
         plain,
         0,
         read_data(1, 0, 4, 4, 0x06, 0),
         data_of(plain, 1, {4}),
         {0x40, 0x80, 0, 1, 0, 4, 0}},
        {"a start past the end of track reads one sector",
         plain,
         0,
         read_data(1, 0, 8, 2),
         data_of(plain, 1, {8}),
         {0x40, 0x80, 0, 1, 0, 8, 2}},
    };
    {
        // Status recorded with a sector is passed back unchanged in ST1 and ST2. No data is
        // offered, although this sector still holds its 512 bytes.
        DiskImage d = plus3_disk(1);
        d.tracks[0].sectors[0].st2 = 0x40;
        d.tracks[0].sectors[0].st1 = 0x20;
        cases.push_back(
            {"sector recorded with error status", d, 0, read_data(0, 0, 1, 9), {}, {0x40, 0x20, 0x40, 0, 0, 1, 2}});
    }
    {
        DiskImage d = plus3_disk(1);
        d.tracks[0].sectors.erase(d.tracks[0].sectors.begin() + 2);  // sectors 1, 2, 4, ...
        // Sectors 1 and 2 are sent, then R steps to 3 and the search fails. The result names 3,
        // the sector that was missing, and sectors 4 to 9 are not sent.
        cases.push_back({"a multi-sector read stops at a missing sector",
                         d,
                         0,
                         read_data(0, 0, 1, 9),
                         data_of(d, 0, {1, 2}),
                         {0x40, 0x05, 0, 0, 0, 3, 2}});
    }
    {
        DiskImage d = plus3_disk(1);
        // Index 1 is the sector with R 2, so the read delivers sector 1 in full before it meets
        // the status, and the result points at 2.
        d.tracks[0].sectors[1].st1 = 0x20;
        cases.push_back({"a multi-sector read stops at a sector with status",
                         d,
                         0,
                         read_data(0, 0, 1, 9),
                         data_of(d, 0, {1}),
                         {0x40, 0x20, 0, 0, 0, 2, 2}});
    }
    {
        DiskImage d = plus3_disk(1);
        // Indexes 0 and 2 are sectors 1 and 3. An empty sector has no byte for the CPU to collect,
        // so the controller must step over it by itself; waiting in the transfer phase would never
        // end. Reading 1 to 4 therefore yields the data of 2 and 4 only.
        d.tracks[0].sectors[0].data.clear();
        d.tracks[0].sectors[2].data.clear();
        cases.push_back({"zero-length sectors are passed at once",
                         d,
                         0,
                         read_data(0, 0, 1, 4),
                         data_of(d, 0, {2, 4}),
                         {0x40, 0x80, 0, 0, 0, 4, 2}});
        // Uses the same disk, whose sector 1 is still empty. With no later sector to move on to,
        // the command has to reach the result phase directly.
        cases.push_back({"a lone zero-length sector completes at once",
                         d,
                         0,
                         read_data(0, 0, 1, 1),
                         {},
                         {0x40, 0x80, 0, 0, 0, 1, 2}});
    }
    {
        DiskImage d = plus3_disk(1);
        // Cylinder 7, head 5 and size code 3 all disagree with the command, and 100 bytes fit no
        // size code. The sector is still found by R, its stored length decides how much is sent,
        // and the result repeats the command's C, H and N and not the recorded ones.
        d.tracks[0].sectors[4] = Sector{7, 5, 5, 3, 0, 0, pattern(100, 77)};
        cases.push_back({"only R of the id is compared",
                         d,
                         0,
                         read_data(0, 0, 5, 5),
                         pattern(100, 77),
                         {0x40, 0x80, 0, 0, 0, 5, 2}});
    }
    // Turning the disk over swaps the two tracks of a cylinder: at cylinder 2, head 0 then reads
    // track 5 and head 1 reads track 4. The result still reports the head that was asked for.
    const DiskImage sided = two_sided_disk();
    cases.push_back(
        {"two sides: head 1", sided, 0, read_data(2, 1, 1, 2), data_of(sided, 5, {1, 2}), {0x40, 0x80, 0, 2, 1, 2, 2}});
    cases.push_back({"two sides turned over: head 0 reads side B",
                     sided,
                     1,
                     read_data(2, 0, 1, 2),
                     data_of(sided, 5, {1, 2}),
                     {0x40, 0x80, 0, 2, 0, 2, 2}});
    cases.push_back({"two sides turned over: head 1 reads side A",
                     sided,
                     1,
                     read_data(2, 1, 3, 3),
                     data_of(sided, 4, {3}),
                     {0x40, 0x80, 0, 2, 1, 3, 2}});
    return cases;
}

class ReadDataCases : public testing::TestWithParam<ReadCase> {};

// The data must be drained before the result is asked for, as take_result returns nothing while
// sector data is still waiting. Rows that expect no data pass through take_data without reading a
// byte.
TEST_P(ReadDataCases, SendsTheSectorsThenTheResult) {
    const ReadCase& c = GetParam();
    Fdc fdc = ready_drive(c.disk);
    fdc.turned_over = c.turned_over;
    send(fdc, c.command);
    EXPECT_EQ(take_data(fdc), c.data);
    EXPECT_EQ(take_result(fdc), c.result);
    EXPECT_EQ(fdc.main_status(), kIdle);
    EXPECT_TRUE(fdc.validate());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadDataCases, testing::ValuesIn(read_cases()));

// No seek comes first: the command's C of 1 is enough to reach the track, even though the head was
// never moved there.
TEST(WriteData, ReplacesTheSectorAndReadsBack) {
    const DiskImage before = plus3_disk();
    Fdc fdc = ready_drive(before);
    const Bytes written = pattern(512, 0xA5);
    send(fdc, write_data(1, 0, 3));
    EXPECT_EQ(fdc.main_status(), kDataIn);
    EXPECT_TRUE(fdc.writing);
    EXPECT_EQ(fdc.read_data_port(), 0xFF) << "nothing to read while the CPU writes";
    // The extra 0x99 must be left over. After byte 512 the controller leaves the transfer phase,
    // so the surplus is not taken as part of the sector or as a new command.
    EXPECT_EQ(give(fdc, written + Bytes{0x99}), 512u) << "the sector's length, then the result";
    // Unlike a read, a completed write ends with all three status bytes at zero.
    EXPECT_EQ(take_result(fdc), (Bytes{0, 0, 0, 1, 0, 3, 2}));

    // The expectation is a full copy of the earlier disk with one sector replaced, so a stray
    // change on another track or in an id would fail as well.
    DiskImage expected = before;
    expected.tracks[1].sectors[2].data = written;
    EXPECT_EQ(*fdc.disk, expected) << "only that sector changes";
    send(fdc, read_data(1, 0, 3, 3));
    EXPECT_EQ(take_data(fdc), written);
}

// The prepare step alters a drive that is already loaded. Write protection has to be set this way
// because insert makes the disk writable again.
struct RefusedCase {
    std::string what;
    std::function<void(Fdc&)> prepare;
    Bytes command;
    Bytes result;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.what; }

class RefusedTransfer : public testing::TestWithParam<RefusedCase> {};

// A refused write or format answers at once, without a data phase, and leaves the disk as it was.
TEST_P(RefusedTransfer, AnswersAtOnceAndChangesNothing) {
    const RefusedCase& c = GetParam();
    Fdc fdc = ready_drive(plus3_disk());
    c.prepare(fdc);
    // Taken after prepare, so a cleared writable flag or an ejected disk is part of the state that
    // must stay the same. Comparing the optionals also covers the case of no disk.
    const std::optional<DiskImage> before = fdc.disk;
    send(fdc, c.command);
    EXPECT_EQ(fdc.main_status(), kResult);
    EXPECT_EQ(take_result(fdc), c.result);
    EXPECT_EQ(fdc.disk, before);
    EXPECT_FALSE(fdc.active());
}

// ST1 tells the refusals apart: 0x05 for a sector not found, 0x02 for write protection. A format
// of the absent second side answers 0x48, the same as an empty drive, whereas a write-protected
// format returns zeros for C, H and R and its filler byte, 0xE5, in the place of N.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTransfer,
    testing::Values(
        RefusedCase{"write to a missing sector", [](Fdc&) {}, write_data(1, 0, 12), {0x40, 0x05, 0, 1, 0, 12, 2}},
        RefusedCase{"write past the last track", [](Fdc&) {}, write_data(40, 0, 1), {0x40, 0x05, 0, 40, 0, 1, 2}},
        RefusedCase{"write to a write-protected disk",
                    [](Fdc& f) { f.disk->writable = false; },
                    write_data(0, 0, 1),
                    {0x40, 0x02, 0, 0, 0, 1, 2}},
        RefusedCase{"write with no disk", [](Fdc& f) { f.eject(); }, write_data(0, 0, 1), {0x48, 0, 0, 0, 0, 0, 0}},
        RefusedCase{
            "format with no disk", [](Fdc& f) { f.eject(); }, {0x4D, 0x00, 2, 9, 0x2A, 0xE5}, {0x48, 0, 0, 0, 0, 0, 0}},
        RefusedCase{"format a write-protected disk",
                    [](Fdc& f) { f.disk->writable = false; },
                    {0x4D, 0x00, 2, 9, 0x2A, 0xE5},
                    {0x40, 0x02, 0, 0, 0, 0, 0xE5}},
        RefusedCase{"format side 1 of a single-sided disk",
                    [](Fdc&) {},
                    {0x4D, 0x04, 2, 9, 0x2A, 0xE5},
                    {0x48, 0, 0, 0, 0, 0, 0}}));

// With no bytes to ask for, the write goes from the last command byte straight to a successful
// result and leaves the disk equal to the original.
TEST(WriteData, ZeroLengthSectorCompletesAtOnce) {
    DiskImage d = plus3_disk(1);
    d.tracks[0].sectors[0].data.clear();
    Fdc fdc = ready_drive(d);
    send(fdc, write_data(0, 0, 1));
    EXPECT_EQ(fdc.main_status(), kResult);
    EXPECT_EQ(take_result(fdc), (Bytes{0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(*fdc.disk, d);
}

// Builds what FORMAT TRACK asks for: four bytes for each sector, in the order C, H, R, N. Only R
// advances, and it wraps past 255. Nine sectors make 36 bytes.
Bytes ids(uint8_t c, uint8_t h, uint8_t first_r, uint8_t count, uint8_t n) {
    Bytes b;
    for (uint8_t i = 0; i < count; ++i) b = b + Bytes{c, h, static_cast<uint8_t>(first_r + i), n};
    return b;
}

TEST(FormatTrack, RebuildsTheTrackSoABlankDiskCanBeWrittenAndRead) {
    // An image with no tracks at all, one side, writable.
    Fdc fdc = ready_drive(DiskImage{{}, 1, true});
    // The command that follows names no cylinder, so this seek decides which track is formatted.
    // Its interrupt is never collected, and that does not hold up the later commands.
    send(fdc, seek(0, 2));
    send(fdc, {0x4D, 0x00, 0x02, 9, 0x2A, 0xE5});
    EXPECT_EQ(fdc.main_status(), kDataIn);
    EXPECT_TRUE(fdc.active());
    EXPECT_EQ(give(fdc, ids(2, 0, 1, 9, 2)), 36u);
    // After a format the C, H and R places are zero and the N place carries the command's filler
    // byte.
    EXPECT_EQ(take_result(fdc), (Bytes{0, 0, 0, 0, 0, 0, 0xE5}));

    ASSERT_EQ(fdc.disk->tracks.size(), 3u) << "the image grows to the formatted cylinder";
    EXPECT_TRUE(fdc.disk->tracks[0].sectors.empty());
    EXPECT_TRUE(fdc.disk->tracks[1].sectors.empty());
    Track expected;
    for (uint8_t r = 1; r <= 9; ++r) expected.sectors.push_back(Sector{2, 0, r, 2, 0, 0, Bytes(512, 0xE5)});
    EXPECT_EQ(fdc.disk->tracks[2], expected);

    send(fdc, {0x0A, 0x00});
    EXPECT_EQ(take_result(fdc), (Bytes{0, 0, 0, 2, 0, 1, 2})) << "READ ID sees the new ids";

    const Bytes written = pattern(512, 5);
    send(fdc, write_data(2, 0, 5));
    EXPECT_EQ(give(fdc, written), 512u);
    EXPECT_EQ(take_result(fdc), (Bytes{0, 0, 0, 2, 0, 5, 2}));
    // Reads one sector on each side of the written one, so the result also shows that the
    // neighbours kept the format filler.
    send(fdc, read_data(2, 0, 4, 6));
    EXPECT_EQ(take_data(fdc), Bytes(512, 0xE5) + written + Bytes(512, 0xE5));
    EXPECT_EQ(take_result(fdc), (Bytes{0x40, 0x80, 0, 2, 0, 6, 2}));
    EXPECT_TRUE(fdc.validate());
}

// The id bytes are what the CPU supplies during the transfer. The track field is an index into the
// image's track list, the one track expected to change.
struct FormatCase {
    const char* what;
    DiskImage disk;
    uint8_t turned_over;
    Bytes command;
    Bytes id_bytes;
    size_t track;
    Track track_after;
};

TEST(FormatTrack, SizeCodeSideAndCount) {
    // Builds the expected track from the same id bytes the controller is given. Length is a
    // separate argument because it comes from the size code in the command: ids with N 7 on a
    // track formatted with code 1 still get 128 << 1 = 256 bytes.
    const auto filled = [](Bytes id, size_t length, uint8_t filler) {
        Track t;
        // Consumes whole groups of four only, so an empty id list gives a track without sectors.
        for (size_t i = 0; i + 4 <= id.size(); i += 4)
            t.sectors.push_back(Sector{id[i], id[i + 1], id[i + 2], id[i + 3], 0, 0, Bytes(length, filler)});
        return t;
    };
    // After the unit byte a format command holds the size code, sector count, gap and filler. Code
    // 7 is already 128 << 7 = 16384 bytes, and code 9 is held to the same length. The side comes
    // from head bit 0x04 combined with the turned-over flag, so both two-sided rows land on track
    // 1, while the H in the ids is stored as given.
    const std::vector<FormatCase> cases{
        {"size code 1, ids kept as given",
         plus3_disk(2),
         0,
         {0x0D, 0x00, 1, 3, 0x2A, 0x00},
         ids(9, 9, 0xC1, 3, 7),
         0,
         filled(ids(9, 9, 0xC1, 3, 7), 256, 0x00)},
        {"size codes above 7 give 16 KiB",
         plus3_disk(2),
         0,
         {0x0D, 0x00, 9, 2, 0x2A, 0x11},
         ids(0, 0, 1, 2, 9),
         0,
         filled(ids(0, 0, 1, 2, 9), 16384, 0x11)},
        {"no sectors empties the track at once", plus3_disk(2), 0, {0x0D, 0x00, 2, 0, 0x2A, 0xE5}, {}, 0, Track{}},
        {"head 1 of a two-sided disk",
         two_sided_disk(),
         0,
         {0x0D, 0x04, 2, 1, 0x2A, 0x22},
         ids(0, 1, 1, 1, 2),
         1,
         filled(ids(0, 1, 1, 1, 2), 512, 0x22)},
        {"head 0 of a turned-over disk is side B",
         two_sided_disk(),
         1,
         {0x0D, 0x00, 2, 1, 0x2A, 0x33},
         ids(0, 0, 1, 1, 2),
         1,
         filled(ids(0, 0, 1, 1, 2), 512, 0x33)},
    };
    for (const FormatCase& c : cases) {
        Fdc fdc = ready_drive(c.disk);
        fdc.turned_over = c.turned_over;
        send(fdc, c.command);
        EXPECT_EQ(give(fdc, c.id_bytes), c.id_bytes.size()) << c.what;
        ASSERT_EQ(take_result(fdc), (Bytes{0, 0, 0, 0, 0, 0, c.command[5]})) << c.what;
        DiskImage expected = c.disk;
        expected.tracks[c.track] = c.track_after;
        EXPECT_EQ(*fdc.disk, expected) << c.what;
    }
}

// Formats the largest possible track on each cylinder, 255 * 16384 = 4177920 bytes, until the
// image may not grow any further. The number accepted should be the cap divided by that size,
// rounded down, and the rest refused.
TEST(FormatTrack, RefusesToGrowTheImagePastTheDataCap) {
    // 40 tracks of 255 sectors of 16 KiB would be far more than the cap.
    Fdc fdc = ready_drive(DiskImage{{}, 1, true});
    int refused = 0;
    for (uint8_t c = 0; c < 40; ++c) {
        send(fdc, seek(0, c));
        send(fdc, {0x0D, 0x00, 7, 255, 0x2A, 0xE5});
        // The count is deliberately left unchecked, since a refused format may not ask for any
        // ids; give then sends nothing and the result can still be read.
        give(fdc, ids(c, 0, 0, 255, 7));
        const Bytes result = take_result(fdc);
        ASSERT_EQ(result.size(), 7u);
        refused += result[0] == 0x40;
        ASSERT_TRUE(fdc.disk->validate()) << "cylinder " << int{c};
    }
    EXPECT_EQ(refused, 40 - static_cast<int>(kMaxDiskData / (255 * 16384)));
}

TEST(MainStatus, FollowsThePhase) {
    // Steps run in order on a single controller, and each one starts from the phase, motor state
    // and pending interrupt left by those before it. Adding, removing or moving a step can change
    // what later ones see.
    struct Step {
        const char* what;
        std::function<void(Fdc&)> act;
        uint8_t status;
    };
    const Bytes sector = pattern(512, 1);
    const std::vector<Step> steps{
        {"idle", [](Fdc&) {}, kIdle},
        {"first byte of READ DATA", [](Fdc& f) { f.write_data_port(0x06); }, kCommand},
        {"half of the 9-byte command",
         [](Fdc& f) {
             send(f, {0x00, 0x00, 0x00, 0x01});
         },
         kCommand},
        {"command complete: data to read",
         [](Fdc& f) {
             send(f, {0x02, 0x01, 0x2A, 0xFF});
         },
         kDataOut},
        {"writes are ignored while reading", [](Fdc& f) { f.write_data_port(0x08); }, kDataOut},
        {"all but the last byte read",
         [](Fdc& f) {
             // Reads 511 of the 512 bytes, so the next step can show that the phase changes on the
             // last byte and not one read later.
             for (int i = 0; i < 511; ++i) f.read_data_port();
         },
         kDataOut},
        {"last byte read: result waiting", [](Fdc& f) { f.read_data_port(); }, kResult},
        {"writes are ignored in the result phase", [](Fdc& f) { f.write_data_port(0x08); }, kResult},
        {"result read",
         [](Fdc& f) {
             EXPECT_EQ(take_result(f), (Bytes{0x40, 0x80, 0, 0, 0, 1, 2}));
         },
         kIdle},
        {"WRITE DATA: data to give", [](Fdc& f) { send(f, write_data(0, 0, 1)); }, kDataIn},
        {"sector given: result waiting", [&](Fdc& f) { give(f, sector); }, kResult},
        {"motor off abandons the result", [](Fdc& f) { f.set_motor(false); }, kIdle},
        {"nothing left to read", [](Fdc& f) { EXPECT_EQ(f.read_data_port(), 0xFF); }, kIdle},
        {"SEEK needs no result",
         [](Fdc& f) {
             // An earlier step stopped the motor, so it has to run again before the seek and the
             // steps that follow.
             f.set_motor(true);
             send(f, seek(0, 1));
         },
         kIdle},
        {"reads while idle give 0xFF", [](Fdc& f) { EXPECT_EQ(f.read_data_port(), 0xFF); }, kIdle},
        {"reads mid-command give 0xFF",
         [](Fdc& f) {
             send(f, {0x06, 0x00});
             EXPECT_EQ(f.read_data_port(), 0xFF);
         },
         kCommand},
        {"motor off abandons a command", [](Fdc& f) { f.set_motor(false); }, kIdle},
        {"a byte with the motor off starts a command", [](Fdc& f) { f.write_data_port(0x08); }, kResult},
        {"motor on keeps the phase", [](Fdc& f) { f.set_motor(true); }, kResult},
        {"motor off abandons a transfer",
         [](Fdc& f) {
             // Clears the result left by the byte 0x08 two steps earlier. In the result phase the
             // read command's bytes would be ignored and no transfer would start.
             take_result(f);
             send(f, read_data(1, 0, 1, 9));
             f.set_motor(false);
         },
         kIdle},
    };
    Fdc fdc = ready_drive(plus3_disk());
    for (const Step& s : steps) {
        s.act(fdc);
        EXPECT_EQ(fdc.main_status(), s.status) << s.what;
        EXPECT_TRUE(fdc.validate()) << s.what;
    }
    // The sector written midway is still in place, so abandoning later commands and transfers did
    // not undo it.
    EXPECT_EQ(fdc.disk->tracks[0].sectors[0].data, sector);
}

// Only the low five bits select a command; the top three are options. Each unlisted code is
// therefore tried with those bits clear and set, on a new controller, and must answer after one
// byte without waiting for parameters.
TEST(Commands, InvalidCodesAnswer0x80AndSpecifyAnswersNothing) {
    const std::vector<uint8_t> valid{3, 4, 5, 6, 7, 8, 10, 13, 15};
    for (int high : {0x00, 0xE0}) {
        for (uint8_t code = 0; code < 32; ++code) {
            if (std::find(valid.begin(), valid.end(), code) != valid.end()) continue;
            Fdc fdc = ready_drive(plus3_disk(1));
            fdc.write_data_port(static_cast<uint8_t>(high | code));
            EXPECT_EQ(take_result(fdc), Bytes{0x80}) << "code " << int{code};
            EXPECT_EQ(fdc.main_status(), kIdle);
        }
    }
    Fdc fdc = ready_drive(plus3_disk(1));
    // SPECIFY takes three bytes. After two it is still collecting, and the last 0x03 counts as a
    // parameter, not as the start of another SPECIFY, so the controller returns to idle.
    send(fdc, {0x03, 0xAF});
    EXPECT_EQ(fdc.main_status(), kCommand);
    send(fdc, {0x03});
    EXPECT_EQ(fdc.main_status(), kIdle);
}

// The commands field may hold more than one command. SEEK and RECALIBRATE have no result of their
// own, so their rows append a SENSE INTERRUPT to get something to compare.
struct EmptyDriveCase {
    const char* what;
    Bytes commands;
    Bytes result;
};

class EmptyDrive : public testing::TestWithParam<EmptyDriveCase> {};

// The +3 with its drive empty: every command finds the drive not ready.
TEST_P(EmptyDrive, EveryCommandMeetsNoDisk) {
    Fdc fdc = ready_drive(std::nullopt);
    send(fdc, GetParam().commands);
    // An empty answer here shows that the command skipped the transfer phase and went directly to
    // its result.
    EXPECT_EQ(take_data(fdc), Bytes{});
    EXPECT_EQ(take_result(fdc), GetParam().result);
    EXPECT_EQ(fdc.main_status(), kIdle);
    EXPECT_FALSE(fdc.active());
}

// Transfers report 0x48 with the other bytes zero. The seek rows add seek end, 0x20, and the
// cylinder stays 0 because nothing moved; RECALIBRATE on unit 2 gives 0x68 + 2 = 0x6A.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyDrive,
    testing::Values(EmptyDriveCase{"READ DATA", read_data(0, 0, 1, 9), {0x48, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"WRITE DATA", write_data(0, 0, 1), {0x48, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"FORMAT TRACK", {0x0D, 0x00, 2, 9, 0x2A, 0xE5}, {0x48, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"READ ID", {0x0A, 0x00}, {0x48, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"SENSE DRIVE STATUS", {0x04, 0x00}, {0x58}},
                    EmptyDriveCase{"SEEK", seek(0, 4) + kSenseInterrupt, {0x68, 0}},
                    EmptyDriveCase{"RECALIBRATE", Bytes{0x07, 0x02} + kSenseInterrupt, {0x6A, 0}}));

class NoDriveB : public testing::TestWithParam<EmptyDriveCase> {};

// Units 1 and 3 select a second drive the +3 does not have; a disk in drive A does not answer for it.
TEST_P(NoDriveB, AnswersNotReadyWhateverDriveAHolds) {
    Fdc fdc = ready_drive(plus3_disk());
    const DiskImage before = *fdc.disk;
    send(fdc, GetParam().commands);
    EXPECT_EQ(take_data(fdc), Bytes{});
    EXPECT_EQ(take_result(fdc), GetParam().result);
    EXPECT_EQ(fdc.main_status(), kIdle);
    EXPECT_FALSE(fdc.active());
    EXPECT_EQ(*fdc.disk, before);
}

// Commands are spelled out because read_data and write_data always address unit 0. The answers are
// 0x48 plus the unit number: 0x49 for unit 1 and 0x4B for unit 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoDriveB,
    testing::Values(EmptyDriveCase{"READ DATA", {0x46, 0x01, 0, 0, 1, 2, 9, 0x2A, 0xFF}, {0x49, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"WRITE DATA", {0x45, 0x03, 0, 0, 1, 2, 1, 0x2A, 0xFF}, {0x4B, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"FORMAT TRACK", {0x4D, 0x01, 2, 9, 0x2A, 0xE5}, {0x49, 0, 0, 0, 0, 0, 0}},
                    EmptyDriveCase{"READ ID", {0x4A, 0x01}, {0x49, 0, 0, 0, 0, 0, 0}}));

TEST(ReadId, GivesTheFirstIdUnderTheHead) {
    DiskImage sided = two_sided_disk();
    // Track 3 is cylinder 1 head 1, which becomes the unformatted track in the table below.
    sided.tracks[3].sectors.clear();
    struct Case {
        const char* what;
        uint8_t cylinder;
        uint8_t unit_byte;
        uint8_t turned_over;
        Bytes result;
    };
    // READ ID returns the id recorded on the track. With the disk turned over, head 0 therefore
    // reports H 1, where READ DATA would repeat the head from its command. A track without sectors
    // and a cylinder past the end both give ST1 0x01 and a zero id.
    const std::vector<Case> cases{
        {"cylinder 2, head 0", 2, 0x00, 0, {0, 0, 0, 2, 0, 1, 2}},
        {"cylinder 2, head 1", 2, 0x04, 0, {0, 0, 0, 2, 1, 1, 2}},
        {"turned over, head 0 reads side B", 2, 0x00, 1, {0, 0, 0, 2, 1, 1, 2}},
        {"unformatted track", 1, 0x04, 0, {0x40, 0x01, 0, 0, 0, 0, 0}},
        {"past the last track", 9, 0x00, 0, {0x40, 0x01, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Fdc fdc = ready_drive(sided);
        fdc.turned_over = c.turned_over;
        send(fdc, seek(0, c.cylinder));
        send(fdc, {0x0A, c.unit_byte});
        EXPECT_EQ(take_result(fdc), c.result) << c.what;
    }
}

TEST(DiskOperations, InsertEjectAndFlip) {
    Fdc fdc;
    EXPECT_EQ(fdc.drive_side(), 'A');
    EXPECT_EQ(fdc.disk_sides(), 0);
    EXPECT_FALSE(fdc.flip()) << "no disk";

    DiskImage protected_disk = plus3_disk(1);
    // Cleared on purpose so that the check after insert can show the flag being set again.
    protected_disk.writable = false;
    fdc.insert(protected_disk);
    EXPECT_TRUE(fdc.disk->writable) << "every insert makes the disk writable";
    EXPECT_EQ(fdc.disk_sides(), 1);
    EXPECT_FALSE(fdc.flip()) << "single-sided";
    EXPECT_EQ(fdc.drive_side(), 'A');

    fdc.insert(two_sided_disk());
    EXPECT_EQ(fdc.disk_sides(), 2);
    EXPECT_TRUE(fdc.flip());
    EXPECT_EQ(fdc.drive_side(), 'B');
    EXPECT_TRUE(fdc.flip());
    EXPECT_EQ(fdc.drive_side(), 'A');
    // Leaves side B up, so the insert that follows has a flag to clear; the flip before eject
    // serves the same purpose.
    EXPECT_TRUE(fdc.flip());
    fdc.insert(two_sided_disk());
    EXPECT_EQ(fdc.drive_side(), 'A') << "insert clears the turned-over flag";
    EXPECT_TRUE(fdc.flip());
    fdc.eject();
    EXPECT_EQ(fdc.turned_over, 0);
    EXPECT_FALSE(fdc.disk);
    EXPECT_EQ(fdc.drive_side(), 'A');
}

// Swaps the disk 100 bytes into a two-sector read. The remaining 412 bytes of sector 1 are
// delivered first, and sector 2 is then looked up on the disk now in the drive.
TEST(DiskOperations, ACommandInProgressContinuesAgainstTheNewDisk) {
    const DiskImage old_disk = plus3_disk(1);
    Fdc fdc = ready_drive(old_disk);
    send(fdc, read_data(0, 0, 1, 2));
    Bytes data;
    for (int i = 0; i < 100; ++i) data.push_back(fdc.read_data_port());
    DiskImage new_disk = plus3_disk(1);
    // Only sector 2 differs between the two disks, so it is the part that tells which of them the
    // second sector came from.
    new_disk.tracks[0].sectors[1].data = pattern(512, 200);
    fdc.insert(new_disk);
    data = data + take_data(fdc);
    EXPECT_EQ(data, data_of(old_disk, 0, {1}) + data_of(new_disk, 0, {2})) << "the sector under way, then the new disk";
    EXPECT_EQ(take_result(fdc), (Bytes{0x40, 0x80, 0, 0, 0, 2, 2}));
}

struct ValidateCase {
    const char* what;
    std::function<void(Fdc&)> corrupt;
    std::string error;  // empty when valid
};

// Each row spoils a controller caught in the middle of a read, 100 bytes into sector 1. The
// numbers in the messages come from that state: 9 of 9 command bytes, a 512-byte buffer and
// command 0x06. The first row changes nothing and shows that the starting state itself passes.
TEST(Validate, RefusesFieldsNoPortAccessCouldLeave) {
    const std::vector<ValidateCase> cases{
        {"a read in progress", [](Fdc&) {}, ""},
        {"phase index 5", [](Fdc& f) { f.phase = static_cast<FdcPhase>(5); }, "floppy controller phase 5 is not 0-4"},
        {"command length 10", [](Fdc& f) { f.command_length = 10; },
         "floppy controller command position 9 of 10 is outside its 9 bytes"},
        {"command position past its length", [](Fdc& f) { f.command_position = 10; },
         "floppy controller command position 10 of 9 is outside its 9 bytes"},
        {"collecting a complete command", [](Fdc& f) { f.phase = FdcPhase::Command; },
         "floppy controller is collecting 9 of 9 bytes of command 0x06"},
        {"collecting with the wrong length",
         [](Fdc& f) { f.phase = FdcPhase::Command, f.command_position = 2, f.command_length = 3; },
         "floppy controller is collecting 2 of 3 bytes of command 0x06"},
        {"result length 8", [](Fdc& f) { f.result_length = 8; },
         "floppy controller result position 0 of 8 is outside its 7 bytes"},
        {"result phase with every byte read",
         [](Fdc& f) { f.phase = FdcPhase::Result, f.result_length = 7, f.result_position = 7; },
         "floppy controller result position 7 of 7 is outside its 7 bytes"},
        {"buffer position past the buffer", [](Fdc& f) { f.buffer_position = 513; },
         "floppy controller buffer position 513 is past its 512 bytes"},
        {"a transfer with nothing left", [](Fdc& f) { f.buffer_position = 512; },
         "floppy controller buffer position 512 is past its 512 bytes"},
        {"taking data for READ DATA", [](Fdc& f) { f.phase = FdcPhase::ExecutionWrite; },
         "floppy controller is transferring data for command 0x06"},
        {"sending data for a READ ID", [](Fdc& f) { f.command_bytes[0] = 0x0A; },
         "floppy controller is transferring data for command 0x0A"},
        {"activity 51", [](Fdc& f) { f.activity = 51; }, "floppy controller activity count 51 is above 50"},
        {"turned over 2", [](Fdc& f) { f.turned_over = 2; }, "floppy controller turned-over flag 2 is not 0 or 1"},
        {"a single-sided disk turned over", [](Fdc& f) { f.turned_over = 1; },
         "floppy controller has a single-sided or no disk turned over"},
        {"a disk of 0 sides", [](Fdc& f) { f.disk->sides = 0; }, "floppy controller disk: disk image has 0 sides"},
    };
    for (const ValidateCase& c : cases) {
        // A new controller for each row keeps one corruption from hiding or causing another.
        Fdc fdc = ready_drive(plus3_disk());
        send(fdc, read_data(0, 0, 1, 9));
        for (int i = 0; i < 100; ++i) fdc.read_data_port();
        c.corrupt(fdc);
        const auto valid = fdc.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(valid) << c.what << ": " << valid.error().message();
        } else {
            ASSERT_FALSE(valid) << c.what;
            EXPECT_EQ(valid.error().message(), c.error) << c.what;
        }
    }
    EXPECT_TRUE(Fdc{}.validate()) << "a new controller";
}

// Random port traffic never leaves the controller in a state its own checks would refuse.
TEST(FdcFuzz, RandomPortTrafficKeepsTheRecordValid) {
    // The nine implemented commands, then three codes the controller rejects, so the invalid
    // answer is exercised as well.
    static constexpr uint8_t kCodes[] = {3, 4, 5, 6, 7, 8, 10, 13, 15, 0, 9, 31};
    // Indexed by the numeric value of the phase, so the entries must stay in the order of the
    // FdcPhase enumerators.
    static constexpr uint8_t kMainStatus[] = {kIdle, kCommand, kDataOut, kDataIn, kResult};
    // Mixes in the awkward tracks: an empty sector, a sector with recorded status and a track
    // without sectors.
    DiskImage odd = two_sided_disk();
    odd.tracks[1].sectors[0].data.clear();
    odd.tracks[2].sectors[3].st2 = 0x40;
    odd.tracks[3].sectors.clear();
    // The seed is fixed, so a failing step number can be reached again by running the test once
    // more.
    std::mt19937 rng(7654321);
    Fdc fdc = ready_drive(odd);
    size_t transfers = 0;
    for (int step = 0; step < 300'000; ++step) {
        // Out of 100 draws, 45 write a byte, 40 read one, 5 set the motor, 5 tick a frame, 2 flip
        // the disk and 1 swaps it in or out; the last 2 do nothing.
        const uint32_t pick = rng() % 100;
        if (pick < 45) {
            uint8_t b = static_cast<uint8_t>(rng());
            // Mostly real commands, with small parameters, so that transfers happen.
            if (fdc.phase == FdcPhase::Idle && rng() % 4 != 0) b = kCodes[rng() % std::size(kCodes)] | (rng() % 8) << 5;
            // Half of the parameter bytes are kept below 10, so cylinders, sectors and counts
            // often match something on the small disks.
            if (fdc.phase == FdcPhase::Command && rng() % 2) b = static_cast<uint8_t>(rng() % 10);
            fdc.write_data_port(b);
        } else if (pick < 85) {
            fdc.read_data_port();
        } else if (pick < 90) {
            fdc.set_motor(rng() % 4 != 0);
        } else if (pick < 95) {
            fdc.tick_frame();
        } else if (pick < 97) {
            fdc.flip();
        } else if (pick < 98) {
            if (fdc.disk) {
                fdc.eject();
            } else {
                fdc.insert(rng() % 2 ? odd : plus3_disk(3));
            }
        }
        // Counts steps spent in a transfer phase, not separate transfers; a single sector can add
        // many.
        transfers += fdc.phase == FdcPhase::ExecutionRead || fdc.phase == FdcPhase::ExecutionWrite;
        ASSERT_EQ(fdc.main_status(), kMainStatus[static_cast<size_t>(fdc.phase)]);
        const auto valid = fdc.validate();
        ASSERT_TRUE(valid) << "step " << step << ": " << valid.error().message();
    }
    // Guards against a run that passes only because it hardly ever reached sector data.
    EXPECT_GT(transfers, 1000u);
}

// The savestate form: fields in declared order, fixed widths, the disk as an optional record.
TEST(FdcRecord, EncodesInPayloadOrder) {
    Fdc f;
    f.phase = FdcPhase::Result;
    f.command_bytes = {0x46, 0, 1, 0, 3, 2, 9, 0x2A, 0xFF};
    f.command_length = 9;
    f.command_position = 9;
    f.result_bytes = {0x40, 0x80, 0, 1, 0, 9, 2};
    f.result_length = 7;
    f.result_position = 2;
    f.present_cylinders = {1, 0};
    f.motor = true;
    f.disk = DiskImage{{Track{{Sector{1, 0, 3, 2, 0, 0x40, {0xAB, 0xCD}}}}}, 1, true};
    f.buffer = {0x11, 0x22, 0x33};
    // A position equal to the buffer size is accepted here because the phase is Result. During a
    // transfer the same state is refused.
    f.buffer_position = 3;
    f.writing = false;
    f.operation_c = 1;
    f.operation_h = 0;
    f.operation_r = 9;
    f.end_of_track = 9;
    f.gap_length = 0x2A;
    f.data_length = 0xFF;
    f.pending_interrupt = 0x20;
    f.reported_cylinder = 1;
    f.activity = 37;
    f.turned_over = 0;
    ASSERT_TRUE(f.validate());

    // The phase takes four bytes, low byte first, so Result is 4, 0, 0, 0. Each fixed array is
    // followed by its length and then its position: 9, 9 for the command and 7, 2 for the result.
    // The two cylinders and the motor flag close this part.
    const Bytes head = Bytes{4, 0, 0, 0} + Bytes{0x46, 0, 1, 0, 3, 2, 9, 0x2A, 0xFF} + Bytes{9, 9} +
                       Bytes{0x40, 0x80, 0, 1, 0, 9, 2} + Bytes{7, 2} + Bytes{1, 0} + Bytes{1};
    // Counts are written as eight bytes, low byte first. The same form holds the number of tracks,
    // the number of sectors and the data lengths.
    const Bytes count1{1, 0, 0, 0, 0, 0, 0, 0};
    // A leading 1 marks the disk as present. One track with one sector follows: its id and status
    // bytes, the data length 2 and the data. The number of sides and the writable flag come last.
    const Bytes disk = Bytes{1} + count1 + count1 + Bytes{1, 0, 3, 2, 0, 0x40} +
                       Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD} + Bytes{1, 1};
    // The buffer is preceded by its length, and its position also takes eight bytes. Then come the
    // writing flag and the six parameters of the current operation.
    const Bytes transfer = Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33} + Bytes{3, 0, 0, 0, 0, 0, 0, 0} + Bytes{0} +
                           Bytes{1, 0, 9, 9, 0x2A, 0xFF};
    const Bytes tail{1, 37, 0};
    StateWriter w;
    w.write(f);
    EXPECT_EQ(w.bytes, (head + disk + transfer + Bytes{1, 0x20} + tail));

    // Only the two optional fields are cleared, so the other pieces can be reused unchanged to
    // check that they keep their bytes and order.
    f.disk.reset();
    f.pending_interrupt.reset();
    StateWriter empty;
    empty.write(f);
    EXPECT_EQ(empty.bytes, head + Bytes{0} + transfer + Bytes{0} + tail)
        << "absent disk and interrupt: one zero byte each";
}

}  // namespace
