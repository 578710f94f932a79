#include "machines/savestate.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <string>

#include "common/bounded_buffer.h"
#include "common/file_reader.h"
#include "common/log.h"
#include "common/version.h"
#include "machines/state_codec.h"

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'O', 'L', 'S', 'V'};
constexpr std::string_view kCreator = kKorvaleVersion;
static_assert(kCreator.size() <= 255, "the creator length is one byte");
constexpr int kCompressionLevel = 3;
constexpr size_t kCompressChunk = 32768;
constexpr size_t kDecompressChunk = 8192;
constexpr uint8_t kFlagCompressed = 0x01;

constexpr std::array<std::string_view, 6> kMachineNames = {"Spectrum 16K", "Spectrum 48K", "Spectrum 128K",
                                                           "Spectrum +2A", "Spectrum +3",  "Spectrum Next"};

bool valid_marker(uint8_t marker) { return marker >= 1 && marker <= kMachineNames.size(); }

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Result<std::vector<uint8_t>> compress_zstd(std::span<const uint8_t> payload) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return Error("zstd: cannot create a compression context");
    const size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    if (ZSTD_isError(set)) return Error::make("zstd: {}", ZSTD_getErrorName(set));
    std::vector<uint8_t> out;
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    for (;;) {
        const size_t old = out.size();
        out.resize(old + kCompressChunk);
        ZSTD_outBuffer o{out.data() + old, kCompressChunk, 0};
        const size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end);
        out.resize(old + o.pos);
        if (ZSTD_isError(left)) return Error::make("zstd: {}", ZSTD_getErrorName(left));
        if (left == 0) return out;
    }
}

}  // namespace

std::string_view savestate_creator() { return kCreator; }

std::string_view savestate_machine_name(uint8_t marker) {
    if (!valid_marker(marker)) fatal("savestate_machine_name: marker {} names no machine", marker);
    return kMachineNames[marker - 1];
}

Result<std::vector<uint8_t>> write_savestate_envelope(uint8_t machine_marker, std::span<const uint8_t> payload,
                                                      bool compress) {
    if (!valid_marker(machine_marker))
        return Error::make("cannot write a savestate for unknown machine marker {}", machine_marker);
    std::vector<uint8_t> packed;
    if (compress) {
        try {
            auto c = compress_zstd(payload);
            if (!c) return c.error();
            packed = std::move(*c);
        } catch (const std::bad_alloc&) {
            return Error("out of memory compressing the savestate payload");
        }
    }
    const std::span<const uint8_t> body = compress ? std::span<const uint8_t>(packed) : payload;

    std::vector<uint8_t> file;
    file.reserve(9 + kCreator.size() + body.size());
    file.insert(file.end(), kMagic.begin(), kMagic.end());
    file.push_back(kSavestateFormatVersion & 0xFF);
    file.push_back(kSavestateFormatVersion >> 8);
    file.push_back(static_cast<uint8_t>(kCreator.size()));
    file.insert(file.end(), kCreator.begin(), kCreator.end());
    file.push_back(machine_marker);
    file.push_back(compress ? kFlagCompressed : 0);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

Result<std::vector<uint8_t>> read_savestate_envelope(std::span<const uint8_t> file, uint8_t expected_marker) {
    if (!valid_marker(expected_marker))
        fatal("read_savestate_envelope: expected marker {} names no machine", expected_marker);
    if (file.size() < 6 || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
        return Error("not a Korvale savestate (bad magic)");
    const uint16_t version = file[4] | file[5] << 8;
    if (version != kSavestateFormatVersion) {
        const char* age = version < kSavestateFormatVersion
                              ? "older — the save/load format has changed since it was written"
                              : "newer — update Korvale to load it";
        return Error::make("savestate format v{} is {} (this build reads v{})", version, age, kSavestateFormatVersion);
    }
    if (file.size() == 6 || file.size() < size_t{file[6]} + 9) return Error("truncated savestate header");
    const size_t creator_len = file[6];
    const std::span<const uint8_t> creator_bytes = file.subspan(7, creator_len);
    const std::string creator =
        find_utf8_fault(creator_bytes) ? std::string("?") : std::string(creator_bytes.begin(), creator_bytes.end());
    const uint8_t marker = file[7 + creator_len];
    const uint8_t flags = file[8 + creator_len];
    if (!valid_marker(marker)) return Error::make("savestate has unknown machine marker {}", marker);
    if (marker != expected_marker)
        return Error::make("savestate is for {} (created by Korvale {}), but the current machine is {}",
                           savestate_machine_name(marker), creator, savestate_machine_name(expected_marker));
    logger("machines::state")
        ->debug("loading savestate: format v{}, {}, created by Korvale {}", version, savestate_machine_name(marker),
                creator);

    const std::span<const uint8_t> body = file.subspan(9 + creator_len);
    if (!(flags & kFlagCompressed)) return std::vector<uint8_t>(body.begin(), body.end());
    return decompress_zstd_frames(body, kMaxSavestatePayload);
}

Result<std::vector<uint8_t>> decompress_zstd_frames(std::span<const uint8_t> input, size_t max_output) {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return Error("zstd: cannot create a decompression context");
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(kDecompressChunk);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    size_t hint = 1;  // non-zero: no frame has ended yet, so empty input is an incomplete frame
    bool output_full = false;
    while (in.pos < in.size || (hint != 0 && output_full)) {
        const size_t in_before = in.pos;
        ZSTD_outBuffer o{piece.data(), piece.size(), 0};
        hint = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(hint)) return Error(ZSTD_getErrorName(hint));
        // Decoded a piece at a time into a buffer that never reserves past the cap, so a bomb stops there.
        switch (append_within(out, std::span<const uint8_t>(piece.data(), o.pos), max_output)) {
            case Growth::Appended: break;
            case Growth::PastLimit:
                return Error::make("savestate payload decompresses to more than {} bytes", max_output);
            case Growth::OutOfMemory: return Error("out of memory decompressing the savestate payload");
        }
        output_full = o.pos == o.size;
        // The decoder always moves one way or the other; standing still would loop forever.
        if (in.pos == in_before && o.pos == 0) break;
    }
    if (hint != 0) return Error("incomplete frame");
    return out;
}

Result<std::vector<uint8_t>> read_savestate_file(const std::filesystem::path& path) {
    return read_regular_file(path, kMaxSavestatePayload, [](uint64_t size) {
        return Error::make("the file has {} bytes, more than a savestate can hold", size);
    });
}
