#include "cli/snapshot_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string line(const std::string& text, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(SnapshotReport, Lists48KRegistersAndFixedRamLine) {
    Snapshot48K s;
    s.pc = 0x8000;
    s.sp = 0xFF4A;
    s.af = 0x12F3;
    s.bc = 0x0001;
    s.af_alt = 0xABCD;
    s.i = 0x3F;
    s.r = 0x05;
    s.im = 2;
    s.iff1 = true;
    s.border = 7;
    EXPECT_EQ(snapshot_report(s),
              "format: 48K SNA/Z80\n"
              "pc=8000 sp=FF4A af=12F3 bc=0001 de=0000 hl=0000 ix=0000 iy=0000\n"
              "af'=ABCD bc'=0000 de'=0000 hl'=0000 i=3F r=05 im=2 iff1=1 iff2=0 border=7\n"
              "ram: 48K image $4000-$FFFF (banks 5,2,0)");
}

struct PagingCase {
    uint8_t port;
    std::vector<int> nonzero_banks;
    std::string fourth_line;
};

class SnapshotReport128K : public testing::TestWithParam<PagingCase> {};

TEST_P(SnapshotReport128K, DescribesPagingAndBanksWithData) {
    Snapshot128K s;
    s.port_7ffd = GetParam().port;
    for (int bank : GetParam().nonzero_banks) s.ram[bank * kSnapshotBankSize + kSnapshotBankSize - 1] = 1;
    const std::string report = snapshot_report(s);
    EXPECT_EQ(line(report, 0), "format: 128K SNA/Z80");
    EXPECT_EQ(line(report, 3), GetParam().fourth_line);
    EXPECT_EQ(report.back(), ']');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotReport128K,
    testing::Values(PagingCase{0x17, {7}, "$7FFD=17 (bank7 at $C000, ROM1, shadow=0) banks-nonzero=[7]"},
                    PagingCase{0x08, {0, 2, 5}, "$7FFD=08 (bank0 at $C000, ROM0, shadow=1) banks-nonzero=[0, 2, 5]"},
                    PagingCase{0x30, {}, "$7FFD=30 (bank0 at $C000, ROM1, shadow=0) banks-nonzero=[]"}));

}  // namespace
