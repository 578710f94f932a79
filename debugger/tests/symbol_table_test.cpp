#include "debugger/symbol_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Names = std::map<uint16_t, std::string>;
using Addresses = std::map<std::string, uint16_t>;

class SymbolFile {
public:
    SymbolFile() {
        static int count = 0;
        dir_ = fs::path(testing::TempDir()) /
               ("korvale_symbols_" + std::to_string(::getpid()) + "_" + std::to_string(count++));
        fs::create_directories(dir_);
    }
    ~SymbolFile() { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

struct LoadCase {
    const char* what;
    std::string content;
    Names names;  // what the table holds afterwards, whether the load failed or not
    Addresses addresses;
    size_t bad_line = 0;  // 0: the load succeeds
    std::string bad_text = {};
    std::string cause = {};
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }

class SymbolFileLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SymbolFileLoad, FillsBothMapsOrStopsAtTheBadAddress) {
    const LoadCase& c = GetParam();
    const SymbolFile files;
    const fs::path path = files.write("labels.sym", c.content);
    SymbolTable table;
    const auto loaded = load_symbol_file(table, path);
    if (c.bad_line == 0) {
        EXPECT_TRUE(loaded) << loaded.error().message();
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().chain(),
                  (std::vector<std::string>{
                      fmt::format("{}:{}: invalid address '{}'", path.string(), c.bad_line, c.bad_text), c.cause}));
    }
    EXPECT_EQ(table.names_by_address, c.names);
    EXPECT_EQ(table.addresses_by_name, c.addresses);
}

const Names kStartNames{{0x8000, "START"}};
const Addresses kStartAddresses{{"START", 0x8000}};

INSTANTIATE_TEST_SUITE_P(
    Lines, SymbolFileLoad,
    testing::Values(LoadCase{"dollar prefix", "START\t$8000\n", kStartNames, kStartAddresses},
                    LoadCase{"bare hex", "START\t8000\n", kStartNames, kStartAddresses},
                    LoadCase{"plus prefix", "START\t+8000\n", kStartNames, kStartAddresses},
                    LoadCase{"dollar then plus", "START\t$+8000\n", kStartNames, kStartAddresses},
                    LoadCase{"no final newline, both cases of hex, leading zeros",
                             "TOP\tfFfF\nZERO\t0000",
                             {{0x0000, "ZERO"}, {0xFFFF, "TOP"}},
                             {{"TOP", 0xFFFF}, {"ZERO", 0x0000}}},
                    LoadCase{"CR LF endings",
                             "A\t$4000\r\nB\t$4001\r\n",
                             {{0x4000, "A"}, {0x4001, "B"}},
                             {{"A", 0x4000}, {"B", 0x4001}}},
                    LoadCase{
                        "comments, blank lines and lines without a tab are skipped",
                        "; header\n  ;\tindented comment\n\n \t \nNOTAB 8000\n\t8000\nEMPTY\t  \n  PAD  \t  $00ff  \n",
                        {{0x00FF, "PAD"}},
                        {{"PAD", 0x00FF}}},
                    LoadCase{"later lines replace earlier ones in each map",
                             "A\t8000\nB\t8000\nA\t9000\n",
                             {{0x8000, "B"}, {0x9000, "A"}},
                             {{"A", 0x9000}, {"B", 0x8000}}},
                    LoadCase{"0x is no prefix; the lines before stay, the lines after are not read",
                             "; labels\nFIRST\t4000\nSTART\t0x8000\nLATER\t9000\n",
                             {{0x4000, "FIRST"}},
                             {{"FIRST", 0x4000}},
                             3,
                             "0x8000",
                             "invalid hexadecimal digit"},
                    LoadCase{"a third column is part of the address",
                             "START\t$8000\tcode\n",
                             {},
                             {},
                             1,
                             "$8000\tcode",
                             "invalid hexadecimal digit"},
                    LoadCase{"17-bit value", "BIG\t10000\n", {}, {}, 1, "10000", "number too large for 16 bits"},
                    LoadCase{"a second dollar", "A\t$$8000\n", {}, {}, 1, "$$8000", "invalid hexadecimal digit"},
                    LoadCase{"plus before dollar", "A\t+$8000\n", {}, {}, 1, "+$8000", "invalid hexadecimal digit"},
                    LoadCase{"prefixes without digits", "A\t$+\n", {}, {}, 1, "$+", "no hexadecimal digits"},
                    LoadCase{"a line past the first 64 KiB",
                             "; " + std::string(70000, 'x') + "\nEND\tFFFF\n",
                             {{0xFFFF, "END"}},
                             {{"END", 0xFFFF}}},
                    LoadCase{"minus sign", "A\t-1\n", {}, {}, 1, "-1", "invalid hexadecimal digit"}));

