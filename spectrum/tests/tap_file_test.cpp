/*
 * Tests TAP tapes from bytes on disk to the ROM's load call. parse_tap cuts a file into blocks
 * without judging their checksums; TapeQueue later hands the front block to a load or verify
 * request and checks flag and checksum there. read_tape_file and load_tap add the file system's
 * failures and the size limit. The last test feeds randomly edited tapes through parse_tap and on
 * into TapePlayer, checking invariants instead of fixed results.
 */
#include "spectrum/tap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "spectrum/tape_player.h"
#include "spectrum/tests/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A TAP block as the ROM saves it: length, flag, data, XOR checksum.
Bytes tap_block(uint8_t flag, const Bytes& data) {
    // The length counts the flag and the checksum as well as the data but not its own two bytes,
    // so the block takes data.size() + 4 bytes in the file. It is a 16-bit field, so data must not
    // exceed 65,533 bytes.
    const size_t length = data.size() + 2;
    Bytes b{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), flag};
    // The checksum starts from the flag, so XOR over flag, data and checksum gives 0. For flag
    // 0xFF and data 1, 2, 3 the data cancels out (1 ^ 2 ^ 3 = 0) and the checksum is 0xFF again.
    uint8_t x = flag;
    for (uint8_t d : data) x ^= d;
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(x);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A case expects either blocks or an error: when error is set, blocks is not looked at.
struct ParseCase {
    const char* what;
    Bytes file;
    std::vector<TapBlock> blocks;
    std::string error;  // empty when the parse succeeds
};

class ParseTap : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTap, GivesTheBlocksOrTheError) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_tap(c.file);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(*parsed, c.blocks);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

// Offsets in the messages point at a block's length field, not at its flag: after a first block of
// 2 + 2 bytes the next one is at offset 4. A failure anywhere gives an error for the whole file,
// even when earlier blocks were sound. In the second block of "checksum not checked" 0xFC is
// correct (0xFF ^ 0x01 ^ 0x02), while the first block's 0x99 should be 0x11 and is kept as it
// stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTap,
    testing::Values(ParseCase{"empty file, no blocks", {}, {}, ""},
                    ParseCase{"length 2: flag and checksum only", {0x02, 0x00, 0xFF, 0xAA}, {{0xFF, {}, 0xAA}}, ""},
                    ParseCase{"blocks in file order, checksum not checked",
                              {0x03, 0x00, 0x00, 0x11, 0x99, 0x04, 0x00, 0xFF, 0x01, 0x02, 0xFC},
                              {{0x00, {0x11}, 0x99}, {0xFF, {0x01, 0x02}, 0xFC}},
                              ""},
                    ParseCase{"one byte left for a length",
                              {0x02, 0x00, 0xFF, 0xAA, 0x05},
                              {},
                              "TAP file truncated: missing block length at offset 4"},
                    ParseCase{"length 0", {0x00, 0x00}, {}, "TAP block at offset 0 too short (0 bytes, need ≥ 2)"},
                    ParseCase{"length 1 after a block",
                              {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFF},
                              {},
                              "TAP block at offset 4 too short (1 bytes, need ≥ 2)"},
                    ParseCase{"length past the end",
                              {0x05, 0x00, 0x00, 0x01, 0x02},
                              {},
                              "TAP block at offset 0 truncated (need 5 bytes, have 3)"},
                    ParseCase{"second block runs past the end",
                              {0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFF},
                              {},
                              "TAP block at offset 4 truncated (need 16 bytes, have 1)"}));

TEST(ParseTapLimits, RefusesMoreBlocksThanTheLimit) {
    Bytes file;
    // The <= makes one block more than the limit, each of the smallest size, 4 bytes.
    for (size_t i = 0; i <= kMaxTapeBlocks; ++i) file.insert(file.end(), {0x02, 0x00, 0x00, 0x00});
    const auto parsed = parse_tap(file);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "TAP file has more than 1000000 blocks");

    // Cuts off exactly the last block, which shows that the limit itself is still accepted.
    file.resize(4 * kMaxTapeBlocks);
    const auto at_limit = parse_tap(file);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->size(), kMaxTapeBlocks);
}

