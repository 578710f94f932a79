// Wiping an SD image in place: one primary partition from 1 MiB to the last whole sector, formatted FAT, and
// an MBR that points at it. The caller takes the card out of its slot first and puts it back afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "common/result.h"

constexpr uint32_t kPartitionStart = 2048;  // sectors before the partition: 1 MiB
constexpr uint64_t kMinReformatBytes = (uint64_t{kPartitionStart} + 1) * 512;

// Sector 0 with partition entry 0 (type 0x0C, LBA-addressed) and the boot signature, nothing else.
std::array<uint8_t, 512> make_mbr(uint32_t first, uint32_t count);

// started is set once the formatter has begun writing, i.e. once the image may no longer be as it was.
Result<void> reformat_image(const std::filesystem::path& path, bool& started);
