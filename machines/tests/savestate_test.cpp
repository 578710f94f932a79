// The savestate envelope: its header, every reading failure in check order, compressed and raw payloads,
// hostile zstd streams, and a fixed-seed mutation run over whole savestates.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/version.h"
#include "machines/cpu_record.h"
#include "machines/savestate.h"
#include "machines/state_codec.h"
#include "spectrum/ay.h"
#include "spectrum/ula.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An envelope put together by hand: magic, version, creator, marker, flags, then the body.
Bytes envelope(uint16_t version, std::string_view creator, uint8_t marker, uint8_t flags, const Bytes& body = {}) {
    // Nine fixed bytes surround the creator: four of magic, two of version with the low byte
    // first, one length, then marker and flags behind the text. With a creator of n bytes the
    // marker sits at 7 + n and the body starts at 9 + n. The length is a single byte, so a creator
    // longer than 255 would get a wrong length.
    Bytes b{'O',
            'L',
            'S',
            'V',
            static_cast<uint8_t>(version),
            static_cast<uint8_t>(version >> 8),
            static_cast<uint8_t>(creator.size())};
    b.insert(b.end(), creator.begin(), creator.end());
    b.push_back(marker);
    b.push_back(flags);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Returns the file by value, and gtest's ASSERT macros work only in void functions, so a failed
// write goes to fatal instead.
Bytes written(uint8_t marker, const Bytes& payload, bool compress) {
    auto file = write_savestate_envelope(marker, payload, compress);
    if (!file) fatal("test fixture: {}", file.error().message());
    return *file;
}

// The zstd stream of a payload, as the writer makes it.
Bytes zstd_of(const Bytes& payload) {
    const Bytes file = written(2, payload, true);
    // Byte 6 is the creator's length, so this skips the whole header whatever the version string
    // is: a creator of 5 bytes puts the stream at offset 14.
    return Bytes(file.begin() + 9 + file[6], file.end());
}

// The tail follows a complete frame, so whatever the reader says about it comes after the first
// frame has already decoded.
Bytes zstd_then(const Bytes& payload, const Bytes& tail) {
    Bytes z = zstd_of(payload);
    z.insert(z.end(), tail.begin(), tail.end());
    return z;
}

// Only the last byte goes, so the frame still starts correctly and the decoder runs out of input
// instead of rejecting its descriptor.
Bytes zstd_cut_short(const Bytes& payload) {
    Bytes z = zstd_of(payload);
    z.pop_back();
    return z;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes, all from 0 to 6, on
// every platform.
Bytes pseudo_random(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen() % 7);  // few symbols, so it compresses somewhat
    return b;
}

TEST(SavestateEnvelope, HeaderHoldsMagicVersionCreatorMarkerAndFlags) {
    // The creator is the program's own version, the one --version shows.
    const std::string_view creator = kKorvaleVersion;
    EXPECT_EQ(savestate_creator(), creator);
    // A raw file is predictable to the last byte, so it is compared whole; its flags are 0.
    EXPECT_EQ(written(3, {0xAA, 0xBB}, false), envelope(2, creator, 3, 0, {0xAA, 0xBB}));
    const Bytes packed = written(6, {0xAA, 0xBB}, true);
    // Must hold before the slice below, which would otherwise run past the end. Only the header is
    // compared, with flag bit 0 set, because the compressed bytes are up to the zstd library.
    ASSERT_GT(packed.size(), 9 + creator.size());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 9 + creator.size()), envelope(2, creator, 6, 1));
}

// The message is compared in full, so rewording an error in the reader means changing it here.
// Test names carry only an index, and `what` identifies the case in the failure output.
struct ReadFailureCase {
    std::string what;
    Bytes file;
    uint8_t expected_marker;
    std::string message;
};

class EnvelopeReadFailure : public testing::TestWithParam<ReadFailureCase> {};

TEST_P(EnvelopeReadFailure, GivesTheFirstFailingCheck) {
    const ReadFailureCase& c = GetParam();
    const auto payload = read_savestate_envelope(c.file, c.expected_marker);
    ASSERT_FALSE(payload.ok()) << c.what;
    EXPECT_EQ(payload.error().message(), c.message) << c.what;
}

// `at` must lie inside the file; it is not checked.
Bytes with_magic_byte(Bytes file, size_t at, uint8_t value) {
    file[at] = value;
    return file;
}

// Changes the length byte but not the text, so the header claims a creator that is not there. For
// "abc" the file has 12 bytes, and a claimed length of 4 would need 13.
Bytes with_creator_length(Bytes file, uint8_t n) {
    file[6] = n;
    return file;
}

