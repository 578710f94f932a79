// The checksums and registers the SD host checks: CRC-7, CRC-16, the CSD's capacity field and the CID.
#include "sdcard/card_registers.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

// The span borrows the characters without copying them, so the text must outlive it; the string
// literals used here do.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(CardRegisters, ChecksumsMatchTheStandardCheckValues) {
    EXPECT_EQ(crc7(bytes_of("123456789")), 0x75);
    EXPECT_EQ(crc16(bytes_of("123456789")), 0x31C3);  // XMODEM check value
    const std::vector<uint8_t> ones(512, 0xFF);
    EXPECT_EQ(crc16(ones), 0x7FA1);
    // CMD0's well-known CRC byte 0x95 is CRC-7 of 40 00 00 00 00, shifted with the end bit.
    const uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    // The shift runs before the or: 0x4A becomes 0x94, and the end bit makes it 0x95.
    EXPECT_EQ(crc7(cmd0) << 1 | 1, 0x95);
}

struct CsdCase {
    uint64_t sectors;
    uint32_t c_size;
};
class CsdSize : public testing::TestWithParam<CsdCase> {};
TEST_P(CsdSize, CarriesTheCapacityAndItsCrc) {
    const CardRegister csd = make_csd(GetParam().sectors);
    // The capacity field sits in bytes 7 to 9, high byte first, and counts units of 1024 sectors
    // less one: 2097152 / 1024 - 1 = 0x7FF. Sizes below one unit give 0 rather than wrapping
    // round, and 2^33 sectors, which would need 0x7FFFFF, stop at the 22-bit maximum 0x3FFFFF.
    EXPECT_EQ(uint32_t{csd[7]} << 16 | uint32_t{csd[8]} << 8 | csd[9], GetParam().c_size);
    EXPECT_EQ(csd[15], static_cast<uint8_t>(crc7(std::span(csd).first(15)) << 1 | 1));
}
INSTANTIATE_TEST_SUITE_P(Sizes, CsdSize,
                         testing::Values(CsdCase{0, 0}, CsdCase{1023, 0}, CsdCase{1024, 0}, CsdCase{2048, 1},
                                         CsdCase{2097152, 0x7FF}, CsdCase{uint64_t{1} << 33, 0x3FFFFF}));

TEST(CardRegisters, OneGibibyteCsdAndTheCid) {
    const CardRegister expected{0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00,
                                0x07, 0xFF, 0x7F, 0x80, 0x0A, 0x40, 0x00, 0xB5};
    EXPECT_EQ(make_csd(2097152), expected);
    const CardRegister& cid = card_cid();
    EXPECT_EQ(cid[0], 0x02);
    EXPECT_EQ(std::string(cid.begin() + 1, cid.begin() + 8), "ORLENTA");
    EXPECT_EQ(cid[15], 0x55);
}

TEST(CardRegisters, DataPacketFraming) {
    const std::vector<uint8_t> data{1, 2, 3};
    const std::vector<uint8_t> p = data_packet(data);
    const uint16_t c = crc16(data);
    // 0xFF is a filler byte and 0xFE the start token; the CRC covers the data alone and goes out
    // high byte first.
    EXPECT_EQ(p, (std::vector<uint8_t>{0xFF, 0xFE, 1, 2, 3, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)}));
}

}  // namespace
