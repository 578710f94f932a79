// What the audio thread does with each buffer the device asks for: samples from the machine's ring, adapted to
// the device's channel count, silence where the ring ran dry, and a copy into the --wav dump.
// Nothing here touches a device; the stream code owns the thread and hands the buffers in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "spectrum/audio_ring.h"

// Fills `out` (interleaved, `stream_channels` a frame) from the ring, whose layout is `source_channels` (1 mono,
// anything else stereo pairs). A mono sample goes to every channel; a stereo pair is averaged for one channel,
// else fills channels 0 and 1 with the rest silent. An empty ring gives 0.0 for each sample it could not give,
// and the partial frame at the end of an odd-sized buffer is 0.0 and takes nothing from the ring.
void fill_device_buffer(AudioConsumer& ring, uint16_t source_channels, uint16_t stream_channels, std::span<float> out);

// The raw dump: 32-bit float little-endian samples, no header, through an 8192-byte buffer. A write error
// loses what was buffered and nothing else; closing writes out the rest.
class SampleDump {
public:
    static constexpr size_t kBufferBytes = 8192;

    // None when the file cannot be created.
    static std::optional<SampleDump> create(const std::filesystem::path& path);
    SampleDump(SampleDump&& other) noexcept;
    SampleDump& operator=(SampleDump&&) = delete;
    ~SampleDump();

    void append(std::span<const float> samples);
    uint64_t samples() const { return samples_; }

private:
    explicit SampleDump(int fd);
    void write_out();

    int fd_ = -1;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
    uint64_t samples_ = 0;
};

// The audio thread's state from the stream's start until it is dropped. Calling it allocates nothing and takes
// no lock: the ring is wait-free and the dump's buffer exists from the start.
struct OutputCallback {
    AudioConsumer ring;
    uint16_t source_channels = 1;
    uint16_t stream_channels = 1;
    std::optional<SampleDump> dump;

    void operator()(std::span<float> out) {
        fill_device_buffer(ring, source_channels, stream_channels, out);
        if (dump) dump->append(out);
    }
};
