// The body of the "video-encoder" thread: receives RGB frames and writes them as one looping APNG file,
// each source row repeated `repeat` times, padded to `frame_count` frames when the channel ends early.
#pragma once

#include <cstdint>
#include <filesystem>

#include "capture/frame_channel.h"
#include "common/result.h"

struct VideoJob {
    FrameReceiver frames;
    std::filesystem::path path;
    uint32_t width = 0;   // of a source frame, in pixels
    uint32_t height = 0;  // of a source frame, in pixels
    uint32_t repeat = 1;  // vertical scale: 2 for the Next's 640 x 256 frame
    uint32_t frame_count = 0;
    uint16_t frames_per_second = 50;
};

// With repeat above 1, a frame shorter than width × height × 3 bytes is refused ("writing APNG frame").
Result<void> encode_apng(VideoJob job);
