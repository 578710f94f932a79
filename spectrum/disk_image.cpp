/*
 * Turns the bytes of a DSK or EDSK file into a DiskImage and checks finished images against fixed
 * limits. load_disk_image reads the file and hands it to parse_disk_image, which works in three
 * passes: find where each track block starts, measure every block against the file and the limits,
 * then copy the sectors out through parse_dsk_track. The measuring and the copying both take
 * sector sizes from sector_length, so the ranges that were checked are the ranges that are copied.
 * DiskImage::validate recounts a disk that is already in memory and needs no file.
 */
#include "spectrum/disk_image.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/file_reader.h"

namespace {

constexpr size_t kInfoBlockSize = 256;  // the disk and each track information block
constexpr size_t kSectorEntrySize = 8;
constexpr size_t kSectorListOffset = 24;
constexpr size_t kSectorCountOffset = 21;
constexpr const char* kUnrecognised = "unrecognised disk image format (expected MV - CPC or EXTENDED magic)";

struct TrackExtent {
    uint64_t sectors = 0;
    uint64_t data = 0;
};

// The mask keeps the shift count below 64, where a larger one would be undefined. Code 2 gives 128
// << 2 = 512 bytes, and code 64 wraps round to 128.
uint64_t sector_length(std::span<const uint8_t> entry, DiskFormat format) {
    // DSK sizes come from the id's size code alone; from code 57 up the 64-bit shift leaves 0.
    if (format == DiskFormat::Dsk) return uint64_t{128} << (entry[3] & 63);
    // EDSK stores the length itself, low byte first: 0x00, 0x02 is 512 bytes, whatever the size
    // code says.
    return entry[6] | entry[7] << 8;
}

// Every check of a track block, without allocating, so that the whole image is measured before it is built.
Result<TrackExtent> measure_track(std::span<const uint8_t> file, uint64_t offset, DiskFormat format) {
    const uint64_t n = file.size();
    // The first test must come first: with offset beyond n, the unsigned n - offset would wrap to
    // a huge value and pass.
    if (offset > n || n - offset < kInfoBlockSize) return Error("track block extends past end of file");
    TrackExtent extent{file[offset + kSectorCountOffset], 0};
    // Sector data starts 256 bytes into the block however long the sector list is.
    uint64_t d = offset + kInfoBlockSize;
    for (uint64_t i = 0; i < extent.sectors; ++i) {
        const uint64_t entry = offset + kSectorListOffset + kSectorEntrySize * i;
        // The block holds 29 entries (24 + 29 * 8 = 256); later ones are read from the bytes after
        // it, so each is checked against the file end. The subtraction cannot wrap, because the
        // block check or the previous entry's check already puts this entry at or before n.
        if (n - entry < kSectorEntrySize) return Error::make("sector info entry {} extends past end of file", i);
        const uint64_t length = sector_length(file.subspan(entry, kSectorEntrySize), format);
        // d never passes n, so n - d is exact. Adding length to d instead could overflow, since a
        // DSK length can reach 2^63.
        if (length > n - d) return Error::make("sector data for track sector {} extends past end of file", i);
        d += length;
        extent.data += length;
    }
    return extent;
}

Error too_large(uint64_t size) {
    return Error::make("disk image file too large ({} bytes, at most {})", size, kMaxDiskFileSize);
}

}  // namespace

uint64_t DiskImage::data_size() const {
    uint64_t total = 0;
    for (const Track& t : tracks)
        for (const Sector& s : t.sectors) total += s.data.size();
    return total;
}

uint64_t DiskImage::sector_count() const {
    uint64_t total = 0;
    for (const Track& t : tracks) total += t.sectors.size();
    return total;
}

Result<void> DiskImage::validate() const {
    if (sides == 0) return Error("disk image has 0 sides");
    // 256 cylinders is all a one-byte cylinder number can reach, whether read from a file or formatted.
    if (tracks.size() > size_t{256} * sides)
        return Error::make("disk image has {} tracks, more than 256 cylinders of {} side(s) hold", tracks.size(),
                           sides);
    if (sector_count() > kMaxDiskSectors) return Error::make("disk image has more than {} sectors", kMaxDiskSectors);
    if (data_size() > kMaxDiskData)
        return Error::make("disk image sector data exceeds the limit of {} bytes", kMaxDiskData);
    return success();
}

