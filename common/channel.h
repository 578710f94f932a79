// The channels between the debug servers and the frame loop: many-to-one queues without bound, one-shot replies,
// and a broadcast of a fixed number of slots that every receiver reads at its own pace (a receiver that falls
// further behind loses the oldest events). Ends are handles; a side learns when the other side has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace channel_detail {

template <class T>
struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    unsigned senders = 0;
    bool receiver = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) { ++q_->senders; }
    Sender(const Sender& o) : q_(o.q_) {
        std::lock_guard lock(q_->mutex);
        ++q_->senders;
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(q_, o.q_);
        return *this;
    }
    ~Sender() {
        if (!q_) return;
        std::lock_guard lock(q_->mutex);
        if (--q_->senders == 0) q_->ready.notify_all();
    }

    // False when the receiver has gone; the value is dropped then.
    bool send(T value) {
        std::lock_guard lock(q_->mutex);
        if (!q_->receiver) return false;
        q_->items.push_back(std::move(value));
        q_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<channel_detail::Queue<T>> q_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(q_, o.q_);
        return *this;
    }
    ~Receiver() {
        if (!q_) return;
        std::lock_guard lock(q_->mutex);
        q_->receiver = false;
        q_->items.clear();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(q_->mutex);
        return pop();
    }
    // Waits for a value; none once every sender has gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock lock(q_->mutex);
        q_->ready.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
        return pop();
    }
    std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(q_->mutex);
        q_->ready.wait_for(lock, timeout, [&] { return !q_->items.empty() || q_->senders == 0; });
        return pop();
    }
    bool senders_gone() const {
        std::lock_guard lock(q_->mutex);
        return q_->senders == 0;
    }

private:
    std::optional<T> pop() {
        if (q_->items.empty()) return std::nullopt;
        T value = std::move(q_->items.front());
        q_->items.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::Queue<T>> q_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto q = std::make_shared<channel_detail::Queue<T>>();
    return {Sender<T>(q), Receiver<T>(q)};
}

// One value, once. A sender dropped without sending wakes the receiver with nothing.
namespace channel_detail {

template <class T>
struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool done = false;
};

}  // namespace channel_detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<channel_detail::Slot<T>> s) : s_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    ~OneShotSender() { finish(std::nullopt); }

    void send(T value) { finish(std::move(value)); }

private:
    void finish(std::optional<T> value) {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        if (!s_->done) {
            s_->value = std::move(value);
            s_->done = true;
            s_->ready.notify_all();
        }
        s_.reset();
    }

    std::shared_ptr<channel_detail::Slot<T>> s_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<channel_detail::Slot<T>> s) : s_(std::move(s)) {}

    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return s_->done; });
        return std::move(s_->value);
    }

private:
    std::shared_ptr<channel_detail::Slot<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<channel_detail::Slot<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// Every receiver sees every event sent after it subscribed, while it keeps within `capacity` events of the newest.
namespace channel_detail {

template <class T>
struct Ring {
    explicit Ring(size_t capacity) : slots(capacity) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<T> slots;
    uint64_t sent = 0;  // events sent so far; event n lives in slot n % capacity
    unsigned senders = 0;
};

}  // namespace channel_detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(std::shared_ptr<channel_detail::Ring<T>> r, uint64_t next) : r_(std::move(r)), next_(next) {}

    // The next event, if one is waiting; events lost to lagging are skipped and counted.
    std::optional<T> try_recv() {
        std::lock_guard lock(r_->mutex);
        return take();
    }
    std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(r_->mutex);
        r_->ready.wait_for(lock, timeout, [&] { return next_ < r_->sent || r_->senders == 0; });
        return take();
    }
    // Every sender has gone and nothing is left to read.
    bool closed() const {
        std::lock_guard lock(r_->mutex);
        return r_->senders == 0 && next_ >= r_->sent;
    }
    uint64_t lost() const { return lost_; }

private:
    std::optional<T> take() {
        const uint64_t capacity = r_->slots.size();
        if (r_->sent - next_ > capacity) {
            lost_ += r_->sent - capacity - next_;
            next_ = r_->sent - capacity;
        }
        if (next_ >= r_->sent) return std::nullopt;
        return r_->slots[next_++ % capacity];
    }

    std::shared_ptr<channel_detail::Ring<T>> r_;
    uint64_t next_;
    uint64_t lost_ = 0;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<channel_detail::Ring<T>> r) : r_(std::move(r)) { ++r_->senders; }
    BroadcastSender(const BroadcastSender& o) : r_(o.r_) {
        std::lock_guard lock(r_->mutex);
        ++r_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    ~BroadcastSender() {
        if (!r_) return;
        std::lock_guard lock(r_->mutex);
        if (--r_->senders == 0) r_->ready.notify_all();
    }

    void send(const T& value) {
        std::lock_guard lock(r_->mutex);
        r_->slots[r_->sent % r_->slots.size()] = value;
        ++r_->sent;
        r_->ready.notify_all();
    }
    // A receiver of the events sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(r_->mutex);
        return BroadcastReceiver<T>(r_, r_->sent);
    }

private:
    std::shared_ptr<channel_detail::Ring<T>> r_;
};

template <class T>
BroadcastSender<T> make_broadcast(size_t capacity) {
    return BroadcastSender<T>(std::make_shared<channel_detail::Ring<T>>(capacity));
}
