// The debugger's bookkeeping on the emulation thread: the step-back history, each breakpoint's condition and
// listing text, the one-shot breakpoints, the pause flag and a held key press. The breakpoints themselves are the
// machine's; this keeps only what the machine does not know of them. One thread owns it, so it has no lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "debugger/condition.h"

// Compressed savestates, oldest first.
class StepHistory {
public:
    static constexpr size_t kCapacity = 256;

    void push(std::vector<uint8_t> snapshot);
    // The n-th newest snapshot (n 0 counts as 1), removed with every newer one. With fewer than that held the
    // history is kept as it is and nothing is returned: a step back too far must not lose the steps there are.
    std::optional<std::vector<uint8_t>> pop(size_t n);
    size_t size() const { return snapshots_.size(); }
    bool empty() const { return snapshots_.empty(); }
    void clear() { snapshots_.clear(); }

private:
    std::deque<std::vector<uint8_t>> snapshots_;
};

// Inserts or replaces; the previous text, if there was one.
template <class Key>
std::optional<std::string> text_map_insert(std::map<Key, std::string>& map, const Key& key, std::string text) {
    auto [it, inserted] = map.try_emplace(key, std::move(text));
    if (inserted) return std::nullopt;
    std::swap(it->second, text);
    return text;
}

struct KeyInjection {
    bool active = false;
    std::array<uint8_t, 8> matrix{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // active low, one byte a half-row
    uint32_t frames = 0;                                                            // frames the press is still held
};

// What the DZRP client's breakpoints need beyond the machine's list: the 16 KiB bank that must be paged at 0xC000
// for a breakpoint there to stop a 128K-family model, and where each of its one-shot breakpoints sits.
struct DzrpBreakpoints {
    std::map<uint16_t, uint8_t> banks;
    std::map<uint16_t, uint16_t> one_shots;
};

struct DebuggerState {
    StepHistory step_history;
    DzrpBreakpoints dzrp;
    std::map<uint16_t, Condition> conditions;
    std::map<uint16_t, std::string> descriptions;
    std::set<uint16_t> temporaries;
    bool paused = false;
    KeyInjection keys;

    void set_breakpoint_condition(uint16_t id, Condition condition) { conditions[id] = std::move(condition); }
    const Condition* breakpoint_condition(uint16_t id) const;
    void set_breakpoint_description(uint16_t id, std::string text) {
        text_map_insert(descriptions, id, std::move(text));
    }
    void forget_breakpoint(uint16_t id);
    std::vector<std::pair<uint16_t, std::string>> breakpoint_listing() const {
        return {descriptions.begin(), descriptions.end()};
    }
    void mark_temporary_breakpoint(uint16_t id) { temporaries.insert(id); }
    bool is_temporary_breakpoint(uint16_t id) const { return temporaries.contains(id); }
    std::vector<uint16_t> take_temporary_breakpoints();
};
