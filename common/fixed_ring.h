// The latest N items in the order they came, the oldest dropped first when full.
#pragma once

#include <cstddef>
#include <vector>

template <class T, size_t N>
class FixedRing {
public:
    static constexpr size_t kCapacity = N;

    void push(const T& item) {
        items_[(first_ + count_) % N] = item;
        if (count_ < N) {
            ++count_;
        } else {
            first_ = (first_ + 1) % N;
        }
    }
    const T& at(size_t i) const { return items_[(first_ + i) % N]; }  // 0 the oldest
    size_t size() const { return count_; }
    void clear() { first_ = count_ = 0; }
    std::vector<T> oldest_first() const {
        std::vector<T> out;
        out.reserve(count_);
        for (size_t i = 0; i < count_; ++i) out.push_back(at(i));
        return out;
    }

private:
    std::vector<T> items_ = std::vector<T>(N);  // on the heap: a ring may be large
    size_t first_ = 0;
    size_t count_ = 0;
};
