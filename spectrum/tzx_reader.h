// TZX tape files: the header check and the typed blocks the tape player turns into its edge train.
// Pure reading; the blocks live only until `TapePlayer::load_tzx` has built the train from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace tzx {

// Pulse lengths are in T-states, pauses in milliseconds.
struct StandardData {  // 0x10
    uint16_t pause = 0;
    std::vector<uint8_t> data;  // flag, data and checksum as stored
    bool operator==(const StandardData&) const = default;
};

struct TurboData {  // 0x11
    uint16_t pilot = 0;
    uint16_t sync1 = 0;
    uint16_t sync2 = 0;
    uint16_t zero = 0;
    uint16_t one = 0;
    uint16_t pilot_count = 0;
    uint16_t pause = 0;
    uint8_t used_bits = 0;  // of the last byte
    std::vector<uint8_t> data;
    bool operator==(const TurboData&) const = default;
};

struct PureTone {  // 0x12
    uint16_t pulse = 0;
    uint16_t count = 0;
    bool operator==(const PureTone&) const = default;
};

struct PulseSequence {  // 0x13
    std::vector<uint16_t> pulses;
    bool operator==(const PulseSequence&) const = default;
};

struct PureData {  // 0x14
    uint16_t zero = 0;
    uint16_t one = 0;
    uint16_t pause = 0;
    uint8_t used_bits = 0;
    std::vector<uint8_t> data;
    bool operator==(const PureData&) const = default;
};

struct DirectRecording {  // 0x15; kept but not played
    uint16_t tstates_per_sample = 0;
    uint16_t pause = 0;
    uint8_t used_bits = 0;
    std::vector<uint8_t> samples;
    bool operator==(const DirectRecording&) const = default;
};

using Symbol = std::vector<uint16_t>;  // pulse lengths up to the first 0

struct PilotRun {
    uint8_t symbol = 0;
    uint16_t repeat = 0;
    bool operator==(const PilotRun&) const = default;
};

struct GeneralizedData {  // 0x19
    std::vector<Symbol> pilot_symbols;
    std::vector<PilotRun> pilot_runs;
    std::vector<Symbol> data_symbols;
    std::vector<uint8_t> stream;
    uint32_t totd = 0;  // data symbols in the stream
    uint16_t pause = 0;
    uint8_t nb = 0;  // bits per data symbol
    bool operator==(const GeneralizedData&) const = default;
};

struct Pause {  // 0x20; 0 ms stops the tape
    uint16_t pause = 0;
    bool operator==(const Pause&) const = default;
};

struct GroupStart {    // 0x21
    std::string name;  // invalid UTF-8 replaced by U+FFFD
    bool operator==(const GroupStart&) const = default;
};

struct GroupEnd {  // 0x22
    bool operator==(const GroupEnd&) const = default;
};

struct LoopStart {  // 0x24
    uint16_t count = 0;
    bool operator==(const LoopStart&) const = default;
};

struct LoopEnd {  // 0x25
    bool operator==(const LoopEnd&) const = default;
};

struct StopTape48K {  // 0x2A
    bool operator==(const StopTape48K&) const = default;
};

struct SetSignalLevel {  // 0x2B
    bool level = false;
    bool operator==(const SetSignalLevel&) const = default;
};

struct Info {  // 0x30-0x33, 0x5A: descriptions checked for length and dropped
    bool operator==(const Info&) const = default;
};

struct Unknown {  // every other id, skipped by its size
    uint8_t id = 0;
    bool operator==(const Unknown&) const = default;
};

}  // namespace tzx

using TzxBlock =
    std::variant<tzx::StandardData, tzx::TurboData, tzx::PureTone, tzx::PulseSequence, tzx::PureData,
                 tzx::DirectRecording, tzx::GeneralizedData, tzx::Pause, tzx::GroupStart, tzx::GroupEnd, tzx::LoopStart,
                 tzx::LoopEnd, tzx::StopTape48K, tzx::SetSignalLevel, tzx::Info, tzx::Unknown>;

inline constexpr size_t kMaxTzxBlocks = 1'000'000;

// Blocks in file order; the first failed size check ends the parse with no blocks.
Result<std::vector<TzxBlock>> parse_tzx(std::span<const uint8_t> data);

// 4 bytes little-endian at pos, which moves on by 4.
Result<uint32_t> tzx_read_u32(std::span<const uint8_t> data, size_t& pos);

// One generalized-data symbol of 1 + 2 * max_pulses bytes at pos, which moves on by all of them.
Result<tzx::Symbol> tzx_read_symdef(std::span<const uint8_t> data, size_t& pos, uint8_t max_pulses);
