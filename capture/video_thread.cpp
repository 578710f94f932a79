#include "capture/video_thread.h"

#include <pthread.h>

#include <system_error>

struct VideoEncoderThread::Outcome {
    bool completed = false;
    Result<void> result;
};

VideoEncoderThread::VideoEncoderThread(std::thread thread, std::shared_ptr<Outcome> outcome)
    : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

VideoEncoderThread::VideoEncoderThread(VideoEncoderThread&&) noexcept = default;

VideoEncoderThread::~VideoEncoderThread() {
    if (thread_.joinable()) thread_.join();
}

Result<void> VideoEncoderThread::join() {
    if (thread_.joinable()) thread_.join();
    if (!outcome_ || !outcome_->completed) return Error("video-encoder thread panicked");
    return outcome_->result;
}

Result<VideoEncoderThread> start_video_encoder(VideoJob job) {
    auto outcome = std::make_shared<VideoEncoderThread::Outcome>();
    try {
        std::thread thread([outcome, job = std::move(job)]() mutable {
            pthread_setname_np(pthread_self(), "video-encoder");
            try {
                outcome->result = encode_apng(std::move(job));
                outcome->completed = true;
            } catch (...) {
                // Left incomplete: join() reports the thread as ended abnormally.
            }
        });
        return VideoEncoderThread(std::move(thread), outcome);
    } catch (const std::system_error& e) {
        return Error(e.what()).context("spawning the video-encoder thread");
    }
}
