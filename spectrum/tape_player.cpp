#include "spectrum/tape_player.h"

#include <vector>

namespace {

// The ROM's save routine, in T-states.
constexpr uint16_t kPilotPulse = 2168;
constexpr uint16_t kSync1Pulse = 667;
constexpr uint16_t kSync2Pulse = 735;
constexpr uint16_t kZeroPulse = 855;
constexpr uint16_t kOnePulse = 1710;
constexpr uint64_t kHeaderPilotPulses = 8063;
constexpr uint64_t kDataPilotPulses = 3223;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang before 17 does not deduce an aggregate's arguments

Error too_many_edges(uint64_t max) { return Error::make("tape too long to play: more than {} edges", max); }

uint64_t data_bit_count(std::span<const uint8_t> bytes, uint8_t used_bits) {
    if (bytes.empty()) return 0;
    return 8 * (bytes.size() - 1) + (used_bits >= 1 && used_bits <= 8 ? used_bits : 0);
}

uint64_t tap_pilot(uint8_t flag) { return flag < 0x80 ? kHeaderPilotPulses : kDataPilotPulses; }

uint64_t standard_pilot(std::span<const uint8_t> data) {
    return !data.empty() && data[0] >= 0x80 ? kDataPilotPulses : kHeaderPilotPulses;
}

// The next `nb` bits of the stream from `bit`, most significant first; bits past its end read as 0.
uint32_t symbol_index(const std::vector<uint8_t>& stream, uint64_t bit, uint8_t nb) {
    uint32_t index = 0;
    for (uint8_t k = 0; k < nb; ++k, ++bit) {
        const bool set = bit / 8 < stream.size() && (stream[bit / 8] >> (7 - bit % 8) & 1);
        index = index << 1 | set;
    }
    return index;
}

// The pulses a block adds, and the work of building it once; neither depends on the level or time.
struct BlockCost {
    uint64_t pulses = 0;
    uint64_t steps = 1;
};

BlockCost generalized_cost(const tzx::GeneralizedData& g) {
    BlockCost cost{0, 1 + g.pilot_runs.size()};
    for (const tzx::PilotRun& run : g.pilot_runs) {
        if (run.symbol < g.pilot_symbols.size()) cost.pulses += run.repeat * g.pilot_symbols[run.symbol].size();
    }
    if (g.totd == 0 || g.data_symbols.empty()) return cost;
    if (g.nb == 0) {  // one symbol, no stream
        cost.pulses += uint64_t{g.totd} * g.data_symbols[0].size();
        return cost;
    }
    cost.steps += g.totd;
    for (uint64_t s = 0; s < g.totd; ++s) {
        const uint32_t index = symbol_index(g.stream, s * g.nb, g.nb);
        if (index < g.data_symbols.size()) cost.pulses += g.data_symbols[index].size();
    }
    return cost;
}

BlockCost block_cost(const TzxBlock& block) {
    return std::visit(Overloaded{
                          [](const tzx::StandardData& b) {
                              return BlockCost{standard_pilot(b.data) + 2 + 2 * data_bit_count(b.data, 8)};
                          },
                          [](const tzx::TurboData& b) {
                              return BlockCost{b.pilot_count + 2 + 2 * data_bit_count(b.data, b.used_bits)};
                          },
                          [](const tzx::PureTone& b) { return BlockCost{b.count}; },
                          [](const tzx::PulseSequence& b) { return BlockCost{b.pulses.size()}; },
                          [](const tzx::PureData& b) { return BlockCost{2 * data_bit_count(b.data, b.used_bits)}; },
                          [](const tzx::GeneralizedData& g) { return generalized_cost(g); },
                          [](const auto&) { return BlockCost{}; },
                      },
                      block);
}

// The pause that follows a block's pulses; a Pause of 0 adds nothing here, the walk stops at it.
uint16_t trailing_pause(const TzxBlock& block) {
    return std::visit(Overloaded{
                          [](const tzx::StandardData& b) { return b.pause; },
                          [](const tzx::TurboData& b) { return b.pause; },
                          [](const tzx::PureData& b) { return b.pause; },
                          [](const tzx::GeneralizedData& b) { return b.pause; },
                          [](const tzx::Pause& b) { return b.pause; },
                          [](const auto&) { return uint16_t{0}; },
                      },
                      block);
}

// The train being built; with no player it only counts, for the check before building.
struct Train {
    TapePlayer* player = nullptr;
    uint64_t clock = 0;
    uint64_t t = 0;
    bool level = false;
    uint64_t count = 0;

