/*
 * Reads PNG and APNG files back for the tests. parse_chunks splits a file into chunks and checks
 * their CRCs, and read_apng collects each frame's control fields and compressed data from them.
 * Since libpng may lack APNG support, every frame is then rebuilt as a still PNG with put_chunk
 * and decoded by decode_png. TempDir gives each test its own folder and removes it afterwards.
 */
#include "png_chunks.h"

#include <png.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {
const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    // Marks where the type begins, because the CRC covers type and data but not the length just
    // written.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start)));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}
}  // namespace

TempDir::TempDir() {
    // The process id separates test processes running side by side, and the counter separates
    // folders within one process.
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("korvale_capture_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Each byte is widened before shifting, since a byte of 128 or more shifted by 24 would overflow a
// signed int.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A wrong signature or a truncated chunk gives an empty list, whereas a bad CRC is only recorded
// in crc_ok for the test to judge.
std::vector<PngChunk> parse_chunks(const std::vector<uint8_t>& file) {
    std::vector<PngChunk> chunks;
    if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) return {};
    size_t pos = 8;
    while (pos < file.size()) {
        // A chunk takes at least 12 bytes: length, type and CRC at 4 each. This also keeps the
        // subtraction below from wrapping.
        if (file.size() - pos < 12) return {};
        const uint32_t length = be32(&file[pos]);
        if (file.size() - pos - 12 < length) return {};
        PngChunk c;
        c.type.assign(file.begin() + pos + 4, file.begin() + pos + 8);
        c.data.assign(file.begin() + pos + 8, file.begin() + pos + 8 + length);
        const uint32_t crc = static_cast<uint32_t>(crc32(0, &file[pos + 4], length + 4));
        c.crc_ok = crc == be32(&file[pos + 8 + length]);
        chunks.push_back(std::move(c));
        pos += 12 + length;
    }
    return chunks;
}

std::optional<Image> decode_png(const std::vector<uint8_t>& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
    // Has to be set before PNG_IMAGE_SIZE, which works out the buffer size from the format: 3
    // bytes a pixel here.
    image.format = PNG_FORMAT_RGB;
    Image out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

// Data chunks belong to the latest fcTL, so chunk order decides which frame receives them. Chunks
// with an unexpected size are skipped, which keeps the fixed offsets within the data.
ApngFile read_apng(const std::filesystem::path& path) {
    ApngFile f;
    f.chunks = parse_chunks(read_bytes(path));
    std::vector<uint8_t> ihdr;
    for (const PngChunk& c : f.chunks) {
        const uint8_t* d = c.data.data();
        if (c.type == "IHDR" && c.data.size() == 13) {
            ihdr = c.data;
            f.width = be32(d);
            f.height = be32(d + 4);
        } else if (c.type == "acTL" && c.data.size() == 8) {
            f.declared_frames = be32(d);
            f.plays = be32(d + 4);
        } else if (c.type == "fcTL" && c.data.size() == 26) {
            f.sequence.push_back(be32(d));
            ApngFrame fr;
            fr.width = be32(d + 4);
            fr.height = be32(d + 8);
            fr.x = be32(d + 12);
            fr.y = be32(d + 16);
            fr.delay_num = static_cast<uint16_t>(d[20] << 8 | d[21]);
            fr.delay_den = static_cast<uint16_t>(d[22] << 8 | d[23]);
            fr.dispose = d[24];
            fr.blend = d[25];
            f.frames.push_back(std::move(fr));
        } else if (c.type == "IDAT" && !f.frames.empty()) {
            f.frames.back().in_idat = true;
            f.frames.back().zdata.insert(f.frames.back().zdata.end(), c.data.begin(), c.data.end());
        } else if (c.type == "fdAT" && !f.frames.empty() && c.data.size() >= 4) {
            f.sequence.push_back(be32(d));
            // The first 4 bytes are the sequence number; what follows is the same kind of zlib
            // data as in IDAT.
            f.frames.back().zdata.insert(f.frames.back().zdata.end(), c.data.begin() + 4, c.data.end());
        }
    }
    // Each frame's data is decoded as a still PNG of the frame's size.
    for (ApngFrame& fr : f.frames) {
        if (ihdr.empty()) break;
        // Depth, colour type and the other settings come from the file's IHDR; only width and
        // height are replaced by the frame's own.
        std::vector<uint8_t> header = ihdr;
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<uint8_t>(fr.width >> (24 - 8 * i));
            header[4 + i] = static_cast<uint8_t>(fr.height >> (24 - 8 * i));
        }
        std::vector<uint8_t> still(signature, signature + 8);
        put_chunk(still, "IHDR", header);
        put_chunk(still, "IDAT", fr.zdata);
        put_chunk(still, "IEND", {});
        // Stays empty when the data does not decode, so tests check pixels before comparing them.
        fr.pixels = decode_png(still);
    }
    return f;
}
