#include "cli/rom_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "korvale-rom-scan-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void file(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

std::vector<std::string> names(std::vector<fs::path> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RomScan, KeepsRegularImgAndMmcFilesOnly) {
    TempDir d;
    for (const char* n : {".img", ".hidden.img", "card.img.bak", "a.IMG", "b.Mmc", "48.rom", "notes.txt", "img"})
        d.file(n);
    fs::create_directory(d.path / "card.img");
    d.file("target.bin");
    fs::create_symlink(d.path / "target.bin", d.path / "link.img");
    fs::create_symlink(d.path / "missing", d.path / "dangling.img");
    auto r = scan_roms_dir(d.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{".hidden.img", "a.IMG", "b.Mmc", "link.img"}));
    for (const auto& p : *r) EXPECT_EQ(p.parent_path(), d.path);
}

TEST(RomScan, MissingFolderFails) {
    TempDir d;
    EXPECT_FALSE(scan_roms_dir(d.path / "absent"));
    EXPECT_FALSE(find_headless_sd_image(d.path / "absent"));
}

struct PickCase {
    std::vector<std::string> files;
    std::optional<std::string> picked;
};

class PicksImage : public testing::TestWithParam<PickCase> {};

TEST_P(PicksImage, FromTheFolder) {
    TempDir d;
    for (const auto& f : GetParam().files) d.file(f);
    const auto chosen = find_headless_sd_image(d.path);
    if (!GetParam().picked) {
        EXPECT_FALSE(chosen);
    } else {
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, d.path / *GetParam().picked);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PicksImage,
                         testing::Values(PickCase{{"b.img", "A.MMC", "cspect-next-2gb.img"}, "cspect-next-2gb.img"},
                                         PickCase{{"b.img", "A.MMC"}, "A.MMC"},
                                         PickCase{{"CSPECT-NEXT-1GB.IMG", "cspect-next.IMG", "a.img"},
                                                  "cspect-next.IMG"},
                                         PickCase{{"CSPECT-NEXT-1GB.IMG", "z.img"}, "CSPECT-NEXT-1GB.IMG"},
                                         PickCase{{"cspect-next-b.img", "cspect-next-a.mmc"}, "cspect-next-a.mmc"},
                                         PickCase{{"48.rom", "readme.txt"}, std::nullopt}, PickCase{{}, std::nullopt}));

TEST(RomScan, PickSortsByBytes) {
    EXPECT_EQ(pick_sd_image({"/r/b.img", "/r/_.img", "/r/B.img"}), fs::path("/r/B.img"));
    EXPECT_EQ(pick_sd_image({}), std::nullopt);
}

}  // namespace
