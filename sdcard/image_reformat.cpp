/*
 * Rebuilds an SD image file in place: it opens and locks the file, checks the size, formats the
 * partition through one window, writes the MBR through another and syncs. The open, lock and size
 * checks come before started is set, so false on return means that nothing was written.
 */
#include "sdcard/image_reformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/little_endian.h"
#include "common/log.h"
#include "sdcard/fat_formatter.h"
#include "sdcard/partition_window.h"
#include "sdcard/sd_card.h"

namespace {

Error sys_error() { return Error(std::strerror(errno)); }

}  // namespace

std::array<uint8_t, 512> make_mbr(uint32_t first, uint32_t count) {
    std::array<uint8_t, 512> m{};
    // Entry 0 begins at byte 446, with the type at +4, the first sector at +8 and the sector count
    // at +12.
    m[450] = 0x0C;  // FAT32 with LBA, which every FAT driver of the Next accepts whatever the volume's FAT type
    put_le32(&m[454], first);
    put_le32(&m[458], count);
    m[510] = 0x55;
    m[511] = 0xAA;
    return m;
}

Result<void> reformat_image(const std::filesystem::path& path, bool& started) {
    started = false;
    const UniqueFd image(open_image(path, O_RDWR));
    const int fd = image.fd;
    if (fd < 0) return sys_error().context("opening {}", path.string());

    // The lock lasts until image closes the descriptor, on whichever path the function returns.
    if (auto locked = lock_image_file(fd); !locked)
        return Error::make("{} is in use (locked): {}", path.string(), locked.error().message());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sys_error();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kMinReformatBytes) return Error("image too small to hold a partition");
    // The size check above keeps this from underflowing: the minimum of 1049088 bytes is 2049
    // sectors and leaves a count of 1.
    const uint64_t count = size / 512 - kPartitionStart;
    if (count > 0xFFFFFFFF) return Error("image too large for an MBR partition");

    started = true;
    PartitionWindowRef window{fd, uint64_t{kPartitionStart} * 512, count * 512, 0};
    if (auto formatted = format_fat_volume(window); !formatted)
        return Error::make("formatting FAT32 volume: {}", formatted.error().message());

    // The MBR follows the volume, so a failed format leaves the old sector 0 in place.
    const auto mbr = make_mbr(kPartitionStart, static_cast<uint32_t>(count));
    PartitionWindowRef whole{fd, 0, mbr.size(), 0};
    if (auto written = whole.write_all(mbr); !written) return written.error();
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return sys_error();
    }
    logger("sdcard::fat")->info("[sdcard] reformatted image {}", path.string());
    return success();
}
