// Reformatting an image: the MBR, the FAT volume the host's own tools accept, the size limits, and the
// partition window the formatter writes through.
#include "sdcard/fat_formatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "sdcard/image_reformat.h"
#include "sdcard/sd_card.h"
#include "sdcard/tests/sd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sd_test::TempDir;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Reads a little-endian value. The bytes are widened to unsigned before the shift, because a byte
// promoted to int and shifted by 24 could run into the sign bit.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The checks use EXPECT because ASSERT returns without a value and cannot be used in a function
// that returns one. After a short read the test is marked as failed and the tail of the buffer
// stays zero.
Bytes read_range(const std::filesystem::path& p, uint64_t offset, size_t n) {
    Bytes b(n);
    const int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    ::close(fd);
    return b;
}

TEST(FatLayout, TypeAndClusterSizeBySize) {
    struct Case {
        uint64_t sectors;
        FatType type;
        uint8_t per_cluster;
    };
    // The sizes sit on both sides of the FAT32 threshold: 1048576 sectors (512 MiB) is FAT32 with
    // 4 KiB clusters, and one sector less is FAT16 with 8 KiB clusters.
    for (const Case& c : {Case{2095104, FatType::Fat32, 8}, Case{1048576, FatType::Fat32, 8},
                          Case{1048575, FatType::Fat16, 16}, Case{522240, FatType::Fat16, 8},
                          Case{129024, FatType::Fat16, 4}, Case{8400, FatType::Fat12, 4}, Case{200, FatType::Fat12, 1}}) {
        auto l = plan_fat_volume(c.sectors);
        ASSERT_TRUE(l) << c.sectors << ": " << l.error().message();
        EXPECT_EQ(l->type, c.type) << c.sectors;
        EXPECT_EQ(l->sectors_per_cluster, c.per_cluster) << c.sectors;
        const uint32_t bits = c.type == FatType::Fat12 ? 12 : c.type == FatType::Fat16 ? 16 : 32;
        // A FAT has two reserved entries before the first cluster's, hence the + 2. The product is
        // widened to 64 bits first so that it cannot overflow.
        EXPECT_GE(uint64_t{l->fat_sectors} * 512 * 8, (uint64_t{l->clusters} + 2) * bits) << "the FAT covers them";
    }
    EXPECT_FALSE(plan_fat_volume(1));
    EXPECT_FALSE(plan_fat_volume(0));
}

TEST(PartitionWindow, StaysInsideItsRange) {
    TempDir dir;
    sd_test::write_file(dir / "w.img", Bytes(64, 0xAA));
    const int fd = ::open((dir / "w.img").c_str(), O_RDWR);
    // The window covers bytes 16 to 23 of the 64-byte file and starts at position 0. It borrows
    // the descriptor, which the test closes itself.
    PartitionWindowRef w{fd, 16, 8, 0};
    const Bytes four{1, 2, 3, 4};
    ASSERT_TRUE(w.write_all(four));
    // Four bytes of room are left and five are asked for: the write fails, yet the position has
    // moved to the window's end at 8.
    auto over = w.write_all(Bytes(5, 7));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "failed to write whole buffer");
    EXPECT_EQ(w.position, 8u);
    // End is the end of the window, not of the file, so -8 leads back to position 0, where the
    // first four bytes were written.
    ASSERT_TRUE(w.seek(SeekFrom::End, -8));
    Bytes back(4);
    ASSERT_TRUE(w.read_exact(back));
    EXPECT_EQ(back, four);
    Bytes too_many(9);
    ASSERT_TRUE(w.seek(SeekFrom::Start, 0));
    EXPECT_EQ(w.read_exact(too_many).error().message(), "failed to fill whole buffer");
    EXPECT_EQ(w.seek(SeekFrom::Current, -100).error().message(), "seek before start");
    ::close(fd);
    const Bytes file = sd_test::read_file(dir / "w.img");
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), Bytes(16, 0xAA));
    EXPECT_EQ(Bytes(file.begin() + 24, file.end()), Bytes(40, 0xAA)) << "nothing written past the window";

    // A window that runs past the file's end meets the end of file when reading.
    PartitionWindow past(::open((dir / "w.img").c_str(), O_RDONLY), 60, 100);
    // The window claims 100 bytes from offset 60, but the file has 64, so four of the eight bytes
    // exist and the read must fail instead of returning a part.
    Bytes eight(8);
    EXPECT_EQ(past.read_exact(eight).error().message(), "failed to fill whole buffer");
}

