/*
 * Builds the byte sequences an SD card sends back: registers closed by a CRC-7 and data packets
 * closed by a CRC-16. Both checksums run a byte at a time over tables computed at compile time.
 */
#include "sdcard/card_registers.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc7_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        // The polynomial is shifted left like the remainder, so bit 7 is the one tested. For i = 1
        // seven shifts reach 0x80 and the eighth gives 0x100 ^ 0x12, so entry 1 is 0x12.
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? (c << 1) ^ (0x09 << 1) : c << 1;
        t[i] = static_cast<uint8_t>(c & 0xFF);  // the CRC kept shifted left by one
    }
    return t;
}
constexpr std::array<uint8_t, 256> kCrc7Table = make_crc7_table();

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();

uint8_t register_crc(const CardRegister& r) {
    // The CRC fills bits 7-1 of the last byte, and bit 0 is the end bit, which is 1.
    return static_cast<uint8_t>(crc7(std::span(r).first(15)) << 1 | 1);
}

}  // namespace

uint8_t crc7(std::span<const uint8_t> bytes) {
    uint8_t c = 0;  // shifted left by one while running
    for (uint8_t b : bytes) c = kCrc7Table[c ^ b];
    return c >> 1;
}

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t c = 0;
    for (uint8_t b : bytes) c = static_cast<uint16_t>(c << 8 ^ kCrc16Table[(c >> 8) ^ b]);
    return c;
}

CardRegister make_csd(uint64_t sectors) {
    // The field holds the number of 1024-sector units minus one, in 22 bits: 2097152 sectors give
    // 2047. A partial unit is dropped, and the test for 1024 keeps a smaller image from
    // underflowing.
    const uint32_t c_size = sectors >= 1024 ? static_cast<uint32_t>((sectors / 1024 - 1) & 0x3FFFFF) : 0;
    CardRegister r{0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, static_cast<uint8_t>(c_size >> 16),
                   static_cast<uint8_t>(c_size >> 8), static_cast<uint8_t>(c_size), 0x7F, 0x80, 0x0A, 0x40, 0x00, 0};
    r[15] = register_crc(r);
    return r;
}

const CardRegister& card_cid() {
    // Built once, on the first call; later calls return the same object.
    static const CardRegister cid = [] {
        CardRegister r{0x02, 'O', 'R', 'L', 'E', 'N', 'T', 'A', 0x20, 0x20, 0x20, 0x20, 0x00, 0x01, 0x26, 0};
        r[15] = register_crc(r);
        return r;
    }();
    return cid;
}

std::vector<uint8_t> data_packet(std::span<const uint8_t> data) {
    std::vector<uint8_t> p;
    p.reserve(data.size() + 4);
    p.push_back(0xFF);
    p.push_back(0xFE);
    p.insert(p.end(), data.begin(), data.end());
    const uint16_t c = crc16(data);
    p.push_back(static_cast<uint8_t>(c >> 8));
    p.push_back(static_cast<uint8_t>(c));
    return p;
}
