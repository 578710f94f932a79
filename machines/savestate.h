// The savestate file envelope: magic, format version, creator text, machine marker and flags around a
// model's payload, optionally zstd-compressed. Owns only the buffers of one call; the payload's records and
// the wording shown to the user around a failure are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

inline constexpr uint16_t kSavestateFormatVersion = 2;
// Markers 1 to 6: 16K, 48K, 128K, +2A, +3, Next.
inline constexpr uint8_t kSavestateMarker16K = 1;
inline constexpr uint8_t kSavestateMarker48K = 2;
inline constexpr uint8_t kSavestateMarker128K = 3;
inline constexpr uint8_t kSavestateMarkerPlus2A = 4;
inline constexpr uint8_t kSavestateMarkerPlus3 = 5;
inline constexpr uint8_t kSavestateMarkerNext = 6;
// No real payload comes near it; a larger stream is a decompression bomb.
inline constexpr size_t kMaxSavestatePayload = size_t{1} << 30;

// The program's own version text, written as the creator.
std::string_view savestate_creator();
// The name of a valid marker in the envelope's messages.
std::string_view savestate_machine_name(uint8_t marker);

Result<std::vector<uint8_t>> write_savestate_envelope(uint8_t machine_marker, std::span<const uint8_t> payload,
                                                      bool compress);
// A savestate file read whole; one larger than any payload is refused unread.
Result<std::vector<uint8_t>> read_savestate_file(const std::filesystem::path& path);

// The payload, decompressed when the flags say so; expected_marker must be a valid marker.
Result<std::vector<uint8_t>> read_savestate_envelope(std::span<const uint8_t> file, uint8_t expected_marker);

// One or more whole zstd frames, ending exactly at a frame's end, into at most max_output bytes.
Result<std::vector<uint8_t>> decompress_zstd_frames(std::span<const uint8_t> input, size_t max_output);