TEST(Reformat, OneGibibyteImageGetsAFat32Partition) {
    TempDir dir;
    const auto image = dir / "card.img";
    sd_test::make_sparse(image, 1024 * kMiB);
    bool started = false;
    ASSERT_TRUE(reformat_image(image, started));
    EXPECT_TRUE(started);
    const Bytes mbr = read_range(image, 0, 512);
    // The first partition entry starts at byte 446: its status is at +0, the type at +4, the first
    // sector at +8 and the sector count at +12. 1 GiB is 2097152 sectors, and less the 2048 in
    // front of the partition that leaves 2095104.
    EXPECT_EQ(mbr[446], 0x00);
    EXPECT_EQ(mbr[450], 0x0C);
    EXPECT_EQ(le32(mbr, 454), 2048u);
    EXPECT_EQ(le32(mbr, 458), 2095104u);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_EQ(Bytes(mbr.begin(), mbr.begin() + 446), Bytes(446, 0)) << "no boot code, no disk signature";
    const Bytes boot = read_range(image, 2048 * 512, 512);
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), "NO NAME    ");
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSWIN4.1");
    // This field has to repeat the partition's first sector from the MBR.
    EXPECT_EQ(le32(boot, 28), 2048u) << "hidden sectors";
    EXPECT_EQ(le32(boot, 67), 0x12345678u);

    // The card over it sees a valid partition.
    auto card = SdCard::open(image, false);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->partition_valid);
    // Assigning an error destroys the card held in the result, so it no longer has the image open
    // when the tools below read it.
    card = Error("closed");

    // The skip comes after the checks made in the process itself, so those still count on a host
    // without the tools.
    if (!sd_test::have_tool("fsck.fat") || !sd_test::have_tool("minfo") || !sd_test::have_tool("mdir"))
        GTEST_SKIP() << "fsck.fat or mtools not installed: the host's check of the volume is skipped";
    const auto part = dir / "part.img";
    // The partition starts at 2048 * 512 bytes, exactly 1 MiB, so skipping one block of 1M leaves
    // the bare volume that fsck.fat expects.
    const auto dd = sd_test::run_tool("dd if='" + image.string() + "' of='" + part.string() +
                                      "' bs=1M skip=1 conv=sparse status=none");
    ASSERT_EQ(dd.status, 0) << dd.output;
    const auto fsck = sd_test::run_tool("fsck.fat -n '" + part.string() + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(fsck.output.find("rror"), std::string::npos) << fsck.output;
    const auto info = sd_test::run_tool("MTOOLS_SKIP_CHECK=1 minfo -i '" + image.string() + "@@1M' ::");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("NO NAME"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("FAT32"), std::string::npos) << info.output;
    const auto listing = sd_test::run_tool("MTOOLS_SKIP_CHECK=1 mdir -i '" + image.string() + "@@1M' ::");
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("free"), std::string::npos) << listing.output;
}

TEST(Reformat, SmallerImagesPassTheHostCheck) {
    if (!sd_test::have_tool("fsck.fat")) GTEST_SKIP() << "fsck.fat not installed: the host's check is skipped";
    TempDir dir;
    // Less the 2048 leading sectors, 64 MiB leaves 129024 and 256 MiB leaves 522240, two of the
    // FAT16 sizes planned above; 5 MiB leaves 8192.
    for (const uint64_t mib : {uint64_t{64}, uint64_t{256}, uint64_t{5}}) {
        const auto image = dir / "card.img";
        sd_test::make_sparse(image, mib * kMiB + 300);  // a partial sector at the end stays untouched
        sd_test::write_at(image, mib * kMiB, Bytes(300, 0x77));
        bool started = false;
        ASSERT_TRUE(reformat_image(image, started)) << mib;
        EXPECT_EQ(le32(read_range(image, 0, 512), 458), mib * 2048 - 2048) << mib;
        EXPECT_EQ(read_range(image, mib * kMiB, 300), Bytes(300, 0x77));
        const auto part = dir / "part.img";
        // The count of whole MiB after the first keeps the 300 stray bytes at the end of the image
        // out of the volume.
        ASSERT_EQ(sd_test::run_tool("dd if='" + image.string() + "' of='" + part.string() +
                                    "' bs=1M skip=1 count=" + std::to_string(mib - 1) + " conv=sparse status=none")
                      .status,
                  0);
        const auto fsck = sd_test::run_tool("fsck.fat -n '" + part.string() + "'");
        EXPECT_EQ(fsck.status, 0) << mib << " MiB: " << fsck.output;
        std::filesystem::remove(part);
        std::filesystem::remove(image);
    }
}

TEST(Reformat, SizeLimitsAndMissingImage) {
    TempDir dir;
    struct Case {
        uint64_t size;
        bool started;
        std::string error;
    };
    // One byte under the minimum is refused before anything starts. The minimum itself passes that
    // check, but the volume is still too small to format, so the error comes once started is true.
    for (const Case& c : {Case{kMinReformatBytes - 1, false, "image too small to hold a partition"},
                          Case{kMinReformatBytes, true, "formatting FAT32 volume: "}}) {
        sd_test::make_sparse(dir / "s.img", c.size);
        // Starting from the opposite value proves that reformat_image sets the flag in both cases
        // and does not just leave it as it was.
        bool started = !c.started;
        auto r = reformat_image(dir / "s.img", started);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        EXPECT_EQ(started, c.started);
    }
    bool started = true;
    auto missing = reformat_image(dir / "none.img", started);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "opening " + (dir / "none.img").string());
    EXPECT_FALSE(started);
}

}  // namespace