TEST(SymbolFileLoads, AddUpAndAnAddressKeepsItsLastLabel) {
    const SymbolFile files;
    SymbolTable table;
    ASSERT_TRUE(load_symbol_file(table, files.write("first.sym", "FIRST\t8000\nOTHER\t4000\n")));
    ASSERT_TRUE(load_symbol_file(table, files.write("second.sym", "SECOND\t$8000\n")));

    ASSERT_NE(table.name_at(0x8000), nullptr);
    EXPECT_EQ(*table.name_at(0x8000), "SECOND");
    EXPECT_EQ(table.name_at(0x8001), nullptr);
    EXPECT_EQ(table.address_of("FIRST"), 0x8000);
    EXPECT_EQ(table.address_of("SECOND"), 0x8000);
    EXPECT_EQ(table.address_of("OTHER"), 0x4000);
    EXPECT_EQ(table.address_of("MISSING"), std::nullopt);
}

TEST(SymbolFileLoads, KeepsMultiByteUtf8Names) {
    const SymbolFile files;
    SymbolTable table;
    ASSERT_TRUE(load_symbol_file(table, files.write("utf8.sym", "caf\xC3\xA9_\xE2\x82\xAC_\xF0\x9D\x84\x9E\t1234\n")));
    EXPECT_EQ(table.addresses_by_name, (Addresses{{"caf\xC3\xA9_\xE2\x82\xAC_\xF0\x9D\x84\x9E", 0x1234}}));
}

TEST(SymbolFileLoads, UnreadableFilesNameThePathAndChangeNothing) {
    struct Case {
        const char* what;
        std::string content;  // written to a file unless empty
        std::string cause;
    };
    const std::vector<Case> cases{
        {"missing file", "", std::generic_category().message(ENOENT)},
        {"stray continuation byte", "A\t8000\n\xBF\n", "invalid UTF-8 at byte 7"},
        {"byte 0xFF", "\xFF", "invalid UTF-8 at byte 0"},
        {"overlong NUL", "AB\xC0\x80", "invalid UTF-8 at byte 2"},
        {"surrogate", "A\xED\xA0\x80", "invalid UTF-8 at byte 1"},
        {"overlong three-byte form", "\xE0\x80\x80", "invalid UTF-8 at byte 0"},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", "invalid UTF-8 at byte 0"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "invalid UTF-8 at byte 0"},
        {"sequence cut short by the end", "A\t8000\n\xE2\x82", "invalid UTF-8 at byte 7"},
    };
    for (const Case& c : cases) {
        const SymbolFile files;
        const fs::path path = c.content.empty() ? files.dir() / "missing.sym" : files.write("bad.sym", c.content);
        SymbolTable table;
        const auto loaded = load_symbol_file(table, path);
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().chain(),
                  (std::vector<std::string>{"failed to read symbol file: " + path.string(), c.cause}))
            << c.what;
        EXPECT_TRUE(table.names_by_address.empty() && table.addresses_by_name.empty()) << c.what;
    }
}

TEST(SymbolFileLoads, DirectoriesAndHugeFilesAreRefusedBeforeReading) {
    const SymbolFile files;
    SymbolTable table;
    const auto dir = load_symbol_file(table, files.dir());
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().chain(), (std::vector<std::string>{"failed to read symbol file: " + files.dir().string(),
                                                             std::generic_category().message(EISDIR)}));

    // Sparse, so the test costs no disk space.
    const fs::path huge = files.write("huge.sym", "");
    fs::resize_file(huge, 64 * 1024 * 1024 + 1);
    const auto big = load_symbol_file(table, huge);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().chain(), (std::vector<std::string>{"failed to read symbol file: " + huge.string(),
                                                             "67108865 bytes is over the 67108864-byte limit"}));
}

}  // namespace
