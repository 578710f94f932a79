/*
 * Assembles TZX tape images byte by byte, hands them to parse_tzx and compares the returned
 * blocks, or the full error text, with values written out by hand. Small byte helpers build the
 * blocks, and tables of cases drive the parametrised tests for the header, cut-off blocks, skipped
 * blocks and generalized data. Two low-level readers are also called directly, to check how they
 * move the position they are given. The last test edits a valid tape at random and passes whatever
 * still parses on to TapePlayer. Error texts are matched whole, so rewording one in the reader
 * means changing it here too.
 */
#include "spectrum/tzx_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "spectrum/tape_player.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<TzxBlock>;

// Seven signature characters, the 0x1A marker, major version 1 and minor version 20. These ten
// bytes alone are a valid tape with no blocks.
const Bytes kHeader{'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 0x01, 0x14};

// Blocks are joined with nothing between them, so each must bring its own id and length fields.
// The function shares its name with the scope in tzx::Pause; that still resolves, because a name
// before :: is looked up only among namespaces and types.
Bytes tzx(std::initializer_list<Bytes> blocks) {
    Bytes out = kHeader;
    for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The parentheses select the count-and-value constructor; braces would mean a list of two
// elements.
Bytes repeat(size_t n, uint8_t value) { return Bytes(n, value); }

// The left operand is taken by value, so adding to a shared constant such as kPilotOnly extends a
// copy and leaves the constant as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The little-endian bytes of a value.
Bytes le(uint64_t value, int size) {
    Bytes b;
    // The multiplication binds tighter than the shift, so byte i is the value shifted right by 8 *
    // i: le(1000, 2) gives 0xE8, 0x03. Bits above the requested size are dropped, and size must
    // not exceed 8, the width of the value.
    for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(value >> 8 * i));
    return b;
}

// A 0x19 block around a generalized body, with its length field.
Bytes generalized(const Bytes& body) { return Bytes{0x19} + le(body.size(), 4) + body; }

struct HeaderCase {
    const char* what;
    Bytes file;
    // An empty text means the file must parse and give no blocks.
    std::string error;
};

class TzxHeader : public testing::TestWithParam<HeaderCase> {};

// An empty file also lacks the signature, yet the size error must win. The later failing cases
// have ten bytes and break one field while those before it stay right, so each text belongs to one
// check.
TEST_P(TzxHeader, IsCheckedInOrder) {
    const auto parsed = parse_tzx(GetParam().file);
    if (GetParam().error.empty()) {
        // ASSERT leaves the test here on failure, because the next line looks into a result that
        // exists only on success.
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_TRUE(parsed->empty());
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), GetParam().error);
    }
}

// Nine good bytes are one short of the minimum. Major versions 0 and 2 sit on both sides of the
// accepted 1, while minor 0xFF shows that the minor version is not restricted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TzxHeader,
    testing::Values(HeaderCase{"empty", {}, "TZX file too short (0 bytes)"},
                    HeaderCase{"nine bytes", Bytes(kHeader.begin(), kHeader.end() - 1), "TZX file too short (9 bytes)"},
                    HeaderCase{"signature",
                               {'Z', 'X', 'T', 'a', 'p', 'f', '!', 0x1A, 1, 0},
                               "not a TZX file: missing 'ZXTape!' signature"},
                    HeaderCase{"marker",
                               {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1B, 1, 0},
                               "not a TZX file: missing 0x1A end-of-text marker"},
                    HeaderCase{"major 2",
                               {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 2, 0},
                               "unsupported TZX major version 2 (only v1.x supported)"},
                    HeaderCase{"major 0",
                               {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 0, 20},
                               "unsupported TZX major version 0 (only v1.x supported)"},
                    HeaderCase{"any minor, no blocks", {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 1, 0xFF}, ""}));

