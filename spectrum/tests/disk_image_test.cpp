/*
 * Builds DSK and EDSK files in memory and checks how they become a DiskImage, or which error they
 * give. Small builders nest: sectors go into a track block, blocks into a file, and the same
 * Sector objects form the expected image, so input and expectation cannot drift apart. A table of
 * cases drives the main test; separate tests cover single tracks, size limits, validation, reading
 * from disk and field order. Last, randomly damaged files are parsed, and the images that result
 * are put through the floppy controller.
 */
#include "spectrum/disk_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "spectrum/fdc.h"
#include "spectrum/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256. Different seeds differ in every byte, and data shifted by
// anything but a multiple of 256 no longer matches, so a sector read from the wrong offset is
// noticed.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Takes the data before the status bytes so that most callers can leave those out; Sector itself
// stores them the other way round.
Sector sector(uint8_t c, uint8_t h, uint8_t r, uint8_t n, Bytes data, uint8_t st1 = 0, uint8_t st2 = 0) {
    return Sector{c, h, r, n, st1, st2, std::move(data)};
}

// A track information block and its sectors' data; the entries carry EDSK data lengths, which DSK ignores.
Bytes track_block(const std::vector<Sector>& sectors, uint8_t count_override = 0) {
    // The block holds at most 29 sector entries, as 24 + 8 * 29 = 256; the sector data follows
    // from byte 256 on.
    Bytes b(256, 0);
    std::memcpy(b.data(), "Track-Info\r\n", 12);
    // A non-zero override claims a sector count that the block does not have; 0 means the true
    // count.
    b[21] = count_override ? count_override : static_cast<uint8_t>(sectors.size());
    for (size_t i = 0; i < sectors.size(); ++i) {
        const Sector& s = sectors[i];
        uint8_t* e = &b[24 + 8 * i];
        e[0] = s.c, e[1] = s.h, e[2] = s.r, e[3] = s.n, e[4] = s.st1, e[5] = s.st2;
        // The data length is stored low byte first: 300 becomes 0x2C, 0x01.
        e[6] = static_cast<uint8_t>(s.data.size()), e[7] = static_cast<uint8_t>(s.data.size() >> 8);
    }
    for (const Sector& s : sectors) b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

Bytes disk_header(const char* magic, uint8_t tracks, uint8_t sides, uint16_t track_size = 0) {
    Bytes h(256, 0);
    // Copies just the first 8 characters, so the full signature and its short form "MV - CPC" or
    // "EXTENDED" give the same header. `magic` must have at least 8.
    std::memcpy(h.data(), magic, 8);
    h[48] = tracks;
    h[49] = sides;
    // The track size, low byte first. DSK readers use it to find each block; EDSK files leave it 0
    // and use the size table instead.
    h[50] = static_cast<uint8_t>(track_size);
    h[51] = static_cast<uint8_t>(track_size >> 8);
    return h;
}

// Blocks padded to the one track size; a block longer than it runs into the next.
Bytes dsk(uint8_t tracks, uint8_t sides, uint16_t track_size, const std::vector<Bytes>& blocks) {
    Bytes f = disk_header("MV - CPCEMU Disk-File\r\n", tracks, sides, track_size);
    for (Bytes b : blocks) {
        if (b.size() < track_size) b.resize(track_size, 0);
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

// An empty block is an unformatted track: size byte 0 and nothing in the file.
Bytes edsk(uint8_t tracks, uint8_t sides, const std::vector<Bytes>& blocks) {
    Bytes f = disk_header("EXTENDED CPC DSK File\r\n", tracks, sides);
    for (size_t k = 0; k < blocks.size(); ++k) {
        Bytes b = blocks[k];
        // Rounds up to whole 256-byte units, the unit of the size table: a block of 356 bytes
        // becomes 512 and gets size byte 2. An empty block stays empty and gets 0.
        b.resize((b.size() + 255) / 256 * 256, 0);
        f[52 + k] = static_cast<uint8_t>(b.size() / 256);
        f.insert(f.end(), b.begin(), b.end());
    }
    return f;
}

// The seeds run on from track to track, 1 to 9 for track 0 and 10 to 18 for track 1, so
// neighbouring tracks with the same sector numbers still differ in their data.
Track nine_sectors(uint8_t c) {
    Track t;
    for (uint8_t r = 1; r <= 9; ++r)
        t.sectors.push_back(sector(c, 0, r, 2, pattern(512, static_cast<uint8_t>(c * 9 + r))));
    return t;
}

// Exactly one outcome is checked per case: the image if there is one, otherwise the exact error
// text.
struct ParseCase {
    std::string what;
    Bytes file;
    std::optional<DiskImage> image;  // none when the parse fails
    std::string error;
};

// Lets GoogleTest print a case by its description; without it a failure would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.what; }

std::vector<ParseCase> parse_cases() {
    std::vector<ParseCase> cases;

    {
        DiskImage image;
        std::vector<Bytes> blocks;
        for (uint8_t c = 0; c < 40; ++c) {
            image.tracks.push_back(nine_sectors(c));
            blocks.push_back(track_block(image.tracks.back().sectors));
        }
        // The track size of 4864 is the 256-byte information block plus 9 * 512 bytes of data.
        cases.push_back({"DSK, 40 tracks of 9 sectors of 512 bytes", dsk(40, 1, 4864, blocks), image, ""});
    }
    // A header alone is a valid file when it announces no tracks, as no block is looked up.
    cases.push_back({"DSK with 0 tracks", disk_header("MV - CPC", 0, 1, 4864), DiskImage{{}, 1, true}, ""});
    {
        const Track t0{{sector(0, 0, 1, 1, pattern(256, 1))}};
        const Track t1{{sector(1, 0, 1, 1, pattern(256, 2))}};
        cases.push_back({"DSK with 0 sides has one", dsk(2, 0, 512, {track_block(t0.sectors), track_block(t1.sectors)}),
                         DiskImage{{t0, t1}, 1, true}, ""});
    }
    {
        std::vector<Track> tracks;
        std::vector<Bytes> blocks;
        for (uint8_t c = 0; c < 2; ++c) {
            for (uint8_t h = 0; h < 2; ++h) {
                // Pushing side 0 and then side 1 of each cylinder fixes the order of the flat
                // track list: index = cylinder * sides + side.
                tracks.push_back(Track{{sector(c, h, 0xC1, 0, pattern(128, static_cast<uint8_t>(c * 2 + h)))}});
                blocks.push_back(track_block(tracks.back().sectors));
            }
        }
        cases.push_back({"DSK with two sides, side by side within a track", dsk(2, 2, 384, blocks),
                         DiskImage{tracks, 2, true}, ""});
    }
    {
        // 0x42 has size code 2 in its low six bits; code 57 shifts 128 out of 64 bits.
        const Track t{{sector(0, 0, 1, 0x42, pattern(512, 3)), sector(0, 0, 2, 57, {})}};
        // The expected sector keeps n as the full byte 0x42: masking applies to the length
        // calculation, 128 << 2 = 512, and not to the stored value.
        cases.push_back({"DSK size codes: low six bits, and 0 bytes from 57 up",
                         dsk(1, 1, 768, {track_block(t.sectors)}), DiskImage{{t}, 1, true}, ""});
    }
    {
        // A track size of 256 covers the information block alone. The sector's 512 bytes lie
        // beyond it, so the end of the file, not the track size, bounds the data.
        const Track t{{sector(0, 0, 1, 2, pattern(512, 4))}};
        cases.push_back({"DSK sector data may run past the stated track size", dsk(1, 1, 256, {track_block(t.sectors)}),
                         DiskImage{{t}, 1, true}, ""});
    }
    {
        // The lengths disagree with the size codes on purpose: code 2 would mean 512 bytes, but
        // the entries say 100 and 300. The second sector must be read from byte 100 of the data
        // area, directly after the first. Track 2 has a block with no sectors, unlike an
        // unformatted track, which has no block.
        const Track t0{{sector(0, 0, 1, 2, pattern(100, 5), 0x20, 0x40), sector(0, 0, 2, 2, pattern(300, 6))}};
        const Track t1{{sector(1, 0, 7, 6, pattern(1, 7))}};
        const Track t2{{}};
        cases.push_back({"EDSK: data lengths from the entries, status bytes kept",
                         edsk(3, 1, {track_block(t0.sectors), track_block(t1.sectors), track_block(t2.sectors)}),
                         DiskImage{{t0, t1, t2}, 1, true}, ""});
    }
    {
        DiskImage image;
        std::vector<Bytes> blocks;
        for (uint8_t c = 0; c < 7; ++c) {
            // The lengths grow by one per track, so a parser that skipped space for track 5 or
            // mixed up two tracks would be caught by size as well as content.
            image.tracks.push_back(c == 5 ? Track{} : Track{{sector(c, 0, 1, 2, pattern(200 + c, c))}});
            blocks.push_back(c == 5 ? Bytes{} : track_block(image.tracks.back().sectors));
        }
        cases.push_back({"EDSK unformatted track 5; track 6 follows track 4", edsk(7, 1, blocks), image, ""});
    }
    cases.push_back({"EDSK with 0 tracks", disk_header("EXTENDED", 0, 2), DiskImage{{}, 2, true}, ""});
    {
        // Size bytes from 52 + 204 on lie past a 256-byte file: those tracks are empty too.
        DiskImage image{std::vector<Track>(255), 1, true};
        cases.push_back({"EDSK size table running past the file", disk_header("EXTENDED", 255, 1), image, ""});
    }

    // Shared by the files whose first 8 bytes are missing or do not match. Once the magic matches,
    // a file shorter than the 256-byte header is reported as too small instead.
    const std::string unrecognised = "unrecognised disk image format (expected MV - CPC or EXTENDED magic)";
    cases.push_back({"empty file", {}, std::nullopt, unrecognised});
    cases.push_back({"7 bytes", Bytes{'M', 'V', ' ', '-', ' ', 'C', 'P'}, std::nullopt, unrecognised});
    cases.push_back({"other magic", disk_header("EXTENDEX", 1, 1, 256), std::nullopt, unrecognised});
    cases.push_back(
        {"DSK of 8 bytes", Bytes{'M', 'V', ' ', '-', ' ', 'C', 'P', 'C'}, std::nullopt, "DSK image too small"});
    {
        Bytes f = disk_header("MV - CPC", 1, 1, 256);
        f.pop_back();
        cases.push_back({"DSK of 255 bytes", f, std::nullopt, "DSK image too small"});
        Bytes e = disk_header("EXTENDED", 1, 1);
        e.pop_back();
        cases.push_back({"EDSK of 255 bytes", e, std::nullopt, "EDSK image too small"});
    }
    // Both the track size and the track count are 0. With a valid track size, no tracks would be
    // accepted, so this case pins the order of the two checks.
    cases.push_back({"DSK track size 0, checked before the track count", disk_header("MV - CPC", 0, 1, 0), std::nullopt,
                     "DSK track size is 0"});
    // The first block would begin at byte 256, which is already the end of the file.
    cases.push_back({"DSK header alone with 1 track", disk_header("MV - CPC", 1, 1, 256), std::nullopt,
                     "DSK track block 0: track block extends past end of file"});
    {
        std::vector<Bytes> blocks;
        for (uint8_t c = 0; c < 3; ++c) {
            std::vector<Sector> s;
            for (uint8_t r = 0; r < 3; ++r) s.push_back(sector(c, 0, r, 2, pattern(512, r)));
            // The three sectors before it fill the block to 256 + 3 * 512 = 1792 bytes, so this
            // one's data would begin exactly at the end of the file.
            if (c == 2) s.push_back(sector(c, 0, 3, 6, {}));  // 8,192 bytes the file does not hold
            blocks.push_back(track_block(s));
        }
        cases.push_back({"DSK sector of size code 6 without its data", dsk(3, 1, 1792, blocks), std::nullopt,
                         "DSK track block 2: sector data for track sector 3 extends past end of file"});
    }
    {
        std::vector<Sector> none;
        // 40 entries claimed in a 256-byte block: entry 29 would be the first to end past the file.
        cases.push_back({"EDSK sector entry past the end", edsk(1, 1, {track_block(none, 40)}), std::nullopt,
                         "EDSK track block 0: sector info entry 29 extends past end of file"});
    }
    {
        Bytes f = edsk(
            2, 1,
            {track_block({sector(0, 0, 1, 2, pattern(256, 1))}), track_block({sector(1, 0, 1, 2, pattern(600, 1))})});
        f.resize(256 + 512 + 256 + 599);  // one byte short of the second block's sector
        // The error counts sectors by position from 0: this sector has r 1 but is reported as
        // sector 0.
        cases.push_back({"EDSK sector data past the end", f, std::nullopt,
                         "EDSK track block 1: sector data for track sector 0 extends past end of file"});
    }
    {
        Bytes f = edsk(2, 1, {track_block({sector(0, 0, 1, 2, pattern(256, 1))})});
        // Claims 512 bytes for a second track although the file ends after the first block.
        f[53] = 2;
        cases.push_back(
            {"EDSK block past the end", f, std::nullopt, "EDSK track block 1: track block extends past end of file"});
    }
    {
        // Two tracks of two sides need four blocks and the file has three, so block 3, the second
        // side of track 1, is the one missing.
        std::vector<Bytes> blocks(3, track_block({}));
        cases.push_back({"errors name the block in file order, sides included", dsk(2, 2, 256, blocks), std::nullopt,
                         "DSK track block 3: track block extends past end of file"});
    }
    return cases;
}

class ParseDiskImage : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDiskImage, GivesTheImageOrTheError) {
    const ParseCase& c = GetParam();
    const auto image = parse_disk_image(c.file);
    if (c.image) {
        // ASSERT stops here on failure, before the image is dereferenced. The streamed message is
        // evaluated only when the assertion fails, so error() is not called on a good result.
        ASSERT_TRUE(image) << image.error().message();
        EXPECT_EQ(image->sides, c.image->sides);
        EXPECT_TRUE(image->writable);
        ASSERT_EQ(image->tracks.size(), c.image->tracks.size());
        // Compared one by one so that a failure names the track index.
        for (size_t k = 0; k < c.image->tracks.size(); ++k) EXPECT_EQ(image->tracks[k], c.image->tracks[k]) << k;
    } else {
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDiskImage, testing::ValuesIn(parse_cases()));

TEST(ParseDskTrack, ReadsOneBlockAtItsOffset) {
    const std::vector<Sector> sectors{sector(3, 1, 5, 1, pattern(256, 9), 0x20, 0),
                                      sector(3, 1, 6, 1, pattern(256, 10))};
    // Filler ahead of the block shows that entries and sector data are located relative to the
    // given offset, not to the start of the file.
    Bytes file(100, 0xAA);
    const Bytes block = track_block(sectors);
    file.insert(file.end(), block.begin(), block.end());
    const auto dsk_sectors = parse_dsk_track(file, 100, DiskFormat::Dsk);
    ASSERT_TRUE(dsk_sectors) << dsk_sectors.error().message();
    EXPECT_EQ(*dsk_sectors, sectors);

    // Offsets near the top of the range must not wrap round into the file.
    for (uint64_t offset : {uint64_t{file.size()}, ~uint64_t{0} - 100, ~uint64_t{0}}) {
        // Adding the 256-byte block length to ~0 - 100 wraps to 155, which is inside this 868-byte
        // file. A check written as offset + 256 <= size would accept it.
        const auto past = parse_dsk_track(file, offset, DiskFormat::Edsk);
        ASSERT_FALSE(past);
        // The bare cause, without the "EDSK track block N" prefix: that part appears in errors
        // from parse_disk_image, which knows the block's index.
        EXPECT_EQ(past.error().message(), "track block extends past end of file");
    }
}

// Track blocks may overlap, so a small file can claim any amount of data: 510 blocks one byte apart,
// each reading ten 128 KiB sectors from the same 1.3 MB.
Bytes overlapping_dsk(uint8_t filler) {
    // With a track size of 1, block k begins at byte 256 + k and the last one, 509, at 765. Every
    // byte after the header is the filler, so it serves at once as sector count, as size code and
    // as data. The length leaves room for the last block's information and its ten sectors.
    Bytes f = disk_header("MV - CPC", 255, 2, 1);
    f.resize(256 + 509 + 256 + 10 * (128 << 10), filler);
    return f;
}

TEST(DiskImageLimits, RefusesMoreSectorDataThanTheCapWhereTheTotalCrossesIt) {
    const Bytes file = overlapping_dsk(10);  // count 10, size code 10, in every block
    const uint64_t per_track = 10 * (128 << 10);
    const auto image = parse_disk_image(file);
    ASSERT_FALSE(image);
    // The block in which the total crosses the cap is the quotient rounded down: 67108864 /
    // 1310720 is 51.2, so blocks 0 to 50 still fit and block 51 is refused. The check must
    // therefore come before all the data is copied.
    EXPECT_EQ(image.error().message(),
              fmt::format("DSK track block {}: disk image sector data exceeds the limit of {} bytes",
                          kMaxDiskData / per_track, kMaxDiskData));
}

TEST(DiskImageLimits, RefusesMoreSectorsThanTheCap) {
    std::vector<Bytes> blocks;
    for (uint8_t c = 0; c < 40; ++c) blocks.push_back(track_block(nine_sectors(c).sectors));
    const Bytes file = dsk(40, 1, 4864, blocks);
    // Eleven tracks hold 99 sectors, so the limit is passed in block 11, which is 100 / 9 rounded
    // down. The data limit stays at its default.
    const auto refused = parse_disk_image(file, DiskLimits{.max_sectors = 100});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("DSK track block {}: disk image has more than 100 sectors", 100 / 9));
    // One byte less than the disk's 184,320 bytes of sector data.
    const auto small = parse_disk_image(file, DiskLimits{.max_data = 40 * 9 * 512 - 1});
    ASSERT_FALSE(small);
    // root() gives the innermost cause, so this comparison does not depend on which block the
    // parser had reached.
    EXPECT_EQ(small.error().root(),
              fmt::format("disk image sector data exceeds the limit of {} bytes", 40 * 9 * 512 - 1));
    // Both limits are inclusive: a disk that meets them exactly is accepted.
    EXPECT_TRUE(parse_disk_image(file, DiskLimits{.max_data = 40 * 9 * 512, .max_sectors = 360}));
}

struct ValidateCase {
    const char* what;
    DiskImage image;
    std::string error;  // empty when valid
};

// These images are built directly, as a caller might, so validate has to enforce the bounds by
// itself. The cap on tracks scales with the sides: 256 for one and 512 for two, and the first two
// cases sit exactly on it. The writable flag has no influence.
TEST(DiskImageValidate, RefusesWhatNoReaderMakes) {
    const std::vector<ValidateCase> cases{
        {"one side, 256 tracks", DiskImage{std::vector<Track>(256), 1, true}, ""},
        {"two sides, 512 tracks, not writable", DiskImage{std::vector<Track>(512), 2, false}, ""},
        {"no sides", DiskImage{{}, 0, true}, "disk image has 0 sides"},
        {"257 tracks on one side", DiskImage{std::vector<Track>(257), 1, true},
         "disk image has 257 tracks, more than 256 cylinders of 1 side(s) hold"},
        {"a sector larger than the cap", DiskImage{{Track{{sector(0, 0, 1, 2, Bytes(kMaxDiskData + 1))}}}, 1, true},
         "disk image sector data exceeds the limit of 67108864 bytes"},
    };
    for (const ValidateCase& c : cases) {
        const auto valid = c.image.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(valid) << c.what << ": " << valid.error().message();
        } else {
            ASSERT_FALSE(valid) << c.what;
            EXPECT_EQ(valid.error().message(), c.error) << c.what;
        }
    }
}

// dir_ and write come from TempFolder; write returns the path of the file it made.
class DiskFile : public TempFolder {};

TEST_F(DiskFile, LoadReadsAndParsesTheWholeFile) {
    const Track t{{sector(0, 0, 1, 2, pattern(512, 1))}};
    const fs::path p = write("game.dsk", dsk(1, 1, 768, {track_block(t.sectors)}));
    const auto image = load_disk_image(p);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(*image, (DiskImage{{t}, 1, true}));
}

TEST_F(DiskFile, ReadFailuresNameThePathAndTheCause) {
    const fs::path missing = dir_ / "missing.dsk";
    const auto absent = load_disk_image(missing);
    ASSERT_FALSE(absent);
    // The system's own text for ENOENT is looked up rather than spelled out, since its wording
    // depends on the platform.
    EXPECT_EQ(absent.error().message(),
              "failed to read disk image: " + missing.string() + ": " + std::generic_category().message(ENOENT));

    const fs::path huge = write("huge.dsk", {});
    fs::resize_file(huge, kMaxDiskFileSize + 1);  // sparse: takes no disk space
    const auto too_big = load_disk_image(huge);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "failed to read disk image: " + huge.string() +
                                             ": disk image file too large (67108865 bytes, at most 67108864)");

    // 300 zero bytes are long enough for a header, so the magic is what fails. Errors from parsing
    // carry no path, unlike errors from reading.
    const fs::path bad = write("bad.dsk", Bytes(300, 0));
    const auto unparsed = load_disk_image(bad);
    ASSERT_FALSE(unparsed);
    EXPECT_EQ(unparsed.error().message(), "unrecognised disk image format (expected MV - CPC or EXTENDED magic)");
}

