/*
 * Passes float samples between two threads through a shared ring, using atomic positions instead
 * of a mutex. Each end works on a private position and publishes it with a release store after
 * touching the slots; the other end loads it with acquire. Positions wrap at twice the capacity
 * and are reduced modulo the capacity to pick a slot.
 */
#include "spectrum/audio_ring.h"

#include <algorithm>

#include "common/result.h"

bool AudioProducer::push(float sample) {
    if (!ring_) return false;
    AudioRing& ring = *ring_;
    // The cached position can only lag behind the consumer, so it may understate the free space
    // but never overstate it.
    if (ring.used(write_, cached_read_) == ring.capacity) {
        cached_read_ = ring.read_pos.load(std::memory_order_acquire);
        if (ring.used(write_, cached_read_) == ring.capacity) return false;
    }
    ring.slots[write_ % ring.capacity] = sample;
    write_ = ring.advance(write_, 1);
    // Release: the slot is visible to the consumer before the position that covers it.
    ring.write_pos.store(write_, std::memory_order_release);
    return true;
}

bool AudioProducer::push_pair(float left, float right) {
    if (!ring_) return false;
    AudioRing& ring = *ring_;
    if (ring.capacity - ring.used(write_, cached_read_) < 2) {
        cached_read_ = ring.read_pos.load(std::memory_order_acquire);
        if (ring.capacity - ring.used(write_, cached_read_) < 2) return false;
    }
    ring.slots[write_ % ring.capacity] = left;
    // With capacity 3 and write_ 5, left goes to slot 2 and right, at position 0, to slot 0.
    ring.slots[ring.advance(write_, 1) % ring.capacity] = right;
    write_ = ring.advance(write_, 2);
    // Release: both slots are visible to the consumer before the position that covers them.
    ring.write_pos.store(write_, std::memory_order_release);
    return true;
}

void AudioProducer::publish() {
    if (ring_) ring_->write_pos.store(write_, std::memory_order_release);
}

size_t AudioConsumer::pop(float* out, size_t n) {
    if (!ring_) return 0;
    AudioRing& ring = *ring_;
    const size_t write = ring.write_pos.load(std::memory_order_acquire);
    const size_t count = std::min(n, ring.used(write, read_));
    // The sum may pass 2 * capacity without harm, as that is a multiple of capacity.
    for (size_t i = 0; i < count; ++i) out[i] = ring.slots[(read_ + i) % ring.capacity];
    read_ = ring.advance(read_, count);
    // Release: the slots are read before the producer may see them free.
    ring.read_pos.store(read_, std::memory_order_release);
    return count;
}

std::optional<float> AudioConsumer::pop() {
    float sample = 0.0f;
    if (pop(&sample, 1) == 0) return std::nullopt;
    return sample;
}

size_t AudioConsumer::available() const {
    if (!ring_) return 0;
    // Uses the consumer's private position, so call it from the consumer's thread; more samples
    // may arrive meanwhile.
    return ring_->used(ring_->write_pos.load(std::memory_order_acquire), read_);
}

std::pair<AudioProducer, AudioConsumer> make_audio_ring(size_t capacity) {
    if (capacity == 0) fatal("make_audio_ring: capacity must be positive");
    auto ring = std::make_shared<AudioRing>(capacity);
    return {AudioProducer(ring), AudioConsumer(ring)};
}

uint32_t classic_ring_capacity(uint32_t sample_rate) {
    // 44100 Hz gives 8158; 8000 Hz gives 1480, raised to 2048. The 64-bit product avoids overflow
    // at high rates.
    return static_cast<uint32_t>(std::max<uint64_t>(2048, uint64_t{sample_rate} * 185 / 1000));
}

uint32_t next_ring_capacity(uint32_t sample_rate) {
    return static_cast<uint32_t>(std::max<uint64_t>(2048, uint64_t{sample_rate} * 370 / 1000));
}