    void edge(bool to) {
        level = to;
        ++count;
        if (player) player->edges.push_back({t, to});
    }
    void pulse(uint16_t n) {
        t += n;
        edge(!level);
    }
    void pulses(const tzx::Symbol& symbol) {
        for (uint16_t n : symbol) pulse(n);
    }
    // No edge at the start of a pause: a high level falls at its end.
    void pause(uint16_t ms) {
        if (ms == 0) return;
        t += ms * clock / 1000;
        if (level) edge(false);
    }
};

void emit_pulses(const TzxBlock& block, Train& tr) {
    std::visit(Overloaded{
                   [&](const tzx::StandardData& b) {
                       for (uint64_t i = standard_pilot(b.data); i > 0; --i) tr.pulse(kPilotPulse);
                       tr.pulse(kSync1Pulse);
                       tr.pulse(kSync2Pulse);
                       tr.player->push_data_bits(tr.t, tr.level, b.data, 8, kZeroPulse, kOnePulse);
                   },
                   [&](const tzx::TurboData& b) {
                       for (uint16_t i = 0; i < b.pilot_count; ++i) tr.pulse(b.pilot);
                       tr.pulse(b.sync1);
                       tr.pulse(b.sync2);
                       tr.player->push_data_bits(tr.t, tr.level, b.data, b.used_bits, b.zero, b.one);
                   },
                   [&](const tzx::PureTone& b) {
                       for (uint16_t i = 0; i < b.count; ++i) tr.pulse(b.pulse);
                   },
                   [&](const tzx::PulseSequence& b) { tr.pulses(b.pulses); },
                   [&](const tzx::PureData& b) {
                       tr.player->push_data_bits(tr.t, tr.level, b.data, b.used_bits, b.zero, b.one);
                   },
                   [&](const tzx::GeneralizedData& g) {
                       // The symbols' flags (polarity) are not applied: every pulse toggles.
                       for (const tzx::PilotRun& run : g.pilot_runs) {
                           if (run.symbol >= g.pilot_symbols.size() || g.pilot_symbols[run.symbol].empty()) continue;
                           for (uint16_t r = 0; r < run.repeat; ++r) tr.pulses(g.pilot_symbols[run.symbol]);
                       }
                       if (g.totd == 0 || g.data_symbols.empty() || (g.nb == 0 && g.data_symbols[0].empty())) return;
                       for (uint64_t s = 0; s < g.totd; ++s) {
                           const uint32_t index = symbol_index(g.stream, s * g.nb, g.nb);
                           if (index < g.data_symbols.size()) tr.pulses(g.data_symbols[index]);
                       }
                   },
                   [](const auto&) {},
               },
               block);
}

// One block's edges; a counting train adds up the pulses without playing them.
void play_block(const TzxBlock& block, const BlockCost& cost, Train& tr) {
    if (!tr.player) {
        tr.count += cost.pulses;
        tr.level ^= cost.pulses & 1;
    } else if (cost.pulses > 0) {
        emit_pulses(block, tr);
    }
    if (const auto* set = std::get_if<tzx::SetSignalLevel>(&block); set && set->level != tr.level) tr.edge(set->level);
    tr.pause(trailing_pause(block));
}

// Visits the blocks in playing order, loops followed, calling play(k) for each; true when a stop
// point ended the tape.
template <class Play>
Result<bool> walk_blocks(std::span<const TzxBlock> blocks, bool mode_48k, Play&& play) {
    struct Loop {
        size_t body;
        uint16_t count;
    };
    std::vector<Loop> loops;  // no deeper than the tape has LoopStart blocks
    for (size_t k = 0; k < blocks.size();) {
        const TzxBlock& block = blocks[k];
        if (auto r = play(k); !r) return r.error();
        if (const auto* start = std::get_if<tzx::LoopStart>(&block)) {
            loops.push_back({k + 1, start->count});
        } else if (std::holds_alternative<tzx::LoopEnd>(block) && !loops.empty()) {
            // A count of 0 wraps to 65,535: such a body plays 65,536 times.
            if (--loops.back().count != 0) {
                k = loops.back().body;
                continue;
            }
            loops.pop_back();
        } else if (const auto* pause = std::get_if<tzx::Pause>(&block); pause && pause->pause == 0) {
            return true;
        } else if (mode_48k && std::holds_alternative<tzx::StopTape48K>(block)) {
            return true;
        }
        ++k;
    }
    return false;
}

}  // namespace

