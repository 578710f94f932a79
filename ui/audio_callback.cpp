#include "ui/audio_callback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Ring samples are popped a chunk at a time into the stack, so a pop costs one atomic exchange per chunk.
constexpr size_t kChunkFrames = 256;

void write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the rest is lost; the dump goes on with the next buffer
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void fill_device_buffer(AudioConsumer& ring, uint16_t source_channels, uint16_t stream_channels, std::span<float> out) {
    const size_t k = std::max<uint16_t>(stream_channels, 1);
    const size_t s = source_channels == 1 ? 1 : 2;
    const size_t frames = out.size() / k;
    std::array<float, kChunkFrames * 2> chunk;
    for (size_t first = 0; first < frames; first += kChunkFrames) {
        const size_t n = std::min(kChunkFrames, frames - first);
        const size_t got = ring.pop(chunk.data(), n * s);
        std::fill(chunk.begin() + static_cast<ptrdiff_t>(got), chunk.begin() + static_cast<ptrdiff_t>(n * s), 0.0f);
        float* frame = out.data() + first * k;
        for (size_t i = 0; i < n; ++i, frame += k) {
            if (s == 1) {
                std::fill(frame, frame + k, chunk[i]);
            } else if (k == 1) {
                frame[0] = (chunk[2 * i] + chunk[2 * i + 1]) * 0.5f;
            } else {
                frame[0] = chunk[2 * i];
                frame[1] = chunk[2 * i + 1];
                std::fill(frame + 2, frame + k, 0.0f);
            }
        }
    }
    std::fill(out.begin() + static_cast<ptrdiff_t>(frames * k), out.end(), 0.0f);
}

std::optional<SampleDump> SampleDump::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    return SampleDump(fd);
}

SampleDump::SampleDump(int fd) : fd_(fd), buffer_(new uint8_t[kBufferBytes]) {}

SampleDump::SampleDump(SampleDump&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      samples_(other.samples_) {}

SampleDump::~SampleDump() {
    if (fd_ < 0) return;
    write_out();
    ::close(fd_);
}

void SampleDump::append(std::span<const float> samples) {
    static_assert(std::endian::native == std::endian::little, "the dump is little-endian, as the host is");
    for (const float sample : samples) {
        if (used_ == kBufferBytes) write_out();
        std::memcpy(buffer_.get() + used_, &sample, sizeof sample);
        used_ += sizeof sample;
    }
    samples_ += samples.size();
}

void SampleDump::write_out() {
    write_all(fd_, buffer_.get(), used_);
    used_ = 0;
}
