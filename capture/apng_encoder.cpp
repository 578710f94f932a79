/*
 * Turns a channel of RGB frames into an animated PNG, one chunk at a time. encode_apng creates the
 * file, has an ApngWriter emit the signature, IHDR and acTL, then feeds it frames, row-repeated in
 * a scratch buffer where needed. The writer compresses each frame as a zlib stream of its own and
 * passes it to write_chunk, which adds length and CRC. write_header must succeed before
 * write_frame because it sets up the zlib state, and finish comes last because it closes the file.
 * Once IHDR is out, an early return still attempts an IEND through the writer's destructor.
 */
#include "capture/apng_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "capture/output_file.h"

namespace {

// PNG integers are stored most significant byte first: 640 (0x280) goes out as 00 00 02 80.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

struct ApngLayout {
    uint32_t width;
    uint32_t height;
    uint32_t frames;  // declared in acTL
    uint16_t delay_den;
};

// Debian's libpng has no APNG support, so the acTL, fcTL and fdAT chunks are written here by hand.
class ApngWriter {
public:
    ApngWriter(OutputFile& file, ApngLayout layout) : file_(file), layout_(layout) {}
    ApngWriter(const ApngWriter&) = delete;
    // encode_apng declares the writer after the file, so this runs while the file is still open.
    // finished_ prevents a second IEND, and started_ prevents one in a file that never got its
    // IHDR.
    ~ApngWriter() {
        if (started_ && !finished_) (void)write_chunk("IEND", {});
        if (deflating_) deflateEnd(&zs_);
    }

    Result<void> write_header() {
        constexpr uint32_t max_size = 0x7FFFFFFF;
        if (layout_.width == 0 || layout_.height == 0 || layout_.width > max_size || layout_.height > max_size) {
            return Error::make("image size {}x{} is invalid", layout_.width, layout_.height);
        }
        if (deflateInit(&zs_, Z_DEFAULT_COMPRESSION) != Z_OK) return Error("cannot set up zlib");
        deflating_ = true;
        static constexpr std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (auto r = file_.write(signature); !r) return r;
        std::vector<uint8_t> ihdr;
        put_u32(ihdr, layout_.width);
        put_u32(ihdr, layout_.height);
        ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // depth 8, RGB, deflate, filter set 0, no interlace
        if (auto r = write_chunk("IHDR", ihdr); !r) return r;
        started_ = true;
        std::vector<uint8_t> actl;
        put_u32(actl, layout_.frames);
        put_u32(actl, 0);  // plays: loop forever
        return write_chunk("acTL", actl);
    }

    Result<void> write_frame(std::span<const uint8_t> rgb) {
        // Widened before multiplying: 65536 x 65536 RGB needs 12884901888 bytes, which would wrap
        // to 0 in 32 bits.
        const uint64_t needed = uint64_t{layout_.width} * 3 * layout_.height;
        if (rgb.size() != needed) return Error::make("frame is {} bytes, the image needs {}", rgb.size(), needed);
        // acTL has already promised this number, so an extra frame is refused.
        if (written_ == layout_.frames) return Error::make("all {} declared frames are written", layout_.frames);
        // Compressing before fcTL is written means a zlib failure leaves no control chunk without
        // data and uses up no sequence number.
        if (auto r = compress(rgb); !r) return r;

        std::vector<uint8_t> fctl;
        // fcTL and fdAT share one counter. Three frames give fcTL 0, IDAT, fcTL 1, fdAT 2, fcTL 3,
        // fdAT 4.
        put_u32(fctl, sequence_++);
        put_u32(fctl, layout_.width);
        put_u32(fctl, layout_.height);
        put_u32(fctl, 0);  // x offset
        put_u32(fctl, 0);  // y offset
        // The delay is the fraction 1 / delay_den of a second, so 50 gives 20 ms.
        put_u16(fctl, 1);
        put_u16(fctl, layout_.delay_den);
        fctl.push_back(0);  // dispose: none
        fctl.push_back(0);  // blend: source
        if (auto r = write_chunk("fcTL", fctl); !r) return r;

        // The first frame is the default image too, so it goes in IDAT; later ones carry a sequence number.
        Result<void> r = success();
        if (written_ == 0) {
            r = write_chunk("IDAT", compressed_);
        } else {
            std::vector<uint8_t> seq;
            put_u32(seq, sequence_++);
            r = write_chunk("fdAT", compressed_, seq);
        }
        if (r) ++written_;
        return r;
    }

