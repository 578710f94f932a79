// A fresh, empty FAT12/16/32 volume written through a partition window in Microsoft's published on-disk layout
// (fatgen103): boot sector and BPB, FSInfo and backup boot sector on FAT32, the FATs and an empty root
// directory. The type and cluster size follow from the window's size.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "sdcard/partition_window.h"

enum class FatType : uint8_t { Fat12, Fat16, Fat32 };

struct FatOptions {
    std::string label = "NO NAME    ";  // 11 characters
    std::string oem_name = "MSWIN4.1";  // 8 characters
    uint32_t volume_id = 0x12345678;
    uint8_t fats = 2;
    uint8_t media = 0xF8;
    uint16_t sectors_per_track = 32;
    uint16_t heads = 64;
    uint32_t hidden_sectors = 2048;  // where the partition starts on the disk
};

// The geometry chosen for a volume of `sectors` 512-byte sectors.
struct FatLayout {
    FatType type = FatType::Fat32;
    uint8_t sectors_per_cluster = 1;
    uint16_t reserved_sectors = 1;
    uint16_t root_entries = 0;
    uint32_t fat_sectors = 0;
    uint32_t clusters = 0;
};
Result<FatLayout> plan_fat_volume(uint64_t sectors, uint8_t fats = 2);

Result<FatType> format_fat_volume(PartitionWindowRef& window, const FatOptions& options = {});
