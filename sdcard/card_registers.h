// The SD card's registers and checksums as the SPI host reads them: CRC-7 for command and register bytes,
// CRC-16 for data packets, the CSD built from the image size, the fixed CID and the data-packet framing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Polynomial x^7 + x^3 + 1, initial 0, most significant bit first; the 7-bit result.
uint8_t crc7(std::span<const uint8_t> bytes);
// CCITT polynomial 0x1021, initial 0, most significant bit first, no final inversion.
uint16_t crc16(std::span<const uint8_t> bytes);

using CardRegister = std::array<uint8_t, 16>;

// A version 2.0 (block-addressed) CSD whose C_SIZE gives the image's capacity in 512 KiB units.
CardRegister make_csd(uint64_t sectors);
const CardRegister& card_cid();

// FF, the start token FE, the data, and the data's CRC-16 high byte first.
std::vector<uint8_t> data_packet(std::span<const uint8_t> data);
