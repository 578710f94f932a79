#include "capture/png_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "png_chunks.h"

namespace fs = std::filesystem;

namespace {

// Bytes that vary per position and defeat compression enough to spill past the 8192-byte buffer.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t s = 12345;
    for (auto& b : v) b = static_cast<uint8_t>((s = s * 1103515245 + 12345) >> 16);
    return v;
}

struct SizeCase {
    uint32_t width, height;
};

class PngSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(PngSizes, DecodesToTheSourceAtItsOwnSize) {
    const TempDir tmp;
    const auto [w, h] = GetParam();
    const fs::path path = tmp / "shot.png";
    const auto src = noise(size_t{w} * h * 3);
    ASSERT_TRUE(save_png(path, w, h, src));

    const auto bytes = read_bytes(path);
    const auto chunks = parse_chunks(bytes);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (const PngChunk& c : chunks) {
        EXPECT_TRUE(c.crc_ok) << c.type;
        EXPECT_TRUE(c.type == "IHDR" || c.type == "IDAT" || c.type == "IEND") << "unrequested chunk " << c.type;
    }
    const auto& ihdr = chunks.front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(&ihdr[0]), w);
    EXPECT_EQ(be32(&ihdr[4]), h);
    EXPECT_EQ(ihdr[8], 8);   // bit depth
    EXPECT_EQ(ihdr[9], 2);   // RGB
    EXPECT_EQ(ihdr[12], 0);  // not interlaced

    const auto image = decode_png(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    EXPECT_EQ(image->rgb, src);
}

INSTANTIATE_TEST_SUITE_P(Frames, PngSizes, testing::Values(SizeCase{352, 296}, SizeCase{640, 256}, SizeCase{1, 1}));

TEST(SavePng, ShortSourceFailsAndCreatesNoFile) {
    const TempDir tmp;
    const fs::path path = tmp / "short.png";
    const auto r = save_png(path, 352, 296, std::vector<uint8_t>(312575));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame buffer too small: have 312575 bytes, need 312576 for 352x296 RGB");
    EXPECT_FALSE(fs::exists(path));
}

TEST(SavePng, LongerSourceGivesTheSameFileAsExact) {
    const TempDir dir;
    auto src = noise(312577);
    ASSERT_TRUE(save_png(dir / "long.png", 352, 296, src));
    src.pop_back();
    ASSERT_TRUE(save_png(dir / "exact.png", 352, 296, src));
    EXPECT_EQ(read_bytes(dir / "long.png"), read_bytes(dir / "exact.png"));
}

TEST(SavePng, MissingFolderFailsAtCreation) {
    const TempDir tmp;
    const fs::path path = tmp / "no_such_folder" / "shot.png";
    const auto r = save_png(path, 2, 2, std::vector<uint8_t>(12));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().chain()[0], "creating screenshot file " + path.string());
    EXPECT_EQ(r.error().root(), "No such file or directory");
}

TEST(SavePng, ZeroWidthFailsAtTheHeaderAndLeavesTheFile) {
    const TempDir tmp;
    const fs::path path = tmp / "zero.png";
    const auto r = save_png(path, 0, 5, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], "writing PNG header for " + path.string());
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_TRUE(fs::exists(path));
}

TEST(SavePng, SavingAgainReplacesTheFile) {
    const TempDir tmp;
    const fs::path path = tmp / "again.png";
    ASSERT_TRUE(save_png(path, 4, 4, noise(48)));
    const std::vector<uint8_t> red{255, 0, 0};
    ASSERT_TRUE(save_png(path, 1, 1, red));
    const auto image = decode_png(read_bytes(path));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1u);
    EXPECT_EQ(image->rgb, red);
}

struct FullDiskCase {
    uint32_t width, height;
    const char* outer;
};

class PngFullDisk : public testing::TestWithParam<FullDiskCase> {};

// /dev/full refuses every write, so the failure shows wherever the buffer first spills.
TEST_P(PngFullDisk, ReportsTheFailedWrite) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    const auto [w, h, outer] = GetParam();
    const auto r = save_png("/dev/full", w, h, noise(size_t{w} * h * 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain()[0], std::string(outer) + " /dev/full");
    EXPECT_EQ(r.error().root(), "No space left on device");
}

INSTANTIATE_TEST_SUITE_P(Writes, PngFullDisk,
                         testing::Values(FullDiskCase{4, 4, "finishing PNG file"},
                                         FullDiskCase{352, 296, "writing PNG image data for"}));

}  // namespace
