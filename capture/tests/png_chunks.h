// Test-side PNG reading: the chunk list with CRC checks, the APNG frame structure, and pixel decoding by libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PngChunk {
    std::string type;
    std::vector<uint8_t> data;
    bool crc_ok = false;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
};

struct ApngFrame {
    uint32_t width = 0, height = 0, x = 0, y = 0;
    uint16_t delay_num = 0, delay_den = 0;
    uint8_t dispose = 0xFF, blend = 0xFF;
    bool in_idat = false;
    std::vector<uint8_t> zdata;
    std::optional<Image> pixels;
};

struct ApngFile {
    std::vector<PngChunk> chunks;
    uint32_t width = 0, height = 0;
    uint32_t declared_frames = 0, plays = 0xFFFFFFFF;
    std::vector<uint32_t> sequence;  // fcTL and fdAT sequence numbers in file order
    std::vector<ApngFrame> frames;
};

// A folder of its own for one test, removed with everything in it afterwards.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
    std::filesystem::path path;
};

uint32_t be32(const uint8_t* p);
std::vector<uint8_t> read_bytes(const std::filesystem::path& path);
// Empty when the signature is wrong or a chunk runs past the end.
std::vector<PngChunk> parse_chunks(const std::vector<uint8_t>& file);
std::optional<Image> decode_png(const std::vector<uint8_t>& file);
ApngFile read_apng(const std::filesystem::path& path);
