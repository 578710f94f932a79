// The Next's port reads looked up instead of decoded: for each port, the read rules that answer it in order, kept
// while the fields that decide the decoding stay. Owns the table; next_ports.cpp fills it from the rule list.
#pragma once

#include <cstdint>
#include <vector>

// Up to four rules (a rule number and whether the port's low byte is seen as 0x3B by then), and whether the path
// has been worked out; an empty known path answers 0xFF.
class NextPortPath {
public:
    bool known() const { return bits_ & kKnown; }
    unsigned size() const { return bits_ & 7; }
    uint8_t rule(unsigned i) const { return bits_ >> (3 + 6 * i) & 0x1F; }
    bool as_3b(unsigned i) const { return bits_ >> (8 + 6 * i) & 1; }
    void add(uint8_t rule, bool as_3b) {
        const unsigned i = size();
        if (i == kMaxRules) return;
        bits_ = (bits_ & ~7u) | (i + 1) | uint32_t{rule} << (3 + 6 * i) | uint32_t{as_3b} << (8 + 6 * i) | kKnown;
    }
    static constexpr unsigned kMaxRules = 4;

private:
    static constexpr uint32_t kKnown = 1u << 31;
    uint32_t bits_ = 0;
};

struct NextPortPaths {
    // Every path forgotten: the fields under `key` changed.
    void reset(uint64_t new_key) {
        key = new_key;
        paths.assign(paths.size(), NextPortPath{});
    }
    uint64_t key = ~0ull;
    std::vector<NextPortPath> paths = std::vector<NextPortPath>(0x10000);
};
