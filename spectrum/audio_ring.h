// The single-producer single-consumer ring of f32 samples from the machine to the audio thread.
// Owns the slots and the two published positions; the producer end stays with the machine, the consumer
// end moves to the audio thread. Neither end blocks or allocates after creation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Positions count modulo 2 * capacity, so a full ring (write a whole capacity ahead) differs from an empty one.
struct AudioRing {
    explicit AudioRing(size_t capacity) : capacity(capacity), slots(capacity) {}

    const size_t capacity;
    std::vector<float> slots;
    alignas(64) std::atomic<size_t> write_pos{0};  // published by the producer
    alignas(64) std::atomic<size_t> read_pos{0};   // published by the consumer

    size_t used(size_t write, size_t read) const { return write >= read ? write - read : write + 2 * capacity - read; }
    size_t advance(size_t pos, size_t by) const {
        pos += by;
        return pos >= 2 * capacity ? pos - 2 * capacity : pos;
    }
};

class AudioProducer {
public:
    explicit AudioProducer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}

    // Writes one sample and publishes it; a sample that finds the ring still full is dropped (false).
    bool push(float sample);
    // Writes a stereo pair and publishes it; a pair that finds fewer than two slots free is dropped whole
    // (false), so left and right never trade places in a ring of odd capacity.
    bool push_pair(float left, float right);
    // Publishes the final write position; push already publishes after every sample.
    void publish();

private:
    std::shared_ptr<AudioRing> ring_;
    size_t write_ = 0;
    size_t cached_read_ = 0;  // the consumer's position, re-read only when this copy says full
};

class AudioConsumer {
public:
    explicit AudioConsumer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}

    // Moves up to `n` of the oldest samples into `out`; returns how many.
    size_t pop(float* out, size_t n);
    std::optional<float> pop();
    size_t available() const;

private:
    std::shared_ptr<AudioRing> ring_;
    size_t read_ = 0;
};

std::pair<AudioProducer, AudioConsumer> make_audio_ring(size_t capacity);

// 185 ms of mono samples on the classic models, 185 ms of stereo pairs on the Next; at least 2048 either way.
uint32_t classic_ring_capacity(uint32_t sample_rate);
uint32_t next_ring_capacity(uint32_t sample_rate);
