#include "capture/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <optional>
#include <vector>

#include "capture/output_file.h"

namespace {

// libpng reports through these callbacks; the first failure is kept for the error chain.
struct PngSink {
    OutputFile* file;
    std::optional<Error> failure;
};

void sink_write(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool ok;
    {
        auto r = sink->file->write({data, length});
        ok = r.ok();
        if (!ok && !sink->failure) sink->failure = r.error();
    }
    if (!ok) png_error(png, "write failed");  // longjmps; no object with a destructor is live here
}

void sink_flush(png_structp) {}

void sink_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    if (!sink->failure) sink->failure = Error(message);
    png_longjmp(png, 1);
}

void sink_warning(png_structp, png_const_charp) {}

// One libpng phase; libpng's errors come back here by longjmp, so f must hold no objects with destructors.
template <class F>
bool png_phase(png_structp png, F&& f) {
    if (setjmp(png_jmpbuf(png))) return false;
    f();
    return true;
}

Error take_failure(PngSink& sink) {
    Error e = sink.failure.value_or(Error("unknown PNG encoder error"));
    sink.failure.reset();
    return e;
}

}  // namespace

Result<void> save_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                      std::span<const uint8_t> rgb) {
    const uint64_t row_bytes = uint64_t{width} * 3;
    const uint64_t needed = row_bytes * height;
    if (rgb.size() < needed) {
        return Error::make("frame buffer too small: have {} bytes, need {} for {}x{} RGB", rgb.size(), needed, width,
                           height);
    }
    auto file = OutputFile::create(path);
    if (!file) return file.error().context("creating screenshot file {}", path.string());

    PngSink sink{&*file, std::nullopt};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, sink_error, sink_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return Error("cannot allocate the PNG encoder").context("writing PNG header for {}", path.string());
    }
    png_set_write_fn(png, &sink, sink_write, sink_flush);

    std::vector<png_const_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = rgb.data() + y * row_bytes;

    std::optional<Error> failure;
    if (!png_phase(png, [&] {
            png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                         PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
        })) {
        failure = take_failure(sink).context("writing PNG header for {}", path.string());
        png_destroy_write_struct(&png, &info);
        return *failure;  // no end chunk; dropping the file flushes what was buffered
    }
    if (!png_phase(png, [&] { png_write_rows(png, const_cast<png_bytepp>(rows.data()), height); })) {
        failure = take_failure(sink).context("writing PNG image data for {}", path.string());
    }
    // The end chunk and the flush are attempted after a data failure too; only then do their errors go unreported.
    const bool ended = png_phase(png, [&] { png_write_end(png, nullptr); });
    png_destroy_write_struct(&png, &info);
    if (failure) return *failure;
    if (!ended) return take_failure(sink).context("finishing PNG file {}", path.string());
    if (auto r = file->finish(); !r) return r.error().context("finishing PNG file {}", path.string());
    return success();
}