// All the blocks share one file, so a block read with the wrong size shifts everything after it
// and the comparison fails. Repeated-byte values such as 0x0101 and 0x0202 differ from field to
// field, which exposes fields that were swapped.
TEST(TzxBlocks, KnownBlocksKeepTheirFields) {
    // Words are little-endian: 0x78, 0x08 is 0x0878, or 2168, and 0x97, 0x0C is 3223. Data lengths
    // in 0x11, 0x14 and 0x15 take three bytes, hence le(n, 3).
    const Bytes file = tzx({
        {0x10, 0xE8, 0x03, 0x02, 0x00, 0xFF, 0xAA},
        Bytes{0x11, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03, 0x04, 0x04, 0x05, 0x05, 0x06, 0x06, 0x07, 0x08, 0x08} +
            le(2, 3) + Bytes{0x12, 0x34},
        {0x12, 0x78, 0x08, 0x97, 0x0C},
        {0x13, 0x02, 0x9B, 0x02, 0xDF, 0x02},
        Bytes{0x14, 0x01, 0x01, 0x02, 0x02, 0x03, 0x04, 0x04} + le(1, 3) + Bytes{0xF0},
        Bytes{0x15, 0x4F, 0x00, 0x05, 0x00, 0x06} + le(2, 3) + Bytes{0x0F, 0xF0},
        {0x20, 0x34, 0x12},
        {0x21, 0x06, 'S', 'i', 'd', 'e', ' ', 'A'},
        {0x22},
        {0x24, 0x03, 0x00},
        {0x25},
        {0x2A, 0x00, 0x00, 0x00, 0x00},
        {0x2B, 0x01, 0x00, 0x00, 0x00, 0x02},
        {0x2B, 0x01, 0x00, 0x00, 0x00, 0x00},
        {0x30, 0x03, 'a', 'b', 'c'},
        {0x31, 0x05, 0x02, 'h', 'i'},
        {0x32, 0x03, 0x00, 0x01, 0x00, 0x00},
        {0x33, 0x01, 0x00, 0x01, 0x02},
        Bytes{0x5A} + repeat(9, 0x20),
    });
    const auto parsed = parse_tzx(file);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Member order is not always file order: in TurboData and PureData the pause comes before the
    // one-byte field that precedes it on tape. Any non-zero signal level becomes true, as the 2
    // shows. Blocks 0x30 to 0x33 and 0x5A all become a plain Info, with their contents dropped.
    const Blocks expected{
        tzx::StandardData{1000, {0xFF, 0xAA}},
        tzx::TurboData{0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0808, 0x07, {0x12, 0x34}},
        tzx::PureTone{2168, 3223},
        tzx::PulseSequence{{667, 735}},
        tzx::PureData{0x0101, 0x0202, 0x0404, 0x03, {0xF0}},
        tzx::DirectRecording{79, 5, 6, {0x0F, 0xF0}},
        tzx::Pause{0x1234},
        tzx::GroupStart{"Side A"},
        tzx::GroupEnd{},
        tzx::LoopStart{3},
        tzx::LoopEnd{},
        tzx::StopTape48K{},
        tzx::SetSignalLevel{true},
        tzx::SetSignalLevel{false},
        tzx::Info{},
        tzx::Info{},
        tzx::Info{},
        tzx::Info{},
        tzx::Info{},
    };
    // Compares count, order, block type and fields in one go.
    EXPECT_EQ(*parsed, expected);
}

// Block 0x2A lacks all four length bytes and 0x5A has one of its nine body bytes. Their contents
// are not used, so the reader accepts the overrun as the end of the tape, unlike the blocks in
// TzxTruncation.
TEST(TzxBlocks, UnreadLengthFieldsMayRunPastTheEnd) {
    for (const Bytes& last : {Bytes{0x2A}, Bytes{0x5A, 0x01}}) {
        const auto parsed = parse_tzx(tzx({last}));
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->size(), 1u);
    }
}

struct NameCase {
    const char* what;
    Bytes name;
    std::string text;
};

class GroupName : public testing::TestWithParam<NameCase> {};

