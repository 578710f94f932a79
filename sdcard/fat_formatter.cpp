/*
 * Plans an empty FAT volume and then writes it. The planning half picks the type from the sector
 * count and the cluster size from a table, then solves for the FAT length; the writing half turns
 * that layout into a boot sector, the FAT copies and a cleared root directory. Offsets are
 * relative to the start of the partition window, and each write seeks first. The plan is complete
 * before the first write, so a size that suits no FAT type leaves the volume untouched.
 */
#include "sdcard/fat_formatter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/little_endian.h"

namespace {

constexpr uint32_t kSector = 512;
// FAT32 from 512 MiB up; below that FAT16, and FAT12 for the smallest volumes (up to about 4 MB).
constexpr uint64_t kFat32From = (uint64_t{512} << 20) / kSector;
constexpr uint64_t kFat12UpTo = 8400;

// Sectors per cluster by volume size, from Microsoft's published FAT tables (fatgen103).
uint8_t cluster_size(FatType type, uint64_t sectors) {
    // The limits are sector counts: 16777216 sectors are 8 GiB, and a volume planned as FAT32 up
    // to that size gets 8 sectors, or 4 KiB, per cluster.
    if (type == FatType::Fat32) {
        if (sectors <= 532480) return 1;
        if (sectors <= 16777216) return 8;
        if (sectors <= 33554432) return 16;
        if (sectors <= 67108864) return 32;
        return 64;
    }
    if (type == FatType::Fat16) {
        if (sectors <= 32680) return 2;
        if (sectors <= 262144) return 4;
        if (sectors <= 524288) return 8;
        if (sectors <= 1048576) return 16;
        return 32;
    }
    return 1;  // FAT12 grows it until the clusters fit
}

unsigned fat_bits(FatType t) { return t == FatType::Fat12 ? 12 : t == FatType::Fat16 ? 16 : 32; }

// The smallest FAT that covers the clusters left beside it.
bool fit_fat(FatLayout& l, uint64_t sectors, uint8_t fats) {
    // Directory entries take 32 bytes each, rounded up to whole sectors: 512 entries need 32
    // sectors, 64 need 4, and the 0 of FAT32 needs none.
    const uint64_t root = (uint64_t{l.root_entries} * 32 + kSector - 1) / kSector;
    // The FAT's length depends on the cluster count and the cluster count on the FAT's length, so
    // the loop starts from one sector and recomputes. A longer FAT leaves no more clusters than
    // before, so the second round accepts at the latest. With 2880 sectors, 1 reserved, 32 for the
    // root and two FATs, the first round finds 2845 clusters needing 9 sectors; the second finds
    // 2829, which still need 9.
    uint64_t fat = 1;
    for (;;) {
        const uint64_t overhead = l.reserved_sectors + root + fats * fat;
        if (overhead >= sectors) return false;
        const uint64_t clusters = (sectors - overhead) / l.sectors_per_cluster;
        // Cluster numbers start at 2, so the FAT holds two entries more than there are clusters.
        // The bits are rounded up to sectors of 4096 bits.
        const uint64_t need = ((clusters + 2) * fat_bits(l.type) + 8 * kSector - 1) / (8 * kSector);
        if (need <= fat) {
            if (clusters == 0 || clusters > 0x0FFFFFF4) return false;
            l.fat_sectors = static_cast<uint32_t>(fat);
            l.clusters = static_cast<uint32_t>(clusters);
            return true;
        }
        fat = need;
    }
}

Result<void> write_zeros(PartitionWindowRef& w, uint64_t offset, uint64_t count) {
    // One shared 64 KiB block is written repeatedly, so clearing a long FAT needs no buffer of
    // that length.
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    if (auto s = w.seek(SeekFrom::Start, static_cast<int64_t>(offset)); !s) return s.error();
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
        if (auto r = w.write_all(std::span(zeros).first(n)); !r) return r;
        count -= n;
    }
    return success();
}

Result<void> write_at(PartitionWindowRef& w, uint64_t offset, std::span<const uint8_t> data) {
    if (auto s = w.seek(SeekFrom::Start, static_cast<int64_t>(offset)); !s) return s.error();
    return w.write_all(data);
}

void copy_text(uint8_t* to, const std::string& text, size_t n) {
    // These fields have a fixed width, padded with spaces and without a terminator; longer text is
    // cut at n.
    std::memset(to, ' ', n);
    std::memcpy(to, text.data(), std::min(n, text.size()));
}

