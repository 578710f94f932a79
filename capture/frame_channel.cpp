/*
 * Passes frames between two threads through one mutex-guarded queue that both ends share. send
 * waits for room and receive waits for a frame, each on the same condition variable, and each
 * wakes the other after changing the queue. Destroying or reassigning an end goes through
 * close_end, which clears that end's flag and wakes any waiter. A closed sender lets the queue
 * drain first, whereas a closed receiver empties it at once.
 */
#include "capture/frame_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

struct FrameChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Frame> queue;
    bool sender_open = true;
    bool receiver_open = true;
};

namespace {
// A moved-from end has no state and closes nothing. The flag changes under the lock, so a waiter
// cannot miss it between testing its condition and going to sleep.
void close_end(const std::shared_ptr<FrameChannelState>& state, bool FrameChannelState::*end) {
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        (*state).*end = false;
        if (end == &FrameChannelState::receiver_open) state->queue.clear();
    }
    state->changed.notify_all();
}
}  // namespace

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
    if (this != &other) {
        close_end(state_, &FrameChannelState::sender_open);
        state_ = std::move(other.state_);
    }
    return *this;
}

FrameSender::~FrameSender() { close_end(state_, &FrameChannelState::sender_open); }

bool FrameSender::send(Frame frame) {
    if (!state_) return false;
    {
        std::unique_lock lock(state_->mutex);
        // Waking on a closed receiver as well keeps a sender from blocking forever on a full
        // queue.
        state_->changed.wait(lock,
                             [&] { return !state_->receiver_open || state_->queue.size() < frame_channel_depth; });
        if (!state_->receiver_open) return false;
        state_->queue.push_back(std::move(frame));
    }
    state_->changed.notify_all();
    return true;
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        close_end(state_, &FrameChannelState::receiver_open);
        state_ = std::move(other.state_);
    }
    return *this;
}

FrameReceiver::~FrameReceiver() { close_end(state_, &FrameChannelState::receiver_open); }

std::optional<Frame> FrameReceiver::receive() {
    if (!state_) return std::nullopt;
    std::optional<Frame> frame;
    {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_open; });
        // Empty after the wait means the sender has gone, so frames queued before it closed are
        // still delivered.
        if (state_->queue.empty()) return std::nullopt;
        frame = std::move(state_->queue.front());
        state_->queue.pop_front();
    }
    state_->changed.notify_all();
    return frame;
}

std::pair<FrameSender, FrameReceiver> make_frame_channel() {
    auto state = std::make_shared<FrameChannelState>();
    return {FrameSender(state), FrameReceiver(state)};
}
