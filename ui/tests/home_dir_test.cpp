#include <pwd.h>

#include "ui/home_dir.h"
#include "ui/tests/config_fixture.h"

namespace {

enum class Documents { None, Folder, File, LinkToFolder, DanglingLink };

struct InstallCase {
    Documents documents;
    const char* expected;  // below HOME
};

class InstallDir : public TempHome, public testing::WithParamInterface<InstallCase> {};

TEST_P(InstallDir, FollowsTheDocumentsFolder) {
    const auto documents = root_ / "Documents";
    switch (GetParam().documents) {
        case Documents::None: break;
        case Documents::Folder: std::filesystem::create_directory(documents); break;
        case Documents::File: write(documents, "x"); break;
        case Documents::LinkToFolder:
            std::filesystem::create_directory(root_ / "docs");
            std::filesystem::create_directory_symlink(root_ / "docs", documents);
            break;
        case Documents::DanglingLink: std::filesystem::create_directory_symlink(root_ / "gone", documents); break;
    }
    EXPECT_EQ(default_install_dir(), root_ / GetParam().expected);
    EXPECT_FALSE(std::filesystem::exists(root_ / GetParam().expected)) << "nothing is created";
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallDir,
                         testing::Values(InstallCase{Documents::None, "Korvale"},
                                         InstallCase{Documents::Folder, "Documents/Korvale"},
                                         InstallCase{Documents::File, "Korvale"},
                                         InstallCase{Documents::LinkToFolder, "Documents/Korvale"},
                                         InstallCase{Documents::DanglingLink, "Korvale"}));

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
