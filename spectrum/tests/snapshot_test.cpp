/*
 * Tests the way from a snapshot file to a 48K or 128K machine state. The extension picks the
 * format; then a SNA's size, or trying one Z80 reader after the other, picks the model. The tests
 * build images with the fixture functions, write them to a temporary folder and load them back. A
 * loaded snapshot is a variant with the 48K state at index 0 and the 128K state at index 1;
 * std::get throws on the wrong one, so the index is checked first. Several failures are compared
 * by exact text, so rewording a message breaks tests here.
 */
#include "spectrum/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "spectrum/sna_reader.h"
#include "spectrum/tests/snapshot_fixtures.h"
#include "spectrum/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace snapshot_fixtures;
using Bytes = std::vector<uint8_t>;

struct ExtensionCase {
    std::string path;
    std::string extension;
};

class SnapshotExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(SnapshotExtension, IsTheLowerCasedTextAfterTheLastDotOfTheName) {
    EXPECT_EQ(snapshot_extension(GetParam().path), GetParam().extension) << GetParam().path;
}

// Only the last path component counts, so "dir.z80/noext" has no extension, while a trailing "/"
// or "/." is dropped first and "game.sna/" still gives "sna". A dot that opens the name marks a
// hidden file: ".sna" gives nothing, but in "..sna" the last dot is the second character and
// counts. A name that is not valid UTF-8 gives an empty extension even where ".sna" is plainly
// readable; the last two cases are a three-byte sequence cut after two bytes and a code point
// above U+10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotExtension,
    testing::Values(ExtensionCase{"game.sna", "sna"}, ExtensionCase{"GAME.Z80", "z80"}, ExtensionCase{"a.b.SNA", "sna"},
                    ExtensionCase{"/home/me/Games/Manic.SnX", "snx"}, ExtensionCase{"noext", ""},
                    ExtensionCase{"dir.z80/noext", ""}, ExtensionCase{".hidden", ""}, ExtensionCase{".sna", ""},
                    ExtensionCase{"..sna", "sna"}, ExtensionCase{"..", ""}, ExtensionCase{"dir.sna/..", ""},
                    ExtensionCase{"trailing.", ""}, ExtensionCase{"game.sna/", "sna"},
                    ExtensionCase{"game.sna/.", "sna"}, ExtensionCase{"", ""},
                    ExtensionCase{"\xC3\xA9t\xC3\xA9.Z80", "z80"},                        // "été.Z80", valid UTF-8
                    ExtensionCase{"bad\xFF.sna", ""}, ExtensionCase{"\xC0\xAE.sna", ""},  // overlong
                    ExtensionCase{"\xED\xA0\x80.sna", ""},                                // a surrogate
                    ExtensionCase{"cut\xE2\x82.sna", ""}, ExtensionCase{"\xF4\x90\x80\x80.sna", ""}));

class SnapshotFiles : public TempFolder {};

// Version 3 with hardware byte 4, which marks a 128K machine in that version. Page numbers are the
// bank plus 3, so pages 3 and 10 fill banks 0 and 7. Each block is filled with its own page
// number, which lets a test tell from one byte where the page landed.
Bytes z80_128k_file() {
    Bytes f = z80_v23(54, 4, 0x6000, 0x17);
    add_block(f, 3, Bytes(16384, 0x03), true);
    add_block(f, 10, Bytes(16384, 0x0A), true);
    return f;
}

// Hardware byte 0 is a 48K machine, so the 128K reader has to refuse this file before the 48K
// reader gets its turn.
Bytes z80_v2_48k_file() {
    Bytes f = z80_v23(23, 0, 0x5000);
    add_block(f, 8, Bytes(16384, 0x08), true);
    return f;
}

// A non-zero PC at offset 6 is what marks version 1; versions 2 and 3 keep 0 there and store PC in
// the extra header.
Bytes z80_v1_file() {
    Bytes f(30);
    f[6] = 0x34, f[7] = 0x12;  // PC
    // Bit 5 of this flag byte says that the memory image is compressed.
    f[12] = 0x20;
    // One run of 255 bytes of 0x77, the longest a single marker can hold. It fills ram[0] to
    // ram[254], so the first zero of the rest must appear at ram[255].
    f.insert(f.end(), {0xED, 0xED, 0xFF, 0x77});
    Bytes rest(49152 - 255, 0x00);
    const Bytes packed = z80_compress(rest);
    f.insert(f.end(), packed.begin(), packed.end());
    // The end marker of a version 1 image. It is added after compression because z80_compress does
    // not write one.
    f.insert(f.end(), {0x00, 0xED, 0xED, 0x00});
    return f;
}

