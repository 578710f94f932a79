#include "cli/shared_state.h"

FrameBuffer FramePool::acquire(std::span<const uint8_t> bytes) {
    FrameBuffer* free = nullptr;
    for (FrameBuffer& b : buffers_) {
        if (b.use_count() == 1) {
            free = &b;
            break;
        }
    }
    if (!free) free = &buffers_.emplace_back(std::make_shared<std::vector<uint8_t>>());
    (*free)->assign(bytes.begin(), bytes.end());
    return *free;
}
