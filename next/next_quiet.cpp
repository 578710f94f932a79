// The replay of a poll loop's passes inside a quiet stretch.
#include "next/next_quiet.h"

bool NextQuiet::replay_begin(uint32_t cpu_ts) {
    if (pass_serial_ != serial_ || cpu_ts <= pass_cpu_start_) return false;
    const uint64_t length = cpu_ts - pass_cpu_start_;
    pass_extra_ = extra_ - pass_extra_start_;
    // k passes take k * length of the CPU's clock and k * pass_extra_ of waits; together they must stay short of
    // until_, as the steps' own check after each step would.
    const uint64_t room = until_ > cpu_ts + extra_ ? until_ - cpu_ts - extra_ : 0;
    replay_horizon_ = cpu_ts + static_cast<uint32_t>(room * length / (length + pass_extra_));
    return true;
}