TEST_F(SnapshotFiles, SnaIsChosenBySize) {
    const auto small = load_snapshot(write("small.sna", sna_48k(0x8000, Bytes(49152, 0x00))));
    ASSERT_TRUE(small) << small.error().message();
    ASSERT_EQ(small->index(), 0u);

    // The PC of a 128K SNA is stored after the first three banks, not on the stack as in the 48K
    // form, so 0x1234 also shows that the right reader ran.
    const auto large = load_snapshot(write("large.SNX", sna_128k(0x03, 0x1234, kSna128KSize)));
    ASSERT_TRUE(large) << large.error().message();
    ASSERT_EQ(large->index(), 1u);
    EXPECT_EQ(std::get<1>(*large).pc, 0x1234);
}

// The third bank in the file is the one paged in, so with port 0x05 bank 5 is stored twice and six
// banks are left instead of five. The file then takes 27 + 9 * 16,384 + 4 = 147,487 bytes. A
// reader that assumed five remaining banks would lose bank 7.
TEST_F(SnapshotFiles, LongSnaPagingBankFiveLoadsAllEightBanks) {
    const auto s = load_snapshot(write("long.sna", sna_128k(0x05, 0x8000, kSna128KLongSize)));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->index(), 1u);
    const auto& ram = std::get<1>(*s).ram;
    for (size_t bank = 0; bank < 8; ++bank) {
        const Bytes expected = pattern_block(16384, static_cast<uint8_t>(0x10 * bank));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ram.begin() + bank * 16384)) << bank;
    }
}

TEST_F(SnapshotFiles, Z80IsTriedAs128KThenAs48K) {
    const auto big = load_snapshot(write("big.z80", z80_128k_file()));
    ASSERT_TRUE(big) << big.error().message();
    ASSERT_EQ(big->index(), 1u);
    EXPECT_EQ(std::get<1>(*big).port_7ffd, 0x17);
    EXPECT_EQ(std::get<1>(*big).ram[0], 0x03);
    EXPECT_EQ(std::get<1>(*big).ram[7 * 16384], 0x0A);

    for (const Bytes& file : {z80_v2_48k_file(), z80_v1_file()}) {
        const auto s = load_snapshot(write("small.Z80", file));
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_EQ(s->index(), 0u);
    }
    const auto v1 = load_snapshot(write("v1.z80", z80_v1_file()));
    ASSERT_TRUE(v1) << v1.error().message();
    EXPECT_EQ(std::get<0>(*v1).pc, 0x1234);
    EXPECT_EQ(std::get<0>(*v1).ram[254], 0x77);
    EXPECT_EQ(std::get<0>(*v1).ram[255], 0x00);
}

TEST_F(SnapshotFiles, FileBothReadersRefuseGivesThe48KError) {
    // In version 2 the hardware byte 3 means 128K, so the 48K reader refuses the header and the
    // 128K reader gets as far as the block. That block promises 0x0010 = 16 bytes and has none.
    Bytes f = z80_v23(23, 3, 0);
    f.insert(f.end(), {0x10, 0x00, 0x03});  // a block cut short
    const auto s = load_snapshot(write("cut.z80", f));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Z80 v2: 128K hardware (hw=3) not supported in Phase 1");
}

