// Runs encode_apng on a thread named "video-encoder"; join() hands back its result.
#pragma once

#include <memory>
#include <thread>

#include "capture/apng_encoder.h"
#include "common/result.h"

class VideoEncoderThread {
public:
    struct Outcome;
    VideoEncoderThread(std::thread thread, std::shared_ptr<Outcome> outcome);
    VideoEncoderThread(VideoEncoderThread&&) noexcept;
    ~VideoEncoderThread();  // joins when join() was not called

    Result<void> join();

private:
    std::thread thread_;
    std::shared_ptr<Outcome> outcome_;
};

Result<VideoEncoderThread> start_video_encoder(VideoJob job);
