// DSK and EDSK floppy images and the in-memory disk of the +3's drive.
// Owns the decoded tracks and sectors; inserting, flipping and sector access are the controller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "common/result.h"

// A real +3 disk holds about 200 KB; these bound what a crafted image can make the reader allocate.
inline constexpr uint64_t kMaxDiskFileSize = uint64_t{64} << 20;
inline constexpr uint64_t kMaxDiskData = uint64_t{64} << 20;  // sector data of one image
inline constexpr uint64_t kMaxDiskSectors = uint64_t{1} << 20;

struct Sector {
    uint8_t c = 0;  // the sector id: cylinder, head, record (sector number), size code
    uint8_t h = 0;
    uint8_t r = 0;
    uint8_t n = 0;
    uint8_t st1 = 0;  // status the image recorded for the sector; non-zero makes a read fail
    uint8_t st2 = 0;
    std::vector<uint8_t> data;
    bool operator==(const Sector&) const = default;
};

template <class V>
void visit_fields(V& v, Sector& r) {
    v("c", r.c);
    v("h", r.h);
    v("r", r.r);
    v("n", r.n);
    v("st1", r.st1);
    v("st2", r.st2);
    v("data", r.data);
}

struct Track {
    std::vector<Sector> sectors;  // in the order of the track's information list
    bool operator==(const Track&) const = default;
};

template <class V>
void visit_fields(V& v, Track& r) {
    v("sectors", r.sectors);
}

struct DiskImage {
    std::vector<Track> tracks;  // index = cylinder * sides + side
    uint8_t sides = 1;          // at least 1
    bool writable = true;       // WRITE DATA and FORMAT TRACK are refused when false

    uint64_t data_size() const;     // bytes of sector data over all tracks
    uint64_t sector_count() const;  // sectors over all tracks
    // Refuses an image no reader or controller operation would make (a restored savestate).
    Result<void> validate() const;
    bool operator==(const DiskImage&) const = default;
};

template <class V>
void visit_fields(V& v, DiskImage& r) {
    v("tracks", r.tracks);
    v("sides", r.sides);
    v("writable", r.writable);
}

enum class DiskFormat : uint8_t { Dsk, Edsk };

struct DiskLimits {
    uint64_t max_data = kMaxDiskData;
    uint64_t max_sectors = kMaxDiskSectors;
};

// One track block at `offset`: its sectors in list order, each with its data read from the file.
Result<std::vector<Sector>> parse_dsk_track(std::span<const uint8_t> file, uint64_t offset, DiskFormat format);

// The whole file, DSK or EDSK by its first eight bytes; writable is set. Nothing is allocated for sector
// data until every track block has been checked and the totals are within the limits.
Result<DiskImage> parse_disk_image(std::span<const uint8_t> file, const DiskLimits& limits = {});

// Read and parse; a read failure reads "failed to read disk image: {path}: {cause}".
Result<DiskImage> load_disk_image(const std::filesystem::path& path);
