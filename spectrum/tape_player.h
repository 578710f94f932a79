// The real-time tape signal: the whole tape expanded at insert time into EAR-level edges in T-states.
// Owns the edge train and its position; the machine sets the clock from its own tape clock, feeds the
// level to the EAR input and the beeper, and keeps the tape's start clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <ranges>
#include <span>

#include "common/result.h"
#include "spectrum/tap_file.h"
#include "spectrum/tzx_reader.h"

struct TapeEdge {
    uint64_t time = 0;   // T-states from the start of the tape
    bool level = false;  // the EAR level from then on
    bool operator==(const TapeEdge&) const = default;
};

template <class V>
void visit_fields(V& v, TapeEdge& r) {
    v("time", r.time);
    v("level", r.level);
}

// A hostile tape can ask for any number of edges (loops, pilot runs, generalized data) or, through
// loops around silent blocks, for endless building; such a tape is refused before anything is built.
struct TapeLimits {
    uint64_t max_edges = 50'000'000;        // 800 MB of edges; a 48K program needs about 800,000
    uint64_t max_build_steps = 20'000'000;  // TZX blocks processed (loops repeat them) and symbols decoded
};

struct TapePlayer {
    std::deque<TapeEdge> edges;  // not yet consumed; times never decrease
    uint64_t edge_total = 0;     // edges of the last build; 0 = no tape
    uint64_t clock = 0;          // Hz the train was built for
    uint64_t length = 0;         // time of the last edge of the build
    uint64_t last_edge_time = 0;
    uint64_t now = 0;  // tape time last set by the machine
    bool level = false;
    bool stopped = false;  // the TZX build ended at a stop point

    // Standard ROM timings, each block from level low, one second of silence after each. On failure
    // the player is unchanged.
    Result<void> load_tap(std::span<const TapBlock> blocks, uint64_t clock_hz, const TapeLimits& limits = {});
    // mode_48k makes a StopTape48K block a stop point. On failure the player is unchanged.
    Result<void> load_tzx(std::span<const TzxBlock> blocks, uint64_t clock_hz, bool mode_48k,
                          const TapeLimits& limits = {});

    // Two pulses per bit, most significant first, only the `used_bits` high bits of the last byte;
    // appends at `time` from `level` and hands both back moved on.
    void push_data_bits(uint64_t& time, bool& level, std::span<const uint8_t> bytes, uint8_t used_bits, uint16_t zero,
                        uint16_t one);

    // Sets the clock and consumes the edges due by then; after every instruction, so inline.
    void advance(uint64_t tape_time) {
        now = tape_time;
        while (!edges.empty() && edges.front().time <= now) {
            last_edge_time = edges.front().time;
            level = edges.front().level;
            edges.pop_front();
        }
    }

    // The edges with from <= time < to, left in the queue (the frame's tape sound).
    auto look_ahead(uint64_t from, uint64_t to) const {
        const auto first =
            std::partition_point(edges.begin(), edges.end(), [from](const TapeEdge& e) { return e.time < from; });
        const auto last = std::partition_point(first, edges.end(), [to](const TapeEdge& e) { return e.time < to; });
        return std::ranges::subrange(first, last);
    }

    float progress() const;   // share of the edges consumed
    float remaining() const;  // seconds of tape left
};

template <class V>
void visit_fields(V& v, TapePlayer& r) {
    v("edges", r.edges);
    v("edge_total", r.edge_total);
    v("clock", r.clock);
    v("length", r.length);
    v("last_edge_time", r.last_edge_time);
    v("now", r.now);
    v("level", r.level);
    v("stopped", r.stopped);
}
