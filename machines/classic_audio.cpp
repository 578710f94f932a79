#include "machines/classic_audio.h"

#include <algorithm>

namespace {

// A sample or two is the usual lead of one source over the other; far more means their rates differ.
constexpr size_t kMaxPendingSamples = 256;

void drop_samples(Ay* ay) {
    if (!ay) return;
    // Nobody listens, so the chip only moves its counters on; samples made before that are cleared.
    ay->keep_samples = false;
    ay->flush();
    for (auto& channel : ay->samples) channel.clear();
}

}  // namespace

AudioConsumer ClassicAudio::attach(uint32_t clock_hz, uint32_t sample_rate, uint32_t frame_ts) {
    auto [producer, consumer] = make_audio_ring(classic_ring_capacity(sample_rate));
    beeper_.emplace(clock_hz, sample_rate);
    if (producer_) producer_->publish();
    producer_.emplace(std::move(producer));
    beeper_pending_.clear();
    ay_pending_.clear();
    origin_ = frame_ts;
    return std::move(consumer);
}

void ClassicAudio::tape_look_ahead(const TapeDeck& deck, uint32_t frame_length) {
    if (!beeper_) return;
    const uint64_t from = deck.clock - deck.start_clock;
    const uint64_t to = from + frame_length;
    for (const TapeEdge& edge : deck.player.look_ahead(from, to)) {
        const uint64_t at = edge.time - from;
        const uint32_t time = at > origin_ ? static_cast<uint32_t>(at - origin_) : 0;
        beeper_->set_level(time, beeper_->ear(), beeper_->mic(), edge.level);
    }
}

void ClassicAudio::end_frame(uint32_t frame_length, Ay* ay) {
    hand_off(frame_length > origin_ ? frame_length - origin_ : 0, ay);
    origin_ = 0;
}

void ClassicAudio::end_step(uint32_t step_start, uint32_t frame_ts, const UlaPort& port, Ay* ay) {
    if (!beeper_ || !producer_) {
        drop_samples(ay);
        return;
    }
    beeper_->set_level(step_start - origin_, port.ear_out, port.mic, beeper_->tape_level());
    hand_off(frame_ts - origin_, ay);
    origin_ = frame_ts;
}

void ClassicAudio::hand_off(uint32_t tstates, Ay* ay) {
    if (!beeper_ || !producer_) {
        drop_samples(ay);
        return;
    }
    const std::vector<float>& beeper = beeper_->end_frame(tstates);
    if (!ay) {
        for (float sample : beeper) producer_->push(sample);
        return;
    }
    // The beeper and the AY count their samples apart, so a frame can end with one source a sample ahead. That
    // sample waits for its partner in the next hand-off; padding it with silence would click whenever the
    // beeper holds a level (the 128K's ROM keeps MIC high while it plays music).
    beeper_pending_.insert(beeper_pending_.end(), beeper.begin(), beeper.end());
    const std::vector<float> chip = ay->take_mono();
    ay_pending_.insert(ay_pending_.end(), chip.begin(), chip.end());
    const size_t shorter = std::min(beeper_pending_.size(), ay_pending_.size());
    const size_t longer = std::max(beeper_pending_.size(), ay_pending_.size());
    // Sources that drift apart for good (an AY restored with another sample rate) are mixed with silence.
    const size_t n = longer - shorter > kMaxPendingSamples ? longer : shorter;
    for (size_t i = 0; i < n; ++i) {
        const float b = i < beeper_pending_.size() ? beeper_pending_[i] : 0.0f;
        const float a = i < ay_pending_.size() ? ay_pending_[i] : 0.0f;
        producer_->push(std::clamp(b + a, -1.0f, 1.0f));
    }
    beeper_pending_.erase(beeper_pending_.begin(), beeper_pending_.begin() + std::min(n, beeper_pending_.size()));
    ay_pending_.erase(ay_pending_.begin(), ay_pending_.begin() + std::min(n, ay_pending_.size()));
}
