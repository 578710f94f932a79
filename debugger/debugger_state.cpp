#include "debugger/debugger_state.h"

#include <algorithm>

void StepHistory::push(std::vector<uint8_t> snapshot) {
    if (snapshots_.size() >= kCapacity) snapshots_.pop_front();
    snapshots_.push_back(std::move(snapshot));
}

std::optional<std::vector<uint8_t>> StepHistory::pop(size_t n) {
    n = std::max<size_t>(n, 1);
    if (n > snapshots_.size()) return std::nullopt;
    snapshots_.erase(snapshots_.end() - static_cast<std::ptrdiff_t>(n - 1), snapshots_.end());
    std::vector<uint8_t> snapshot = std::move(snapshots_.back());
    snapshots_.pop_back();
    return snapshot;
}

const Condition* DebuggerState::breakpoint_condition(uint16_t id) const {
    const auto it = conditions.find(id);
    return it == conditions.end() ? nullptr : &it->second;
}

void DebuggerState::forget_breakpoint(uint16_t id) {
    descriptions.erase(id);
    conditions.erase(id);
    temporaries.erase(id);
    dzrp.banks.erase(id);
    dzrp.one_shots.erase(id);
}

std::vector<uint16_t> DebuggerState::take_temporary_breakpoints() {
    std::vector<uint16_t> ids(temporaries.begin(), temporaries.end());
    temporaries.clear();
    return ids;
}
