// The whole-file reader's fault kinds, which callers use to treat a missing file or a wrong size apart.
#include "common/file_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

Error too_large(uint64_t size) { return Error::make("{} bytes is too many", size); }

struct FaultCase {
    const char* name;  // below the test's folder; "" is the folder itself
    ReadFault fault;
    std::string message;  // the error's text, or the bytes read
};

class ReadFaults : public testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / fmt::format("korvale_read_{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "four") << "1234";
        std::ofstream(dir_ / "five") << "12345";
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(ReadFaults, SayWhichKindOfFailureItWas) {
    const FaultCase& c = GetParam();
    ReadFault fault = ReadFault::Other;
    const auto bytes = read_regular_file(dir_ / c.name, 4, too_large, &fault);
    EXPECT_EQ(fault, c.fault) << c.name;
    if (c.fault == ReadFault::None) {
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.message);
    } else {
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_EQ(bytes.error().message(), c.message) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFaults,
                         testing::Values(FaultCase{"four", ReadFault::None, "1234"},
                                         FaultCase{"five", ReadFault::TooLarge, "5 bytes is too many"},
                                         FaultCase{"gone", ReadFault::Missing, std::generic_category().message(ENOENT)},
                                         FaultCase{"", ReadFault::Other, std::generic_category().message(EISDIR)},
                                         FaultCase{"fifo", ReadFault::Other, "not a regular file"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