TEST(DiskRecords, FieldsAreVisitedInSavedOrder) {
    std::vector<std::string> names;
    // The visitor does not descend into values, so "sectors" and "tracks" appear as single names.
    // One list collects all three records in turn, and its order is the order of the saved fields.
    auto collect = [&](const char* name, auto&) { names.emplace_back(name); };
    Sector s;
    visit_fields(collect, s);
    Track t;
    visit_fields(collect, t);
    DiskImage d;
    visit_fields(collect, d);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "h", "r", "n", "st1", "st2", "data", "sectors", "tracks", "sides",
                                               "writable"}));
}

// Mutated and cut images: every input gives an image or an error, and an image is one the controller can
// use: it passes validation and a read of its first sector runs to a result.
TEST(DiskImageFuzz, MutatedFilesGiveAnImageOrAnError) {
    std::vector<Bytes> bases;
    {
        std::vector<Bytes> blocks;
        for (uint8_t c = 0; c < 4; ++c) blocks.push_back(track_block(nine_sectors(c).sectors));
        bases.push_back(dsk(2, 2, 4864, blocks));
    }
    // This base covers what the DSK one lacks: data lengths that disagree with their size codes, a
    // status byte, and a second track without a block.
    bases.push_back(edsk(4, 1,
                         {track_block({sector(0, 0, 1, 2, pattern(300, 1)), sector(0, 0, 2, 3, pattern(40, 2))}),
                          {},
                          track_block({sector(2, 0, 1, 2, pattern(512, 3), 0x20)}),
                          track_block({sector(3, 0, 9, 1, pattern(256, 4))})}));
    // A fixed seed makes a failure repeatable. The generator's sequence is set by the C++
    // standard, whereas the library's distributions may differ between implementations, so the
    // code takes remainders of rng() directly.
    std::mt19937 rng(20240917);
    size_t parsed_ok = 0;
    for (int iteration = 0; iteration < 6000; ++iteration) {
        Bytes file = bases[iteration % bases.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Most edits hit the headers, where a byte changes the whole layout.
            const size_t span = rng() % 2 ? std::min<size_t>(file.size(), 512) : file.size();
            // An earlier edit may have cut the file to nothing, and a remainder by 0 is undefined.
            const size_t at = span == 0 ? 0 : rng() % span;
            switch (rng() % 4) {
                case 0:
                    if (!file.empty()) file[at] = static_cast<uint8_t>(rng());
                    break;
                // Cuts the file to `at` bytes, which is below its current size unless it is
                // already empty.
                case 1: file.resize(at); break;
                case 2: file.insert(file.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
                case 3:
                    if (!file.empty()) file.erase(file.begin() + static_cast<ptrdiff_t>(at));
                    break;
            }
        }
        // A cap of 8 MiB, below the default, keeps thousands of iterations from allocating much
        // memory when a damaged size code claims large sectors.
        auto image = parse_disk_image(file, DiskLimits{.max_data = 8 << 20});
        if (!image) {
            EXPECT_FALSE(image.error().message().empty());
            continue;
        }
        ++parsed_ok;
        ASSERT_TRUE(image->validate()) << image->validate().error().message();
        // A file that parsed has its full 256-byte header, so bytes 48 and 49 exist. A side count
        // of 0 counts as one, as in the table of cases.
        ASSERT_EQ(image->tracks.size(), size_t{file[48]} * std::max<uint8_t>(file[49], 1));

        Fdc fdc;
        // The image is moved into the controller, so the checks on it have to come first.
        fdc.insert(std::move(*image));
        fdc.set_motor(true);
        for (uint8_t b : {0x06, 0x00, 0x00, 0x00, 0x01, 0x02, 0x09, 0x2A, 0xFF}) fdc.write_data_port(b);
        // Each data port read moves the command on; the cap of a million turns a controller that
        // never finishes into a failed assertion instead of a hang.
        for (int n = 0; n < 1'000'000 && fdc.phase != FdcPhase::Idle; ++n) fdc.read_data_port();
        ASSERT_EQ(fdc.phase, FdcPhase::Idle);
    }
    EXPECT_GT(parsed_ok, 100u);  // enough mutations must parse for the image side to be tested
}

}  // namespace
