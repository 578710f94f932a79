#include "cli/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

struct sigaction old_int, old_term;

void note(int sig) { caught_signal.store(sig); }

}  // namespace

StopSignals::StopSignals() {
    caught_signal.store(0);
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;  // the next one takes the default way out
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

int StopSignals::caught() const { return caught_signal.load(); }

void StopSignals::finish() const {
    const int sig = caught();
    if (sig == 0) return;
    signal(sig, SIG_DFL);
    raise(sig);
}