void TapePlayer::push_data_bits(uint64_t& time, bool& level, std::span<const uint8_t> bytes, uint8_t used_bits,
                                uint16_t zero, uint16_t one) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        const unsigned bits = !last ? 8 : used_bits <= 8 ? used_bits : 0;
        for (unsigned k = 0; k < bits; ++k) {
            const uint64_t w = (bytes[i] >> (7 - k) & 1) ? one : zero;
            edges.push_back({time + w, !level});
            edges.push_back({time + 2 * w, level});
            time += 2 * w;
        }
    }
}

Result<void> TapePlayer::load_tap(std::span<const TapBlock> blocks, uint64_t clock_hz, const TapeLimits& limits) {
    uint64_t total = 0;
    for (const TapBlock& b : blocks) {
        total += tap_pilot(b.flag) + 2 + 16 * (b.data.size() + 2) + 1;
        if (total > limits.max_edges) return too_many_edges(limits.max_edges);
    }

    *this = TapePlayer{};
    clock = clock_hz;
    uint64_t t = 0;  // the previous block's pause edge
    for (const TapBlock& b : blocks) {
        bool high = false;
        for (uint64_t k = tap_pilot(b.flag); k > 0; --k) {
            t += kPilotPulse;
            high = !high;
            edges.push_back({t, high});
        }
        t += kSync1Pulse;
        edges.push_back({t, false});
        t += kSync2Pulse;
        edges.push_back({t, true});
        high = true;
        push_data_bits(t, high, std::span(&b.flag, 1), 8, kZeroPulse, kOnePulse);
        push_data_bits(t, high, b.data, 8, kZeroPulse, kOnePulse);
        push_data_bits(t, high, std::span(&b.checksum, 1), 8, kZeroPulse, kOnePulse);
        t += clock_hz;  // one second of silence
        edges.push_back({t, false});
    }
    edge_total = edges.size();
    length = edges.empty() ? 0 : edges.back().time;
    return success();
}

Result<void> TapePlayer::load_tzx(std::span<const TzxBlock> blocks, uint64_t clock_hz, bool mode_48k,
                                  const TapeLimits& limits) {
    std::vector<BlockCost> costs;
    costs.reserve(blocks.size());
    for (const TzxBlock& b : blocks) costs.push_back(block_cost(b));

    // A dry run over the same walk, so that a tape too big to build is refused before anything changes.
    Train count{nullptr, clock_hz};
    uint64_t steps = 0;
    auto counted = walk_blocks(blocks, mode_48k, [&](size_t k) -> Result<void> {
        steps += costs[k].steps;
        if (steps > limits.max_build_steps) {
            return Error::make("TZX tape too long to play: more than {} blocks and symbols to build",
                               limits.max_build_steps);
        }
        play_block(blocks[k], costs[k], count);
        if (count.count > limits.max_edges) return too_many_edges(limits.max_edges);
        return success();
    });
    if (!counted) return counted.error();

    *this = TapePlayer{};
    clock = clock_hz;
    Train train{this, clock_hz};
    const auto built = walk_blocks(blocks, mode_48k, [&](size_t k) -> Result<void> {
        play_block(blocks[k], costs[k], train);
        return success();
    });
    if (edges.size() != count.count) fatal("TZX edge count {} differs from the {} counted", edges.size(), count.count);
    stopped = *built;
    edge_total = edges.size();
    length = edges.empty() ? 0 : edges.back().time;
    return success();
}

float TapePlayer::progress() const {
    if (edge_total == 0) return 0;
    const uint64_t consumed = edge_total - std::min<uint64_t>(edges.size(), edge_total);
    return static_cast<float>(consumed) / static_cast<float>(edge_total);
}

float TapePlayer::remaining() const {
    if (clock == 0 || length == 0) return 0;
    const uint64_t position = std::max(last_edge_time, now);
    if (position >= length) return 0;
    return static_cast<float>(length - position) / static_cast<float>(clock);
}
