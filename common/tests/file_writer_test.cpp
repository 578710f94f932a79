// Whole-file writes: regular files replaced atomically, links written through to their targets, and FIFOs,
// devices and the standard output written in place.
#include "common/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/fifo_reader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class FileWrite : public testing::Test {
protected:
    void SetUp() override {
        dir_ =
            fs::path(testing::TempDir()) / fmt::format("korvale_write_{}_{}", ::getpid(),
                                                       testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read_back(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Every name below the folder, links included, relative and sorted; a temporary file left behind shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().lexically_relative(dir_));
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(FileWrite, CreatesThenReplacesARegularFileKeepingItsPermissions) {
    const auto target = dir_ / "game.kvst";
    ASSERT_TRUE(write_whole_file(target, Bytes{1, 2, 3}).ok());
    EXPECT_EQ(read_back(target), "\x01\x02\x03");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_whole_file(target, Bytes{9}).ok());
    EXPECT_EQ(read_back(target), "\x09");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(), (std::vector<std::string>{"game.kvst"}));
}

TEST_F(FileWrite, FailureLeavesWhatWasThereAndNoTemporary) {
    const auto r1 = write_whole_file(dir_ / "nowhere" / "game.kvst", Bytes{1});
    ASSERT_FALSE(r1.ok());
    EXPECT_NE(r1.error().message().find("creating a temporary file in"), std::string::npos) << r1.error().message();

    // A non-empty folder cannot be renamed over, so the last step fails after the data was written.
    const auto occupied = dir_ / "slot.kvst";
    fs::create_directories(occupied / "inside");
    const auto r2 = write_whole_file(occupied, Bytes{1, 2});
    ASSERT_FALSE(r2.ok());
    EXPECT_NE(r2.error().message().find("renaming"), std::string::npos) << r2.error().message();
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));

    // Links that lead round in a circle end with the system's error, not a hang.
    fs::create_symlink("b", dir_ / "a");
    fs::create_symlink("a", dir_ / "b");
    const auto r3 = write_whole_file(dir_ / "a", Bytes{1});
    ASSERT_FALSE(r3.ok());
    EXPECT_NE(r3.error().message().find("Too many levels of symbolic links"), std::string::npos)
        << r3.error().message();
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b", "slot.kvst", "slot.kvst/inside"}));
}

struct LinkCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // name -> link text, made in this order
    const char* target;                                      // the file the write must land in
    bool target_exists;
};

class LinkWrite : public FileWrite, public testing::WithParamInterface<LinkCase> {};

TEST_P(LinkWrite, WritesTheTargetAndKeepsTheLinks) {
    const LinkCase& c = GetParam();
    fs::create_directories(dir_ / "elsewhere");
    if (c.target_exists) put(dir_ / c.target, "old");
    for (const auto& [name, text] : c.links) fs::create_symlink(text, dir_ / name);

    ASSERT_TRUE(write_whole_file(dir_ / "out", std::string_view("new"))) << c.what;
    EXPECT_EQ(read_back(dir_ / c.target), "new") << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / c.target))) << c.what;
    for (const auto& [name, text] : c.links) {
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / name))) << c.what << ": " << name;
        EXPECT_EQ(fs::read_symlink(dir_ / name), fs::path(text)) << c.what << ": " << name;
    }
    // Only the links, the target and its folder: no temporary file beside either.
    std::vector<std::string> expected = {"elsewhere", c.target};
    for (const auto& link : c.links) expected.push_back(link.first);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkWrite,
    testing::Values(
        LinkCase{"relative link to a file in another folder", {{"out", "elsewhere/state"}}, "elsewhere/state", true},
        LinkCase{"chain of links, the last one relative to its own folder",
                 {{"elsewhere/hop", "state"}, {"out", "elsewhere/hop"}},
                 "elsewhere/state",
                 true},
        LinkCase{"dangling link: its target is created", {{"out", "elsewhere/state"}}, "elsewhere/state", false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(FileWrite, AbsoluteLinkIsFollowed) {
    put(dir_ / "elsewhere" / "state", "old");
    fs::create_symlink(dir_ / "elsewhere" / "state", dir_ / "out");
    ASSERT_TRUE(write_whole_file(dir_ / "out", std::string_view("new")));
    EXPECT_EQ(read_back(dir_ / "elsewhere" / "state"), "new");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "out")));
}

TEST_F(FileWrite, FifoIsWrittenInPlace) {
    for (const bool through_link : {false, true}) {
        const auto fifo = dir_ / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const auto path = through_link ? dir_ / "link" : fifo;
        if (through_link) fs::create_symlink("fifo", path);
        FifoReader reader(fifo);
        const auto written = write_whole_file(path, std::string_view("through the pipe"));
        EXPECT_EQ(reader.finish(), "through the pipe") << through_link;
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_TRUE(fs::is_fifo(fifo)) << "not replaced";
        fs::remove(fifo);
        fs::remove(dir_ / "link");
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(FileWrite, NullDeviceIsWrittenInPlace) {
    ASSERT_TRUE(write_whole_file("/dev/null", std::string_view("gone")));
    fs::create_symlink("/dev/null", dir_ / "out");
    ASSERT_TRUE(write_whole_file(dir_ / "out", std::string_view("gone")));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "out")));
}

// The standard output on a file or a pipe for the length of one call, as a shell's redirection would have it.
class StdoutWrite : public FileWrite {
protected:
    std::string write_through_stdout(int stdout_fd, const std::string& path) {
        std::fflush(stdout);
        const int saved = ::dup(1);
        ::dup2(stdout_fd, 1);
        const auto written = write_whole_file(path, std::string_view("state"));
        ::dup2(saved, 1);
        ::close(saved);
        return written ? std::string() : written.error().message();
    }
};

TEST_F(StdoutWrite, FileBehindStdoutIsAppendedToNotReplaced) {
    const auto out = dir_ / "stdout.txt";
    put(out, "");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "log\n", 4), 4);
    for (const char* path : {"/dev/stdout", "/proc/self/fd/1"}) EXPECT_EQ(write_through_stdout(fd, path), "") << path;
    struct stat before {
    }, after{};
    ::fstat(fd, &before);
    ::stat(out.c_str(), &after);
    ::close(fd);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the file the output was open on was replaced";
    EXPECT_EQ(read_back(out), "log\nstatestate");
    EXPECT_EQ(entries(), (std::vector<std::string>{"stdout.txt"}));
}

TEST_F(StdoutWrite, PipeBehindStdoutIsWritten) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(write_through_stdout(pipe_fds[1], "/dev/stdout"), "");
    ::close(pipe_fds[1]);
    char buffer[16] = {};
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "state");
}

}  // namespace