// The block_ fields describe what is on the tape; flag and load are what the ROM asks for, with
// load false meaning verify. gives_data is separate from data because an empty list is a success
// and differs from no value at all.
struct FetchCase {
    const char* what;
    uint8_t block_flag;
    Bytes block_data;
    uint8_t block_checksum;
    uint8_t flag;
    bool load;
    bool gives_data;
    Bytes data;
};

class TakeForRomLoad : public testing::TestWithParam<FetchCase> {};

TEST_P(TakeForRomLoad, RemovesTheFrontBlockWhateverItGives) {
    const FetchCase& c = GetParam();
    // A second block stands behind the one under test, so that taking too many blocks, or none,
    // shows in the queue afterwards.
    const TapBlock next{0xFF, {0x42}, 0xBD};
    TapeQueue queue{{TapBlock{c.block_flag, c.block_data, c.block_checksum}, next}};
    const auto data = queue.take_for_rom_load(c.flag, c.load);
    ASSERT_EQ(data.has_value(), c.gives_data) << c.what;
    if (data) {
        EXPECT_EQ(*data, c.data) << c.what;
    }
    // This holds for refusals too: a block with the wrong flag or a bad checksum is gone from the
    // tape, as it would have run past the head on a real recorder.
    ASSERT_EQ(queue.blocks.size(), 1u);
    EXPECT_EQ(queue.blocks.front(), next);
}

// The good checksum of the 0xFF blocks is 0xFF ^ 0x01 ^ 0x02 = 0xFC, so 0xFD is one bit off. In
// the last case 0x00 ^ 0x80 asks for 0x80, but the block has 0x00. Both checks apply to verify as
// well as to load.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeForRomLoad,
    testing::Values(
        FetchCase{"load with matching flag and checksum", 0xFF, {0x01, 0x02}, 0xFC, 0xFF, true, true, {0x01, 0x02}},
        FetchCase{"verify gives an empty list", 0xFF, {0x01, 0x02}, 0xFC, 0xFF, false, true, {}},
        FetchCase{"header with no data", 0x00, {}, 0x00, 0x00, true, true, {}},
        FetchCase{"wrong flag", 0xFF, {0x01, 0x02}, 0xFC, 0x00, true, false, {}},
        FetchCase{"wrong flag on verify", 0x00, {0x01}, 0x01, 0xFF, false, false, {}},
        FetchCase{"bad checksum", 0xFF, {0x01, 0x02}, 0xFD, 0xFF, true, false, {}},
        FetchCase{"bad checksum on verify", 0x00, {0x80}, 0x00, 0x00, false, false, {}}));

// An empty queue gives no value, the same answer as a block that does not match.
TEST(TakeForRomLoadEmpty, GivesNoData) {
    TapeQueue queue;
    EXPECT_EQ(queue.take_for_rom_load(0x00, true), std::nullopt);
}

class TapeFile : public TempFolder {};

TEST_F(TapeFile, LoadReadsAndParsesTheWholeFile) {
    const Bytes file = concat({tap_block(0x00, Bytes(17, 0x20)), tap_block(0xFF, {1, 2, 3})});
    const fs::path p = write("game.tap", file);
    const auto bytes = read_tape_file(p);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, file);
    const auto blocks = load_tap(p);
    ASSERT_TRUE(blocks) << blocks.error().message();
    ASSERT_EQ(blocks->size(), 2u);
    // The trailing 0xFF is the checksum that tap_block worked out, kept in its own field and not
    // left at the end of the data.
    EXPECT_EQ((*blocks)[1], (TapBlock{0xFF, {1, 2, 3}, 0xFF}));
}

