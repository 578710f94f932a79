// The shortcuts a machine takes to run faster than instruction by instruction with every device's work done
// each step. Each one can be switched off; off, the machine does the whole work, which the shortcut must match
// exactly (the fast-against-reference tests run every program both ways).
#pragma once

struct FastPaths {
    bool halt_skip = true;   // a halted CPU is moved on to the next event that can wake it in one go
    bool poll_loops = true;  // a loop that only polls is replayed pass by pass without the core
    bool quiet = true;       // stretches where only the CPU works run without the per-step device work
    bool line_cache = true;  // a picture line whose inputs are unchanged is not drawn again
    bool lazy_beam = true;   // the beam is brought up to date only when something looks at it
    bool block_copy = true;  // a repeating LDIR or LDDR runs its iterations up to the next event without the core
    // A read of a port whose answer cannot change with the beam (keys, mouse) leaves a quiet stretch and a poll
    // loop's pass alone.
    bool still_ports = true;
    bool port_table = true;      // a port's decoding is looked up in a table kept per port, not worked out again
    bool composed_lines = true;  // a composed picture line whose inputs are unchanged is not composed again
    static constexpr FastPaths none() { return {false, false, false, false, false, false, false, false, false}; }
    bool operator==(const FastPaths&) const = default;
};
