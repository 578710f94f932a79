// What the window shows about the media in a machine: the tape's place, the floppy drives and the SD cards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct TapeStatus {
    std::string label;
    float progress = 0;   // 0 to 1
    float remaining = 0;  // seconds
};

struct DriveStatus {
    char side = 'A';
    bool motor = false;
    bool active = false;
    uint8_t sides = 0;
};

struct SdCardStatus {
    std::filesystem::path image;  // as the card was opened; empty for a card restored without its image
    std::string file_name;
    uint32_t sectors_read = 0;
    uint32_t sectors_written = 0;
    bool read_only = false;
    bool unsaved_writes = false;
    bool partition_valid = false;
};