std::array<uint8_t, kSector> boot_sector(const FatLayout& l, uint64_t sectors, const FatOptions& o) {
    std::array<uint8_t, kSector> b{};
    const bool fat32 = l.type == FatType::Fat32;
    b[0] = 0xEB;
    // The jump counts from byte 2 and lands just past the last header field: 2 + 0x58 is 90 on
    // FAT32, 2 + 0x3C is 62 otherwise.
    b[1] = fat32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    copy_text(&b[3], o.oem_name, 8);
    put_le16(&b[11], kSector);
    b[13] = l.sectors_per_cluster;
    put_le16(&b[14], l.reserved_sectors);
    b[16] = o.fats;
    put_le16(&b[17], l.root_entries);
    // A total of 65535 still fits the 16-bit field, 65536 does not. The field left at 0 tells a
    // reader to use the 32-bit one.
    if (!fat32 && sectors < 0x10000) {
        put_le16(&b[19], static_cast<uint32_t>(sectors));
    } else {
        put_le32(&b[32], static_cast<uint32_t>(sectors));
    }
    b[21] = o.media;
    if (!fat32) put_le16(&b[22], l.fat_sectors);
    put_le16(&b[24], o.sectors_per_track);
    put_le16(&b[26], o.heads);
    put_le32(&b[28], o.hidden_sectors);
    // The closing fields, from the drive number on, start at 36 on FAT12 and FAT16; on FAT32 extra
    // geometry fields come first and push them to 64.
    uint8_t* ext = &b[36];
    if (fat32) {
        put_le32(&b[36], l.fat_sectors);
        put_le32(&b[44], 2);  // root directory cluster
        put_le16(&b[48], 1);  // FSInfo sector
        put_le16(&b[50], 6);  // backup boot sector
        ext = &b[64];
    }
    ext[0] = 0x80;  // drive number
    ext[2] = 0x29;  // extended boot signature: the next three fields are present
    put_le32(&ext[3], o.volume_id);
    copy_text(&ext[7], o.label, 11);
    copy_text(&ext[18], fat32 ? "FAT32" : l.type == FatType::Fat16 ? "FAT16" : "FAT12", 8);
    // No boot code: a jump into an empty area, as on a data-only volume.
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

std::array<uint8_t, kSector> fs_info(const FatLayout& l) {
    std::array<uint8_t, kSector> s{};
    put_le32(&s[0], 0x41615252);
    put_le32(&s[484], 0x61417272);
    put_le32(&s[488], l.clusters - 1);  // the root directory takes one
    // The hint for the next free cluster is 3, since the root directory occupies cluster 2.
    put_le32(&s[492], 3);
    // Stored low byte first, this puts 55 AA at offsets 510 and 511.
    put_le32(&s[508], 0xAA550000);
    return s;
}

}  // namespace

Result<FatLayout> plan_fat_volume(uint64_t sectors, uint8_t fats) {
    if (sectors > 0xFFFFFFFF) return Error::make("volume of {} sectors is too large for FAT", sectors);
    FatLayout l;
    l.type = sectors >= kFat32From ? FatType::Fat32 : sectors > kFat12UpTo ? FatType::Fat16 : FatType::Fat12;
    l.reserved_sectors = l.type == FatType::Fat32 ? 32 : 1;
    l.root_entries = l.type == FatType::Fat32 ? 0 : 512;
    if (l.type == FatType::Fat12 && sectors < 2048) l.root_entries = 64;
    l.sectors_per_cluster = cluster_size(l.type, sectors);
    // Only FAT12 goes round again, doubling the cluster size until fewer than 4085 clusters
    // remain. With two FATs, 8400 sectors give 8317 clusters at one sector each, 4170 at two and
    // 2088 at four.
    for (;;) {
        if (!fit_fat(l, sectors, fats)) return Error::make("volume of {} sectors is too small for FAT", sectors);
        if (l.type != FatType::Fat12 || l.clusters < 4085) break;
        if (l.sectors_per_cluster == 64) return Error::make("too many clusters for FAT12 ({})", l.clusters);
        l.sectors_per_cluster *= 2;
    }
    // FAT drivers tell the type from the cluster count, so a layout outside its type's range would
    // be read as another type.
    const bool fits = l.type == FatType::Fat12   ? l.clusters < 4085
                      : l.type == FatType::Fat16 ? l.clusters >= 4085 && l.clusters < 65525
                                                 : l.clusters >= 65525;
    if (!fits) return Error::make("{} clusters do not suit FAT{}", l.clusters, fat_bits(l.type));
    return l;
}

Result<FatType> format_fat_volume(PartitionWindowRef& w, const FatOptions& o) {
    const uint64_t sectors = w.length / kSector;
    auto planned = plan_fat_volume(sectors, o.fats);
    if (!planned) return planned.error();
    const FatLayout& l = *planned;

    const auto boot = boot_sector(l, sectors, o);
    // The whole reserved area is cleared before the boot sector goes in; the other order would
    // erase it.
    if (auto r = write_zeros(w, 0, uint64_t{l.reserved_sectors} * kSector); !r) return r.error();
    if (auto r = write_at(w, 0, boot); !r) return r.error();
    if (l.type == FatType::Fat32) {
        const auto info = fs_info(l);
        if (auto r = write_at(w, 1 * kSector, info); !r) return r.error();
        if (auto r = write_at(w, 6 * kSector, boot); !r) return r.error();
        if (auto r = write_at(w, 7 * kSector, info); !r) return r.error();
    }

    // Entries 0 and 1 hold the media byte and the end marks; on FAT32, cluster 2 is the root directory.
    std::vector<uint8_t> head;
    // FAT12 packs two entries into three bytes: F8 FF FF reads as 0xFF8 and 0xFFF.
    switch (l.type) {
        case FatType::Fat12: head = {o.media, 0xFF, 0xFF}; break;
        case FatType::Fat16: head = {o.media, 0xFF, 0xFF, 0xFF}; break;
        case FatType::Fat32: head = {o.media, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xF8, 0xFF, 0xFF, 0x0F}; break;
    }
    for (uint8_t n = 0; n < o.fats; ++n) {
        const uint64_t at = (l.reserved_sectors + uint64_t{n} * l.fat_sectors) * kSector;
        if (auto r = write_zeros(w, at, uint64_t{l.fat_sectors} * kSector); !r) return r.error();
        if (auto r = write_at(w, at, head); !r) return r.error();
    }
    // The fixed root directory of FAT12 and FAT16 and cluster 2 of FAT32 both begin right after
    // the last FAT, so one offset serves all three types.
    const uint64_t data_start = (l.reserved_sectors + uint64_t{o.fats} * l.fat_sectors) * kSector;
    const uint64_t root_bytes =
        l.type == FatType::Fat32 ? uint64_t{l.sectors_per_cluster} * kSector : uint64_t{l.root_entries} * 32;
    if (auto r = write_zeros(w, data_start, root_bytes); !r) return r.error();
    return l.type;
}
