#include <pwd.h>

#include "ui/home_dir.h"
#include "ui/tests/config_fixture.h"

namespace {

enum class Documents { none, folder, file, link_to_folder, dangling_link };

struct InstallCase {
    Documents documents;
    const char* expected;  // below HOME
};

class InstallDir : public TempHome, public testing::WithParamInterface<InstallCase> {};

TEST_P(InstallDir, FollowsTheDocumentsFolder) {
    const auto documents = root_ / "Documents";
    switch (GetParam().documents) {
        case Documents::none: break;
        case Documents::folder: std::filesystem::create_directory(documents); break;
        case Documents::file: write(documents, "x"); break;
        case Documents::link_to_folder:
            std::filesystem::create_directory(root_ / "docs");
            std::filesystem::create_directory_symlink(root_ / "docs", documents);
            break;
        case Documents::dangling_link: std::filesystem::create_directory_symlink(root_ / "gone", documents); break;
    }
    EXPECT_EQ(default_install_dir(), root_ / GetParam().expected);
    EXPECT_FALSE(std::filesystem::exists(root_ / GetParam().expected)) << "nothing is created";
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallDir,
                         testing::Values(InstallCase{Documents::none, "Korvale"},
                                         InstallCase{Documents::folder, "Documents/Korvale"},
                                         InstallCase{Documents::file, "Korvale"},
                                         InstallCase{Documents::link_to_folder, "Documents/Korvale"},
                                         InstallCase{Documents::dangling_link, "Korvale"}));

class HomeDir : public TempHome {};

TEST_F(HomeDir, EmptyHomeFallsBackToTheUserDatabase) {
    setenv("HOME", "", 1);
    const passwd* entry = getpwuid(getuid());
    if (!entry) {
        EXPECT_EQ(home_dir(), std::nullopt);
        EXPECT_EQ(default_install_dir(), std::filesystem::path("Korvale"));
        return;
    }
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
}

}  // namespace