TEST_F(SnapshotFiles, ReaderErrorsReachTheCaller) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string error;
    };
    // For "short.sna" port 0x02 repeats bank 2, which leaves banks 0, 1, 3, 4, 6 and 7 to store;
    // the shorter size has room for five, so bank 7 is the one missing. For "low.sna" the PC would
    // have to be popped from 0x3FFE, which is ROM.
    const std::vector<Case> cases = {
        {"odd.sna", Bytes(1000), "unrecognised SNA size 1000 (expected 49179 or 131103)"},
        {"empty.snx", {}, "unrecognised SNA size 0 (expected 49179 or 131103)"},
        {"low.sna", sna_48k(0x3FFE, Bytes(49152)), "SNA: SP 0x3FFE outside RAM when reading PC"},
        {"short.sna", sna_128k(0x02, 0, kSna128KSize), "SNA 128K: truncated at bank 7"},
        {"tiny.z80", Bytes(10), "Z80 file too short"},
        {"game.tap", Bytes(10), "unsupported snapshot extension: tap"},
        {"game", Bytes(10), "unsupported snapshot extension: "},
        {".z80", Bytes(10), "unsupported snapshot extension: "},
    };
    for (const Case& c : cases) {
        const auto s = load_snapshot(write(c.name, c.bytes));
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
}

TEST_F(SnapshotFiles, FixedModelReadersChooseByExtensionOnly) {
    const fs::path sna = write("x.snx", sna_48k(0x8000, Bytes(49152)));
    EXPECT_TRUE(read_snapshot_48k(sna));
    const auto as_128k = read_snapshot_128k(sna);
    EXPECT_FALSE(as_128k);

    const fs::path z80 = write("x.z80", z80_128k_file());
    EXPECT_TRUE(read_snapshot_128k(z80));
    const auto as_48k = read_snapshot_48k(z80);
    ASSERT_FALSE(as_48k);
    EXPECT_EQ(as_48k.error().message(), "Z80 v3: 128K hardware (hw=4) not supported in Phase 1");

    // These 49,179 bytes have exactly the size of a 48K SNA, yet both readers refuse them: the
    // content is not used to guess a format.
    const fs::path other = write("x.rom", Bytes(49179));
    EXPECT_EQ(read_snapshot_48k(other).error().message(), "unsupported snapshot extension: rom");
    EXPECT_EQ(read_snapshot_128k(other).error().message(), "unsupported snapshot extension: rom");
}

TEST_F(SnapshotFiles, UnreadableFilesNameThePathAndTheSystemsError) {
    const std::string enoent = std::generic_category().message(ENOENT);
    const std::string eisdir = std::generic_category().message(EISDIR);
    const fs::path missing_sna = dir_ / "missing.sna";
    const fs::path missing_z80 = dir_ / "missing.z80";
    const fs::path folder = dir_ / "folder.z80";
    fs::create_directories(folder);

    using Chain = std::vector<std::string>;
    // The chain runs from the outer message to its cause. load_snapshot needs the size of a SNA to
    // choose a reader, so it fails at stat, while the fixed-model readers fail at the read itself.
    EXPECT_EQ(load_snapshot(missing_sna).error().chain(), (Chain{"cannot stat " + missing_sna.string(), enoent}));
    EXPECT_EQ(read_snapshot_48k(missing_sna).error().chain(),
              (Chain{"cannot read SNA: " + missing_sna.string(), enoent}));
    EXPECT_EQ(read_snapshot_128k(missing_sna).error().chain(),
              (Chain{"cannot read SNA: " + missing_sna.string(), enoent}));
    EXPECT_EQ(load_snapshot(missing_z80).error().chain(), (Chain{"cannot read Z80: " + missing_z80.string(), enoent}));
    EXPECT_EQ(load_snapshot(folder).error().chain(), (Chain{"cannot read Z80: " + folder.string(), eisdir}));
}

TEST_F(SnapshotFiles, PipesAndHugeFilesAreRefusedUnread) {
    // Opening a pipe that has no writer blocks, so a reader that opened it in the ordinary way
    // would hang this test instead of failing it.
    const fs::path fifo = dir_ / "pipe.z80";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_snapshot(fifo).error().chain(),
              (std::vector<std::string>{"cannot read Z80: " + fifo.string(), "not a regular file"}));

    const fs::path huge = dir_ / "huge.z80";
    std::ofstream(huge).close();
    // 17 << 20 is 17,825,792 bytes, one MiB above the limit of 16 << 20. resize_file needs an
    // existing file, hence the empty one made just before.
    fs::resize_file(huge, 17 << 20);  // sparse: takes no space
    EXPECT_EQ(load_snapshot(huge).error().chain(),
              (std::vector<std::string>{"cannot read Z80: " + huge.string(),
                                        "17825792 bytes is larger than any snapshot (at most 16777216)"}));
}

}  // namespace