TEST_P(GroupName, ReplacesInvalidUtf8) {
    // The name length is a single byte, so a case can hold at most 255 bytes. The cast is needed
    // because braces refuse a narrowing conversion.
    const Bytes block = Bytes{0x21, static_cast<uint8_t>(GetParam().name.size())} + GetParam().name;
    const auto parsed = parse_tzx(tzx({block}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    // std::get throws if the block has another type, which also fails the test.
    EXPECT_EQ(std::get<tzx::GroupStart>(parsed->front()).name, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupName,
    testing::Values(NameCase{"ascii", {'A', 'b'}, "Ab"}, NameCase{"two-byte letter", {0xC3, 0xA9}, "\xC3\xA9"},
                    NameCase{"four-byte sign", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
                    NameCase{"stray byte", {'A', 0xFF, 'B'}, "A\uFFFDB"},
                    NameCase{"cut-off sequence is one replacement", {0xE2, 0x82}, "\uFFFD"},
                    NameCase{"cut-off sequence before a letter", {0xF0, 0x9F, 'A'}, "\uFFFDA"},
                    NameCase{"overlong form, byte by byte", {0xE0, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD"},
                    NameCase{"surrogate, byte by byte", {0xED, 0xA0, 0x80}, "\uFFFD\uFFFD\uFFFD"},
                    NameCase{"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, "\uFFFD\uFFFD\uFFFD\uFFFD"}));

struct TruncationCase {
    Bytes block;
    std::string error;
};

class TzxTruncation : public testing::TestWithParam<TruncationCase> {};

TEST_P(TzxTruncation, GivesTheBlocksText) {
    // A good block first: a failure anywhere returns no blocks at all.
    const auto parsed = parse_tzx(tzx({{0x20, 0x01, 0x00}, GetParam().block}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), GetParam().error);
}

// Generalized bodies: pause, TOTP, NPP, ASP, TOTD, NPD, ASD, then the tables.
const Bytes kPilotOnly = le(0, 2) + le(2, 4) + Bytes{2, 1} + le(0, 4) + Bytes{0, 0};
// Nine one-bit symbols just spill into a second byte, so a test that supplies one stream byte is
// exactly one short.
const Bytes kDataOnly = le(0, 2) + le(0, 4) + Bytes{0, 0} + le(9, 4) + Bytes{1, 2};  // NB 1: 2 stream bytes

// Known blocks name the part that was cut. For skipped blocks the text depends on the place: a cut
// length or count field gives "unexpected end of TZX data", while a readable one with too few
// bytes behind it names the block id. In the generalized cases the outer length is right and the
// shortage lies inside the body: kPilotOnly needs a 5-byte symbol and two 3-byte runs, so the
// second run there has only two bytes. Block 0x4B claims 4294967295 bytes, to show that a huge
// length is reported the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, TzxTruncation,
    testing::Values(
        TruncationCase{{0x10, 0, 0, 0}, "0x10 StandardData header truncated"},
        TruncationCase{{0x10, 0, 0, 3, 0, 1, 2}, "0x10 StandardData body truncated"},
        TruncationCase{Bytes{0x11} + repeat(17, 0), "0x11 TurboData header truncated"},
        TruncationCase{Bytes{0x11} + repeat(15, 0) + le(1, 3), "0x11 TurboData body truncated"},
        TruncationCase{{0x12, 0, 0, 0}, "0x12 PureTone truncated"},
        TruncationCase{{0x13}, "0x13 PulseSequence count truncated"},
        TruncationCase{{0x13, 2, 1, 0, 2}, "0x13 PulseSequence pulses truncated"},
        TruncationCase{Bytes{0x14} + repeat(9, 0), "0x14 PureData header truncated"},
        TruncationCase{Bytes{0x14} + repeat(7, 0) + le(2, 3) + Bytes{1}, "0x14 PureData body truncated"},
        TruncationCase{Bytes{0x15} + repeat(7, 0), "0x15 DirectRecording header truncated"},
        TruncationCase{Bytes{0x15} + repeat(5, 0) + le(1, 3), "0x15 DirectRecording body truncated"},
        TruncationCase{{0x19, 0, 0, 0}, "0x19 GeneralizedData block length truncated"},
        TruncationCase{{0x19, 5, 0, 0, 0, 1, 2}, "0x19 GeneralizedData block body truncated"},
        TruncationCase{generalized(le(0, 2) + le(0, 4) + Bytes{0, 0}), "unexpected end of TZX data"},
        TruncationCase{generalized(kPilotOnly + Bytes{0, 1, 0}), "0x19 SYMDEF truncated"},
        TruncationCase{generalized(kPilotOnly + Bytes{0, 1, 0, 0, 0} + Bytes{0, 3, 0} + Bytes{0, 3}),
                       "0x19 PRLE entry truncated"},
        TruncationCase{generalized(kDataOnly + Bytes{0, 1, 0, 0, 2, 0} + Bytes{0xFF}), "0x19 data stream truncated"},
        TruncationCase{{0x20, 1}, "0x20 Pause truncated"}, TruncationCase{{0x21}, "0x21 GroupStart length truncated"},
        TruncationCase{{0x21, 3, 'a'}, "0x21 GroupStart name truncated"},
        TruncationCase{{0x24, 1}, "0x24 LoopStart truncated"},
        TruncationCase{{0x2B, 1, 0, 0, 0}, "0x2B SetSignalLevel truncated"},
        TruncationCase{{0x30}, "0x30 TextDescription length truncated"},
        TruncationCase{{0x30, 2, 'a'}, "0x30 TextDescription body truncated"},
        TruncationCase{{0x31, 5}, "0x31 MessageBlock header truncated"},
        TruncationCase{{0x31, 5, 2, 'a'}, "0x31 MessageBlock body truncated"},
        TruncationCase{{0x32, 0, 0}, "0x32 ArchiveInfo header truncated"},
        TruncationCase{{0x32, 3, 0, 'a'}, "0x32 ArchiveInfo body truncated"},
        TruncationCase{{0x33}, "0x33 HardwareType count truncated"},
        TruncationCase{{0x33, 1, 0, 0}, "0x33 HardwareType body truncated"},
        TruncationCase{{0x18, 1, 0, 0}, "unexpected end of TZX data"},
        TruncationCase{{0x18, 2, 0, 0, 0, 9}, "TZX unknown block 0x18 truncated"},
        TruncationCase{{0x4B, 0xFF, 0xFF, 0xFF, 0xFF}, "TZX unknown block 0x4B truncated"},
        TruncationCase{{0x23, 1}, "TZX unknown block 0x23 truncated"},
        TruncationCase{{0x26, 1}, "unexpected end of TZX data"},
        TruncationCase{{0x26, 2, 0, 1, 0, 2}, "TZX unknown block 0x26 truncated"},
        TruncationCase{{0x28, 1}, "unexpected end of TZX data"},
        TruncationCase{{0x28, 3, 0, 1, 2}, "TZX unknown block 0x28 truncated"},
        TruncationCase{Bytes{0x34} + repeat(7, 0), "TZX unknown block 0x34 truncated"},
        TruncationCase{Bytes{0x35} + repeat(19, 'n'), "unexpected end of TZX data"},
        TruncationCase{Bytes{0x35} + repeat(16, 'n') + le(2, 4) + Bytes{1}, "TZX unknown block 0x35 truncated"},
        TruncationCase{{0x40, 0, 1, 0}, "unexpected end of TZX data"},
        TruncationCase{{0x40, 0, 2, 0, 0, 1}, "TZX unknown block 0x40 truncated"}));

struct SkipCase {
    const char* what;
    Bytes block;
    uint8_t id;
};

class UnknownSkip : public testing::TestWithParam<SkipCase> {};

// The pause after the skipped block is found only if the skip took exactly the block's size.
TEST_P(UnknownSkip, SkipsByTheBlocksOwnSize) {
    const auto parsed = parse_tzx(tzx({GetParam().block, {0x20, 0x34, 0x12}}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, (Blocks{tzx::Unknown{GetParam().id}, tzx::Pause{0x1234}})) << GetParam().what;
}

// Much of the filler is 0x20, which is also the pause id, so a short skip can't go unnoticed. If
// 0x34 skipped 7 bytes instead of 8, the reader would see Pause 0x3420 and then a cut-off 0x12
// tone. The call sequence holds two entries, so 2 + 2 x 2 = 6 bytes follow its id.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownSkip,
    testing::Values(SkipCase{"jump: 2 bytes", {0x23, 0xFE, 0xFF}, 0x23},
                    SkipCase{"call sequence: 2 + 2 x count", {0x26, 0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF}, 0x26},
                    SkipCase{"return: nothing", {0x27}, 0x27},
                    SkipCase{"select: its 16-bit length", {0x28, 0x03, 0x00, 0x01, 0x02, 0x00}, 0x28},
                    SkipCase{"emulation info: 8 bytes", Bytes{0x34} + repeat(8, 0x20), 0x34},
                    SkipCase{"custom info: 16-byte name, 4-byte length",
                             Bytes{0x35} + repeat(16, 0x20) + le(2, 4) + Bytes{0x20, 0x20}, 0x35},
                    SkipCase{"snapshot: type, 3-byte length", Bytes{0x40, 0x01} + le(2, 3) + Bytes{0x20, 0x20}, 0x40},
                    SkipCase{"CSW recording: 4-byte length", Bytes{0x18} + le(3, 4) + Bytes{0x20, 0x20, 0x20}, 0x18},
                    SkipCase{"unlisted id: 4-byte length", Bytes{0x4B} + le(1, 4) + Bytes{0x20}, 0x4B}));

TEST(TzxGeneralized, KeepsTablesAndStream) {
    const Bytes body = le(1000, 2) + le(2, 4) + Bytes{2, 2} + le(10, 4) + Bytes{2, 2} +
                       Bytes{0x00, 0x78, 0x08, 0x00, 0x00} +        // pilot symbol 0: 2168, then the 0 that ends it
                       Bytes{0x01, 0x9B, 0x02, 0xDF, 0x02} +        // pilot symbol 1: 667, 735
                       Bytes{0x00, 0x97, 0x0C, 0x01, 0x01, 0x00} +  // runs: (0, 3223), (1, 1)
                       Bytes{0x00, 0x57, 0x03, 0x57, 0x03} +        // data symbol 0: 855, 855
                       Bytes{0x00, 0xAE, 0x06, 0xAE, 0x06} +        // data symbol 1: 1710, 1710
                       Bytes{0xA5, 0xC0};                           // 10 one-bit symbols
    const auto parsed = parse_tzx(tzx({generalized(body)}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The members are pilot symbols, runs, data symbols, stream, symbol count 10, pause 1000 and
    // bits per symbol 1. The first byte of each symbol definition is not kept: pilot symbol 1
    // starts with 0x01, yet only 667 and 735 appear.
    const tzx::GeneralizedData expected{
        {{2168}, {667, 735}}, {{0, 3223}, {1, 1}}, {{855, 855}, {1710, 1710}}, {0xA5, 0xC0}, 10, 1000, 1};
    EXPECT_EQ(*parsed, (Blocks{expected}));
}

// If reading went on from where the tables end, 0x20, 0x20, 0x22 would be taken as Pause 0x2220
// and the GroupEnd would be lost.
TEST(TzxGeneralized, NextBlockStartsAtTheLengthWhateverTheBodyHeld) {
    // TOTP 0 and TOTD 0: no tables; the two spare bytes inside the length are skipped.
    const Bytes body = le(5, 2) + le(0, 4) + Bytes{0, 0} + le(0, 4) + Bytes{0, 0} + Bytes{0x20, 0x20};
    const auto parsed = parse_tzx(tzx({generalized(body), {0x22}}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // An alphabet size of 0 stands for 256 only when its table is present; with a total of 0 the
    // symbol lists stay empty and the bits per symbol are 0.
    EXPECT_EQ(*parsed, (Blocks{tzx::GeneralizedData{{}, {}, {}, {}, 0, 5, 0}, tzx::GroupEnd{}}));
}

struct NbCase {
    uint8_t asd;  // 0 means 256
    uint8_t nb;
    // Three symbols of nb bits, rounded up to whole bytes: 3 bits each make 9 bits, so 2 bytes.
    size_t stream_bytes;  // for TOTD 3
};

class BitsPerSymbol : public testing::TestWithParam<NbCase> {};

TEST_P(BitsPerSymbol, IsTheCeilingOfLog2OfTheAlphabet) {
    const NbCase& c = GetParam();
    const size_t symbols = c.asd == 0 ? 256 : c.asd;
    // With zero pulses per symbol, each definition is just its leading byte, so the table is one
    // byte per symbol.
    const Bytes body = le(0, 2) + le(0, 4) + Bytes{0, 0} + le(3, 4) + Bytes{0, c.asd} + repeat(symbols, 0x00) +
                       repeat(c.stream_bytes, 0xFF);
    const auto parsed = parse_tzx(tzx({generalized(body)}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto& g = std::get<tzx::GeneralizedData>(parsed->front());
    EXPECT_EQ(g.nb, c.nb);
    EXPECT_EQ(g.stream.size(), c.stream_bytes);
    EXPECT_EQ(g.data_symbols.size(), symbols);
}

// The sizes sit on and just past powers of two, where the width changes: 4 needs 2 bits and 5
// needs 3, 128 needs 7 and 129 needs 8. A one-symbol alphabet needs no bits, so its stream is
// empty although three symbols are coded.
INSTANTIATE_TEST_SUITE_P(Cases, BitsPerSymbol,
                         testing::Values(NbCase{1, 0, 0}, NbCase{2, 1, 1}, NbCase{3, 2, 1}, NbCase{4, 2, 1},
                                         NbCase{5, 3, 2}, NbCase{8, 3, 2}, NbCase{9, 4, 2}, NbCase{128, 7, 3},
                                         NbCase{129, 8, 3}, NbCase{0, 8, 3}));

struct SymdefCase {
    Bytes bytes;
    uint8_t max_pulses;
    tzx::Symbol pulses;
};

class ReadSymdef : public testing::TestWithParam<SymdefCase> {};

TEST_P(ReadSymdef, StopsAtTheFirstZeroAndMovesOnByTheWholeDefinition) {
    // Starting at 1 shows that the reader works from the given position and not from the front of
    // the data.
    size_t pos = 1;  // a byte before the definition
    const Bytes data = Bytes{0xEE} + GetParam().bytes;
    const auto symbol = tzx_read_symdef(data, pos, GetParam().max_pulses);
    ASSERT_TRUE(symbol) << symbol.error().message();
    EXPECT_EQ(*symbol, GetParam().pulses);
    // One byte before the definition, its leading byte, then two bytes per possible pulse: for
    // three pulses the position ends at 8, even when a zero stopped the list early.
    EXPECT_EQ(pos, 2u + 2 * GetParam().max_pulses);
}

// In the first case the pulses are 5, 0, 7: the zero ends the list and the 7 is dropped, though
// its bytes are still passed over. With a maximum of 0 only the leading byte is consumed.
INSTANTIATE_TEST_SUITE_P(Cases, ReadSymdef,
                         testing::Values(SymdefCase{{0x03, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00}, 3, {5}},
                                         SymdefCase{{0x00, 0x00, 0x00, 0x09, 0x00}, 2, {}},
                                         SymdefCase{{0x02, 0x01, 0x01, 0x02, 0x00}, 2, {0x0101, 2}},
                                         SymdefCase{{0x00}, 0, {}}));

TEST(TzxReaders, ReportTheEndOfTheData) {
    const Bytes data{1, 2, 3, 4, 5};
    size_t pos = 1;
    const auto word = tzx_read_u32(data, pos);
    ASSERT_TRUE(word);
    EXPECT_EQ(*word, 0x05040302u);
    EXPECT_EQ(pos, 5u);
    // The first read ended exactly at the end of the data, so no bytes are left for this one.
    const auto past = tzx_read_u32(data, pos);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "unexpected end of TZX data");
    pos = 0;
    // Three pulses need 1 + 2 x 3 = 7 bytes, more than the five that exist even from the start.
    const auto symbol = tzx_read_symdef(data, pos, 3);
    ASSERT_FALSE(symbol);
    EXPECT_EQ(symbol.error().message(), "0x19 SYMDEF truncated");
}

TEST(TzxLimits, RefusesMoreBlocksThanTheLimit) {
    // Block 0x22 is an id with no body, so each repeated byte is a whole block and a file of about
    // a megabyte passes the limit by one. The expected text spells the number out and must change
    // along with kMaxTzxBlocks.
    const auto parsed = parse_tzx(kHeader + repeat(kMaxTzxBlocks + 1, 0x22));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "TZX file has more than 1000000 blocks");
}

// Mutated tapes: every input gives blocks or an error, and blocks that parse build a sane train.
TEST(TzxFuzz, MutatedFilesGiveBlocksOrAnError) {
    const Bytes base = tzx({
        {0x21, 0x03, 'o', 'n', 'e'},
        {0x10, 0x0A, 0x00, 0x03, 0x00, 0xFF, 0x01, 0xFE},
        Bytes{0x11, 0x78, 0x08, 0x9B, 0x02, 0xDF, 0x02, 0x57, 0x03, 0xAE, 0x06, 0x10, 0x00, 0x06, 0x01, 0x00} +
            le(2, 3) + Bytes{0x00, 0xFC},
        {0x24, 0x03, 0x00},
        {0x12, 0x10, 0x00, 0x05, 0x00},
        {0x13, 0x02, 0x20, 0x00, 0x30, 0x00},
        {0x25},
        Bytes{0x14, 0x57, 0x03, 0xAE, 0x06, 0x05, 0x02, 0x00} + le(1, 3) + Bytes{0xA0},
        Bytes{0x15, 0x4F, 0x00, 0x00, 0x00, 0x08} + le(1, 3) + Bytes{0x0F},
        generalized(le(1, 2) + le(1, 4) + Bytes{1, 1} + le(4, 4) + Bytes{2, 2} + Bytes{0, 0x10, 0} +
                    Bytes{0, 0x04, 0x00} + Bytes{0, 0x20, 0x00, 0x00, 0x00} + Bytes{0, 0x40, 0x00, 0x40, 0x00} +
                    Bytes{0xA0}),
        {0x2B, 0x01, 0x00, 0x00, 0x00, 0x01},
        {0x22},
        {0x30, 0x02, 'h', 'i'},
        {0x32, 0x02, 0x00, 0x00, 0x00},
        {0x23, 0x01, 0x00},
        {0x2A, 0x00, 0x00, 0x00, 0x00},
        {0x20, 0x00, 0x00},
        {0x12, 0x10, 0x00, 0x01, 0x00},
    });
    // The unedited tape must parse, or the edits would start from a file that is already broken.
    ASSERT_TRUE(parse_tzx(base));
    // The seed is fixed and the standard defines the output of mt19937, so a failing iteration
    // comes back on every run.
    std::mt19937 rng(19870512);
    size_t built_ok = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        Bytes file = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Edits stay behind the header, so the header checks can't reject the file first. The
            // + 1 allows the position one past the end, and keeps the divisor non-zero once a cut
            // has left nothing but the header.
            const size_t at = kHeader.size() + rng() % (file.size() - kHeader.size() + 1);
            switch (rng() % 4) {
                case 0:
                    // The position may be one past the end, where there is no byte to overwrite;
                    // the erase below has the same guard.
                    if (at < file.size()) file[at] = static_cast<uint8_t>(rng());
                    break;
                // The position is never beyond the end, so this only shortens the file or leaves
                // it alone.
                case 1: file.resize(at); break;
                case 2: file.insert(file.begin() + at, static_cast<uint8_t>(rng())); break;
                case 3:
                    if (at < file.size()) file.erase(file.begin() + at);
                    break;
            }
        }
        const auto blocks = parse_tzx(file);
        if (!blocks) {
            EXPECT_FALSE(blocks.error().message().empty());
            continue;
        }
        for (bool mode_48k : {false, true}) {
            // A fresh player for each mode, so that nothing built for one mode can affect the
            // checks of the other.
            TapePlayer player;
            // Edits can raise the loop count and the pulse count of the tone inside it to 65535
            // each, over four billion pulses together. The low limits are there to stop such a
            // tape early.
            const auto built = player.load_tzx(*blocks, 3'500'000, mode_48k,
                                               TapeLimits{.max_edges = 200'000, .max_build_steps = 100'000});
            // Refusing a tape that parsed is an accepted outcome; the checks below apply only to
            // trains that were built.
            if (!built) continue;
            ++built_ok;
            ASSERT_EQ(player.edge_total, player.edges.size());
            // The length is the time of the last edge, or 0 for a train without edges.
            ASSERT_EQ(player.length, player.edges.empty() ? 0 : player.edges.back().time);
            // Starting at 1 skips trains with no edge or a single one. Equal neighbouring times
            // are allowed, but time must never run backwards.
            for (size_t i = 1; i < player.edges.size(); ++i) {
                ASSERT_LE(player.edges[i - 1].time, player.edges[i].time);
            }
        }
    }
    EXPECT_GT(built_ok, 0u);  // the mutations must not all be fatal, or the build side goes untested
}

}  // namespace