TEST_F(TapeFile, ReadFailuresCarryTheSystemsErrorAndLoadNamesThePath) {
    const fs::path fifo = dir_ / "pipe.tap";
    // A pipe without a writer would block an ordinary open, so the reader has to find out the file
    // type without waiting on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string cause;
    };
    for (const Case& c : {Case{dir_ / "missing.tap", std::generic_category().message(ENOENT)},
                          Case{dir_, std::generic_category().message(EISDIR)}, Case{fifo, "not a regular file"}}) {
        // read_tape_file reports only the cause; load_tap puts the path in front and joins both
        // into one message. The caller of read_tape_file must name the file itself.
        const auto bytes = read_tape_file(c.path);
        ASSERT_FALSE(bytes) << c.path;
        EXPECT_EQ(bytes.error().message(), c.cause);
        const auto blocks = load_tap(c.path);
        ASSERT_FALSE(blocks) << c.path;
        EXPECT_EQ(blocks.error().message(), "failed to read TAP: " + c.path.string() + ": " + c.cause);
    }
}

TEST_F(TapeFile, RefusesAFileAboveTheSizeLimitWithoutReadingIt) {
    const fs::path p = write("huge.tap", {});
    // One byte over is the smallest file that must be refused; the limit is 32 MiB.
    fs::resize_file(p, kMaxTapeFileSize + 1);  // sparse: takes no disk space
    const auto bytes = read_tape_file(p);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "tape file too large (33554433 bytes, at most 33554432)");
}

// The visitor gets each field's name and a reference to it. Renaming, adding or reordering a field
// changes this list and so fails here.
TEST(TapRecords, FieldsAreVisitedInSavedOrder) {
    std::vector<std::string> names;
    auto collect = [&](const char* name, auto&) { names.emplace_back(name); };
    TapBlock block;
    visit_fields(collect, block);
    TapeQueue queue;
    visit_fields(collect, queue);
    EXPECT_EQ(names, (std::vector<std::string>{"flag", "data", "checksum", "blocks"}));
}

// Mutated tapes: every input gives blocks or an error, and blocks that parse build a sane train.
TEST(TapFuzz, MutatedFilesGiveBlocksOrAnError) {
    // Four valid blocks of 21, 7, 4 and 5 bytes. Their flags fall on both sides of 0x80, where the
    // pilot length changes, and one block has no data.
    const Bytes base = concat({tap_block(0x00, Bytes(17, 0x41)), tap_block(0xFF, {0x3E, 0x01, 0xC9}),
                               tap_block(0x80, {}), tap_block(0x12, {0x00})});
    // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937, and
    // plain % is used because the results of the library's distributions may differ between
    // implementations.
    std::mt19937 rng(20240611);
    size_t parsed_ok = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        Bytes file = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // An empty file would make this a division by zero. Cutting and inserting work at
            // position 0 of an empty file; overwriting and erasing do not, so those two check for
            // it below.
            const size_t at = file.empty() ? 0 : rng() % file.size();
            switch (rng() % 4) {
                case 0:
                    if (!file.empty()) file[at] = static_cast<uint8_t>(rng());
                    break;
                case 1: file.resize(at); break;
                case 2: file.insert(file.begin() + at, static_cast<uint8_t>(rng())); break;
                case 3:
                    if (!file.empty()) file.erase(file.begin() + at);
                    break;
            }
        }
        const auto blocks = parse_tap(file);
        if (!blocks) {
            EXPECT_FALSE(blocks.error().message().empty());
            continue;
        }
        ++parsed_ok;
        size_t bytes = 0;
        // Two length bytes, the flag and the checksum come with each block's data. When the sum
        // equals the file size, the parser has neither skipped a byte nor used one twice.
        for (const TapBlock& b : *blocks) bytes += b.data.size() + 4;
        ASSERT_EQ(bytes, file.size());

        TapePlayer player;
        // Four insertions at most give 41 bytes, so ten blocks and under 81,000 edges: the cap
        // leaves ample room for these tapes.
        const auto built = player.load_tap(*blocks, 3'500'000, TapeLimits{.max_edges = 1'000'000});
        if (!built) continue;
        ASSERT_EQ(player.edge_total, player.edges.size());
        // Equal times are allowed, going back is not. Starting at 1 also covers a tape cut to
        // nothing, which parses to no blocks and builds no edges.
        for (size_t i = 1; i < player.edges.size(); ++i) ASSERT_LE(player.edges[i - 1].time, player.edges[i].time);
    }
    EXPECT_GT(parsed_ok, 0u);  // the mutations must not all be fatal, or the build side goes untested
}

}  // namespace