// Measuring first is what makes the unchecked subspan calls below valid. The data is copied into
// each sector, so the result does not depend on the file bytes afterwards.
Result<std::vector<Sector>> parse_dsk_track(std::span<const uint8_t> file, uint64_t offset, DiskFormat format) {
    const auto extent = measure_track(file, offset, format);
    if (!extent) return extent.error();
    std::vector<Sector> sectors;
    sectors.reserve(extent->sectors);
    uint64_t d = offset + kInfoBlockSize;
    for (uint64_t i = 0; i < extent->sectors; ++i) {
        const auto entry = file.subspan(offset + kSectorListOffset + kSectorEntrySize * i, kSectorEntrySize);
        const uint64_t length = sector_length(entry, format);
        const auto data = file.subspan(d, length);
        sectors.push_back(
            Sector{entry[0], entry[1], entry[2], entry[3], entry[4], entry[5], {data.begin(), data.end()}});
        d += length;
    }
    return sectors;
}

Result<DiskImage> parse_disk_image(std::span<const uint8_t> file, const DiskLimits& limits) {
    // The magic takes eight bytes, so anything shorter must be turned away before it is viewed.
    if (file.size() <= 7) return Error(kUnrecognised);
    const std::string_view magic(reinterpret_cast<const char*>(file.data()), 8);
    DiskFormat format;
    if (magic == "MV - CPC") {
        format = DiskFormat::Dsk;
    } else if (magic == "EXTENDED") {
        format = DiskFormat::Edsk;
    } else {
        return Error(kUnrecognised);
    }
    const char* name = format == DiskFormat::Dsk ? "DSK" : "EDSK";
    if (file.size() < kInfoBlockSize) return Error::make("{} image too small", name);
    const uint64_t track_size = file[50] | file[51] << 8;
    if (format == DiskFormat::Dsk && track_size == 0) return Error("DSK track size is 0");

    DiskImage image;
    // A side count of 0 is read as 1, which keeps the image's rule of at least one side and stops
    // the block count from collapsing to 0.
    image.sides = std::max<uint8_t>(file[49], 1);
    const uint64_t blocks = uint64_t{file[48]} * image.sides;

    // Where each block starts; none for an unformatted EDSK track.
    std::vector<std::optional<uint64_t>> offsets(blocks);
    uint64_t p = kInfoBlockSize;
    for (uint64_t k = 0; k < blocks; ++k) {
        if (format == DiskFormat::Dsk) {
            // DSK blocks are evenly spaced: with a track size of 4864, block 2 starts at 256 + 2 *
            // 4864 = 9984.
            offsets[k] = kInfoBlockSize + k * track_size;
            continue;
        }
        const uint64_t size_at = 52 + k;  // the size table runs on past the header for large track counts
        if (size_at >= file.size() || file[size_at] == 0) continue;
        // Sizes are in units of 256 bytes, so an entry of 19 moves p on by 4864. A zero entry
        // leaves p alone, and the next formatted track follows directly.
        offsets[k] = p;
        p += uint64_t{file[size_at]} * 256;
    }

    uint64_t data = 0;
    uint64_t sectors = 0;
    for (uint64_t k = 0; k < blocks; ++k) {
        if (!offsets[k]) continue;
        const auto extent = measure_track(file, *offsets[k], format);
        if (!extent) return extent.error().context("{} track block {}", name, k);
        data += extent->data;
        sectors += extent->sectors;
        // Blocks may overlap, so a small file can claim far more data than it holds.
        if (data > limits.max_data)
            return Error::make("disk image sector data exceeds the limit of {} bytes", limits.max_data)
                .context("{} track block {}", name, k);
        if (sectors > limits.max_sectors)
            return Error::make("disk image has more than {} sectors", limits.max_sectors)
                .context("{} track block {}", name, k);
    }

    // Unformatted tracks stay in place as empty ones, so that an index still means cylinder *
    // sides + side.
    image.tracks.resize(blocks);
    for (uint64_t k = 0; k < blocks; ++k) {
        if (!offsets[k]) continue;
        auto track = parse_dsk_track(file, *offsets[k], format);
        if (!track) return track.error().context("{} track block {}", name, k);
        image.tracks[k].sectors = std::move(*track);
    }
    image.writable = true;
    return image;
}

Result<DiskImage> load_disk_image(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, kMaxDiskFileSize, &too_large);
    if (!bytes) return bytes.error().context("failed to read disk image: {}", path.string());
    return parse_disk_image(*bytes);
}