// Several files have more than one fault, which is what pins the order: magic, version, header
// length, known marker, matching marker, then the zstd stream. Fewer than six bytes count as bad
// magic even when the letters match. Version 3 in a six-byte file is reported as newer, not as
// truncated, and 0x0102 reads as 1 * 256 + 2 = 258, so both version bytes count.
INSTANTIATE_TEST_SUITE_P(
    InCheckOrder, EnvelopeReadFailure,
    testing::Values(
        ReadFailureCase{"empty file", {}, 2, "not a Korvale savestate (bad magic)"},
        ReadFailureCase{
            "five bytes of magic and version", {'O', 'L', 'S', 'V', 2}, 2, "not a Korvale savestate (bad magic)"},
        ReadFailureCase{"other magic", with_magic_byte(envelope(2, "x", 2, 0, Bytes(40, 0)), 3, 'W'), 2,
                        "not a Korvale savestate (bad magic)"},
        ReadFailureCase{"magic only, then version", {'O', 'L', 'S', 'V', 2, 0}, 2, "truncated savestate header"},
        ReadFailureCase{"older version", envelope(1, "0.1.0", 2, 0), 2,
                        "savestate format v1 is older — the save/load format has changed since it was written "
                        "(this build reads v2)"},
        ReadFailureCase{"newer version reported before the length",
                        {'O', 'L', 'S', 'V', 3, 0},
                        2,
                        "savestate format v3 is newer — update Korvale to load it (this build reads v2)"},
        ReadFailureCase{"version 0x0102", envelope(0x0102, "", 2, 0), 2,
                        "savestate format v258 is newer — update Korvale to load it (this build reads v2)"},
        ReadFailureCase{"creator of 200 bytes in a file of 100",
                        with_creator_length(envelope(2, std::string(91, 'c'), 2, 0), 200), 2,
                        "truncated savestate header"},
        ReadFailureCase{"creator leaves no room for the flags", with_creator_length(envelope(2, "abc", 2, 0), 4), 2,
                        "truncated savestate header"},
        ReadFailureCase{"marker 0", envelope(2, "0.1.0", 0, 0), 2, "savestate has unknown machine marker 0"},
        ReadFailureCase{"marker 7, which would also mismatch", envelope(2, "0.1.0", 7, 0), 2,
                        "savestate has unknown machine marker 7"},
        ReadFailureCase{"48K file in a 128K", envelope(2, "0.9.5-beta5", 2, 0, {1, 2}), 3,
                        "savestate is for Spectrum 48K (created by Korvale 0.9.5-beta5), but the current machine is "
                        "Spectrum 128K"},
        ReadFailureCase{"+2A file in a +3", envelope(2, "v", 4, 0), 5,
                        "savestate is for Spectrum +2A (created by Korvale v), but the current machine is Spectrum +3"},
        ReadFailureCase{"creator that is not UTF-8 shows as ?", envelope(2, "a\xFF", 6, 0), 1,
                        "savestate is for Spectrum Next (created by Korvale ?), but the current machine is "
                        "Spectrum 16K"},
        ReadFailureCase{"compressed flag with nothing behind", envelope(2, "0.1.0", 2, 1), 2, "incomplete frame"},
        ReadFailureCase{"compressed stream cut short", envelope(2, "c", 2, 1, zstd_cut_short(pseudo_random(5000, 1))),
                        2, "incomplete frame"},
        ReadFailureCase{"a few stray bytes after the frame", envelope(2, "c", 2, 1, zstd_then({1, 2, 3}, {0x28, 0xB5})),
                        2, "incomplete frame"},
        ReadFailureCase{"garbage after the frame",
                        envelope(2, "c", 2, 1, zstd_then({1, 2, 3}, {'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'})), 2,
                        "Unknown frame descriptor"},
        ReadFailureCase{"compressed flag over raw bytes", envelope(2, "c", 2, 1, Bytes(64, 0x11)), 2,
                        "Unknown frame descriptor"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct ReadSuccessCase {
    std::string what;
    Bytes file;
    uint8_t expected_marker;
    Bytes payload;
};

class EnvelopeRead : public testing::TestWithParam<ReadSuccessCase> {};

// The ASSERT has to come first, since there is a payload to compare only when the read succeeded.
TEST_P(EnvelopeRead, ReturnsThePayload) {
    const ReadSuccessCase& c = GetParam();
    const auto payload = read_savestate_envelope(c.file, c.expected_marker);
    ASSERT_TRUE(payload.ok()) << c.what << ": " << payload.error().message();
    EXPECT_EQ(*payload, c.payload) << c.what;
}

// Only bit 0 of the flags selects decompression: 0xFE has it clear, so the body comes back as it
// stands. The creator's encoding does not matter to a load that succeeds, and consecutive frames
// are joined into one payload.
INSTANTIATE_TEST_SUITE_P(
    Accepted, EnvelopeRead,
    testing::Values(ReadSuccessCase{"header with no payload", envelope(2, "0.1.0", 2, 0), 2, {}},
                    ReadSuccessCase{"other flag bits ignored", envelope(2, "x", 5, 0xFE, {9, 8, 7}), 5, {9, 8, 7}},
                    ReadSuccessCase{"creator that is not UTF-8", envelope(2, "\xC3", 1, 0, {4}), 1, {4}},
                    ReadSuccessCase{"two frames back to back",
                                    envelope(2, "x", 2, 1, zstd_then({1, 2, 3}, zstd_of({4, 5}))), 2,
                                    Bytes{1, 2, 3, 4, 5}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SavestateEnvelope, CompressedAndRawRoundTripsGiveThePayloadBack) {
    // Nothing at all, a single byte, data that compresses only somewhat, and a long run that
    // compresses very well.
    const std::vector<Bytes> payloads = {{}, {0x42}, pseudo_random(100'000, 7), Bytes(200'000, 0)};
    for (const Bytes& payload : payloads) {
        for (bool compress : {false, true}) {
            const Bytes file = written(4, payload, compress);
            const auto back = read_savestate_envelope(file, 4);
            ASSERT_TRUE(back.ok()) << back.error().message();
            EXPECT_EQ(*back, payload) << payload.size() << " bytes, compress " << compress;
        }
    }
    // The round trips would also pass if the writer ignored `compress`; 200,000 zeros fitting in
    // under 1000 bytes shows that it does not.
    EXPECT_LT(written(4, Bytes(200'000, 0), true).size(), 1000u);
}

TEST(SavestateEnvelope, WritingForNoMachineFails) {
    // The values just outside the markers 1 to 6 that the other tests use.
    for (uint8_t marker : {0, 7}) {
        const auto file = write_savestate_envelope(marker, Bytes{1}, false);
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().message(),
                  fmt::format("cannot write a savestate for unknown machine marker {}", marker));
    }
}

// The cap counts decompressed bytes over the whole stream, not per frame.
struct BombCase {
    std::string what;
    Bytes stream;
    size_t cap;
};

class ZstdBomb : public testing::TestWithParam<BombCase> {};

TEST_P(ZstdBomb, StopsAtTheCap) {
    const BombCase& c = GetParam();
    const auto out = decompress_zstd_frames(c.stream, c.cap);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error().message(), fmt::format("savestate payload decompresses to more than {} bytes", c.cap));
}

Bytes repeated(const Bytes& frame, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// The small frames hold 1024 bytes each, far below the cap of 1,048,576. The first 1024 of them
// fill it exactly and the next one exceeds it, so a limit applied to each frame separately would
// let all 2,048,000 bytes through.
INSTANTIATE_TEST_SUITE_P(
    Streams, ZstdBomb,
    testing::Values(BombCase{"one frame of zeros past the cap", zstd_of(Bytes(3 << 20, 0)), size_t{1} << 20},
                    BombCase{"an endless run of small frames", repeated(zstd_of(Bytes(1024, 0x5A)), 2000), 1 << 20},
                    BombCase{"one byte over", zstd_of(Bytes(4097, 1)), 4096}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The payload's buffer grows towards the cap but never reserves past it.
TEST(ZstdFrames, NeverReservesMoreThanTheCap) {
    // Two of the caps are not powers of two, so a buffer that simply doubled would overshoot them.
    for (const size_t cap : {size_t{4096}, size_t{100000}, size_t{300001}}) {
        const auto out = decompress_zstd_frames(zstd_of(Bytes(cap, 0x33)), cap);
        ASSERT_TRUE(out.ok()) << cap << ": " << out.error().message();
        EXPECT_EQ(out->size(), cap);
        // The size already equals the cap, so the capacity has to match it exactly.
        EXPECT_LE(out->capacity(), cap);
    }
}

// The counterpart of the 4097-byte bomb: the limit itself is still allowed.
TEST(ZstdFrames, ExactlyTheCapIsAccepted) {
    const auto out = decompress_zstd_frames(zstd_of(Bytes(4096, 1)), 4096);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, Bytes(4096, 1));
}

// ---- Mutated savestates only ever give errors or values.

struct FuzzPayload {
    Ula ula;
    UlaPort port;
    Ay ay;
    std::vector<std::optional<std::string>> labels;
    std::vector<uint8_t> ram;
    ClassicInterface interface = ClassicInterface::None;
};
// The field list the state codec goes through for this record; a new member of FuzzPayload has to
// be named here to take part in the fuzzing.
template <class V>
void visit_fields(V& v, FuzzPayload& r) {
    v("ula", r.ula);
    v("port", r.port);
    v("ay", r.ay);
    v("labels", r.labels);
    v("ram", r.ram);
    v("interface", r.interface);
}

// The CPU comes first and the record second, the order in which expect_decodes_faithfully_or_fails
// reads them back.
Bytes fuzz_seed_payload() {
    Cpu cpu;
    cpu.inner.pc = 0x8000;
    cpu.inner.prefix = 0xFD;
    cpu.frame_ts = 1234;
    FuzzPayload p;
    p.ula.hc = 100;
    p.port.border = 3;
    p.ay.regs[7] = 0x38;
    // A present label, an absent one, and one ending in a two-byte UTF-8 character that a single
    // changed byte can break.
    p.labels = {std::string("side A"), std::nullopt, std::string("caf\xC3\xA9")};
    p.ram = pseudo_random(300, 3);
    p.interface = ClassicInterface::Sinclair2;
    StateWriter w;
    encode_cpu(w, cpu);
    w.write(p);
    return w.bytes;
}

// The bytes a successful decode consumed, written again; a decode that accepted bytes it then wrote differently
// would have misread something. (A CMOS or BM1 tag is rewritten as NMOS, so the blob's tag is compared apart.)
void expect_decodes_faithfully_or_fails(const Bytes& payload, const std::string& what) {
    StateReader r(payload);
    auto cpu = decode_cpu(r);
    FuzzPayload p;
    r.read(p);
    // Both reads have run by now, and either may have failed. The message is taken from the reader
    // in both cases, so a failure in decode_cpu has to be recorded there too.
    if (!cpu.ok() || !r.ok()) {
        EXPECT_FALSE(r.error().message().empty()) << what;
        return;
    }
    StateWriter w;
    encode_cpu(w, *cpu);
    w.write(p);
    // Bytes left over after the record are not an error here, so only the part actually read is
    // compared.
    const size_t consumed = payload.size() - r.remaining();
    // The tag is stored as an eight-byte length, low byte first, and then its letters. BM1 ends at
    // 8 + 3 = 11, while the rewritten NMOS ends at 12, the offset used for `w.bytes` below.
    const size_t tag_end = 8 + payload[0];  // the decoder accepted the tag, so its length is small
    // Equal lengths are required before std::equal, which gets no end for the second range and
    // could read past the payload.
    ASSERT_EQ(w.bytes.size() - 12, consumed - tag_end) << what;
    EXPECT_TRUE(std::equal(w.bytes.begin() + 12, w.bytes.end(), payload.begin() + tag_end)) << what;
}

TEST(SavestateFuzz, MutatedFilesGiveErrorsOrFaithfulValues) {
    const Bytes payload = fuzz_seed_payload();
    // Even rounds damage the raw file, where changes to the body go straight to the state
    // decoders; odd rounds damage the compressed one, where they meet zstd first.
    const std::vector<Bytes> seeds = {written(2, payload, false), written(2, payload, true)};
    // Draws are reduced with % instead of a standard distribution, whose results differ between
    // libraries, so a failing round number can be reproduced anywhere.
    std::mt19937 gen(20240917);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes file = seeds[round % 2];
        const int edits = 1 + static_cast<int>(gen() % 4);
        // A truncation can empty the file, and the next draw would then divide by zero.
        for (int e = 0; e < edits && !file.empty(); ++e) {
            const size_t at = gen() % file.size();
            switch (gen() % 4) {
                case 0: file[at] ^= static_cast<uint8_t>(1u << (gen() % 8)); break;
                // May draw the value already there, so a file can come through its edits
                // unchanged.
                case 1: file[at] = static_cast<uint8_t>(gen()); break;
                case 2: file.resize(at); break;
                // Inserts before an existing byte, never at the very end, and shifts everything
                // behind it.
                case 3: file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(gen())); break;
            }
        }
        const auto body = read_savestate_envelope(file, 2);
        if (!body.ok()) {
            EXPECT_FALSE(body.error().message().empty());
            ++refused;
            continue;
        }
        expect_decodes_faithfully_or_fails(*body, fmt::format("round {}", round));
        // Counts envelopes that opened, including those whose payload then failed to decode.
        ++accepted;
    }
    // Both outcomes must occur, or the mutations are not reaching the decoders.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

// Leaves out the envelope, so its checks and zstd cannot stop the damage before the state decoders
// see it. Each round makes a single edit to a fresh copy.
TEST(SavestateFuzz, MutatedPayloadsGiveErrorsOrFaithfulValues) {
    const Bytes payload = fuzz_seed_payload();
    std::mt19937 gen(77);
    for (int round = 0; round < 3000; ++round) {
        Bytes p = payload;
        const size_t at = gen() % p.size();
        // One round in three cuts the payload short; the others overwrite one byte and keep the
        // length.
        if (round % 3 == 0) {
            p.resize(at);
        } else {
            p[at] = static_cast<uint8_t>(gen());
        }
        // A cut at offset 0 leaves nothing to decode, and that round is skipped.
        if (p.empty()) continue;
        expect_decodes_faithfully_or_fails(p, fmt::format("round {}", round));
    }
}

}  // namespace
