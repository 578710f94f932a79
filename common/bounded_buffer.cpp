#include "common/bounded_buffer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

Growth append_within(std::vector<uint8_t>& out, std::span<const uint8_t> data, uint64_t limit) {
    if (data.size() > limit || out.size() > limit - data.size()) return Growth::PastLimit;
    const uint64_t needed = uint64_t{out.size()} + data.size();
    try {
        if (needed > out.capacity()) {
            const uint64_t doubled = std::max(uint64_t{out.capacity()} * 2, needed);
            out.reserve(static_cast<size_t>(std::min(doubled, limit)));
        }
        out.insert(out.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return Growth::OutOfMemory;
    } catch (const std::length_error&) {
        return Growth::OutOfMemory;
    }
    return Growth::Appended;
}