    Result<void> finish() {
        // Set before the write, so the destructor does not try again if this IEND fails.
        finished_ = true;
        auto ended = write_chunk("IEND", {});
        auto closed = file_.finish();
        // A count mismatch outranks an I/O error, but by now the end chunk and the close have both
        // been attempted.
        if (written_ != layout_.frames) {
            return Error::make("{} frames written, {} declared", written_, layout_.frames);
        }
        if (!ended) return ended;
        return closed;
    }

private:
    Result<void> compress(std::span<const uint8_t> rgb) {
        const size_t row_bytes = size_t{layout_.width} * 3;
        if (deflateReset(&zs_) != Z_OK) return Error("cannot reset zlib");
        // The extra byte per row is the filter type: 640 x 512 makes (1920 + 1) * 512 = 983552
        // input bytes. With the worst case reserved, the one Z_FINISH call can complete the
        // stream, so any result but Z_STREAM_END is a failure.
        compressed_.resize(deflateBound(&zs_, (row_bytes + 1) * layout_.height));
        zs_.next_out = compressed_.data();
        zs_.avail_out = static_cast<uInt>(compressed_.size());
        static const uint8_t filter_none = 0;
        for (uint32_t y = 0; y < layout_.height; ++y) {
            zs_.next_in = const_cast<Bytef*>(&filter_none);
            zs_.avail_in = 1;
            if (deflate(&zs_, Z_NO_FLUSH) != Z_OK) return zlib_error();
            zs_.next_in = const_cast<Bytef*>(rgb.data() + y * row_bytes);
            zs_.avail_in = static_cast<uInt>(row_bytes);
            const int flush = y + 1 == layout_.height ? Z_FINISH : Z_NO_FLUSH;
            const int ret = deflate(&zs_, flush);
            if (ret != (flush == Z_FINISH ? Z_STREAM_END : Z_OK)) return zlib_error();
        }
        compressed_.resize(zs_.total_out);
        return success();
    }

    Error zlib_error() const { return Error::make("deflate failed: {}", zs_.msg ? zs_.msg : "output full"); }

    // The length counts head and data but not the type, while the CRC covers type, head and data
    // but not the length. A separate head lets fdAT put its sequence number before the pixels
    // without copying them.
    Result<void> write_chunk(const char (&type)[5], std::span<const uint8_t> data, std::span<const uint8_t> head = {}) {
        std::vector<uint8_t> prefix;
        put_u32(prefix, static_cast<uint32_t>(head.size() + data.size()));
        prefix.insert(prefix.end(), type, type + 4);
        prefix.insert(prefix.end(), head.begin(), head.end());
        uLong crc = crc32(0, prefix.data() + 4, static_cast<uInt>(prefix.size() - 4));
        if (!data.empty()) crc = crc32_z(crc, data.data(), data.size());  // a null buffer would reset the CRC
        std::vector<uint8_t> tail;
        put_u32(tail, static_cast<uint32_t>(crc));
        if (auto r = file_.write(prefix); !r) return r;
        if (auto r = file_.write(data); !r) return r;
        return file_.write(tail);
    }

    OutputFile& file_;
    ApngLayout layout_;
    z_stream zs_{};
    bool deflating_ = false;
    bool started_ = false;
    bool finished_ = false;
    uint32_t sequence_ = 0;
    uint32_t written_ = 0;
    std::vector<uint8_t> compressed_;
};

}  // namespace

Result<void> encode_apng(VideoJob job) {
    auto file = OutputFile::create(job.path);
    if (!file) return file.error().context("creating video file {}", job.path.string());

    const uint64_t out_height = uint64_t{job.height} * job.repeat;
    // The clamp keeps the cast from wrapping a huge height to a small valid one; the check below
    // then refuses it. A frame count of 0 is declared as 1, which finish later reports as a
    // mismatch.
    ApngWriter apng(*file, {job.width, static_cast<uint32_t>(std::min<uint64_t>(out_height, UINT32_MAX)),
                            std::max<uint32_t>(job.frame_count, 1), std::max<uint16_t>(job.frames_per_second, 1)});
    if (out_height > UINT32_MAX) return Error("image too tall").context("writing APNG header");
    if (auto r = apng.write_header(); !r) return r.error().context("writing APNG header");

    const size_t row_bytes = size_t{job.width} * 3;
    const size_t source_bytes = row_bytes * job.height;
    // Starts black, and doubles as the padding frame once the channel has ended.
    std::vector<uint8_t> scratch(row_bytes * out_height, 0);
    uint32_t written = 0;
    while (auto frame = job.frames.receive()) {
        // Tested after receiving, so once the count is reached the loop still waits for one more
        // frame, which it drops, or for the sender to close.
        if (written == job.frame_count) break;
        std::span<const uint8_t> out = *frame;
        if (job.repeat != 1) {
            if (frame->size() < source_bytes) {
                return Error::make("frame is {} bytes, need {} for {}x{} RGB", frame->size(), source_bytes, job.width,
                                   job.height)
                    .context("writing APNG frame");
            }
            uint8_t* dst = scratch.data();
            // With width 1, height 2 and repeat 2, the bytes 1 2 3 4 5 6 become 1 2 3 1 2 3 4 5 6
            // 4 5 6.
            for (uint32_t y = 0; y < job.height; ++y) {
                const uint8_t* src = frame->data() + y * row_bytes;
                for (uint32_t k = 0; k < job.repeat; ++k, dst += row_bytes) std::memcpy(dst, src, row_bytes);
            }
            out = scratch;
        }
        if (auto r = apng.write_frame(out); !r) return r.error().context("writing APNG frame");
        ++written;
    }
    for (; written < job.frame_count; ++written) {
        if (auto r = apng.write_frame(scratch); !r) return r.error().context("padding APNG frames");
    }
    if (auto r = apng.finish(); !r) return r.error().context("finalising APNG");
    return success();
}
