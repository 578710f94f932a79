// SIGINT and SIGTERM as a headless run's request to stop: the first is noted for the loop to see, so the run
// ends the normal way and closes its files; a second one ends the process at once.
#pragma once

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal caught so far, 0 for none.
    int caught() const;
    // Once the run has closed everything: the process ends by the caught signal, as it would have without us.
    void finish() const;
};
