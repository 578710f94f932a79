/*
 * Writes ROM images of chosen sizes to a scratch directory and reads them back, checking the bytes
 * on success and the exact error text on failure. A last test compares a real 48K ROM with the
 * same file read through a plain stream, and is skipped when that file is absent.
 */
#include "spectrum/rom_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/test_material.h"

namespace {

namespace fs = std::filesystem;

class RomFile : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process id keep tests that run in parallel out of each other's
        // directories.
        dir_ = fs::path(testing::TempDir()) /
               (std::string("korvale_rom_") + info->name() + "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const fs::path p = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }

    fs::path dir_;
};

TEST_F(RomFile, SixteenKiBFileIsReadByteForByte) {
    std::vector<uint8_t> bytes(kRomSize);
    // The low byte of i * 7 repeats every 256 bytes, so the page number i >> 8 is mixed in: offset
    // 1 holds 0x07, offset 257 holds 0x06. A misplaced page therefore shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 ^ i >> 8);
    const auto rom = read_rom(write("pattern.rom", bytes));
    ASSERT_TRUE(rom) << rom.error().message();
    EXPECT_TRUE(std::equal(rom->begin(), rom->end(), bytes.begin()));
}

TEST_F(RomFile, WrongSizesAreRefusedWithTheSize) {
    for (size_t size : {size_t{0}, size_t{100}, kRomSize - 1, kRomSize + 1, size_t{20'000}}) {
        const auto rom = read_rom(write("size.rom", std::vector<uint8_t>(size, 0xC9)));
        ASSERT_FALSE(rom) << size;
        EXPECT_EQ(rom.error().message(), fmt::format("ROM must be exactly 16384 bytes, got {}", size));
    }
}

TEST_F(RomFile, UnreadablePathsNameThePathAndTheSystemsError) {
    struct Case {
        fs::path path;
        std::string cause;
    };
    // The chain runs from the outer message with the path to the system's cause. The expected
    // wording comes from the C library, not a literal.
    for (const Case& c : {Case{dir_ / "missing.rom", std::generic_category().message(ENOENT)},
                          Case{dir_, std::generic_category().message(EISDIR)}}) {
        const auto rom = read_rom(c.path);
        ASSERT_FALSE(rom) << c.path;
        EXPECT_EQ(rom.error().chain(), (std::vector<std::string>{"failed to read ROM: " + c.path.string(), c.cause}));
    }
}

TEST(RomFileReal, FortyEightKRomReadsWhole) {
    const fs::path path = fs::path(KORVALE_SHARED_DIR) / "roms" / "48.rom";
    if (!fs::exists(path)) GTEST_SKIP() << korvale_test::missing_material("missing " + path.string());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const auto rom = read_rom(path);
    ASSERT_TRUE(rom) << rom.error().message();
    // This must precede std::equal, which takes its length from the ROM and would read past a
    // shorter expected vector.
    ASSERT_EQ(expected.size(), kRomSize);
    EXPECT_TRUE(std::equal(rom->begin(), rom->end(), expected.begin()));
    EXPECT_EQ((*rom)[0], 0xF3) << "the 48K ROM starts with DI";
}

}  // namespace
