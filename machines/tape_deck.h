// The tape deck of the 48K, 128K and +2A/+3, kept beside their bus records: the real-time player, the inserted
// tape's label and path, the load mode and the tape clock. Owns those; the fast-loading queue belongs to the bus
// record, and the machine feeds the player's level to its EAR input and its beeper.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "machines/media_status.h"
#include "machines/state_codec.h"
#include "spectrum/tap_file.h"
#include "spectrum/tape_player.h"
#include "z80_record.h"

enum class TapeLoadMode : uint8_t { Fast, RealTime };

template <>
struct EnumVariants<TapeLoadMode> {
    static constexpr uint32_t count = 2;
};

// How a model's deck takes a file: the clock of its edge train, whether a TAP plays in real time rather than
// waiting for the ROM trap, and whether a TZX stops at its 48K stop block.
struct TapeDeckModel {
    uint64_t clock_hz;
    bool tap_real_time;
    bool tzx_48k_mode;
};

inline constexpr TapeDeckModel kTapeDeck48K{3'500'000, false, true};
inline constexpr TapeDeckModel kTapeDeck128K{3'546'900, true, false};

struct TapeDeck {
    TapePlayer player;
    std::optional<std::string> label;
    std::optional<std::filesystem::path> path;  // for rewinding
    TapeLoadMode mode = TapeLoadMode::Fast;
    bool playing = false;
    uint64_t clock = 0;        // T-states run before the current frame
    uint64_t start_clock = 0;  // the tape clock when the tape started

    // A TAP fills the queue and the player; a TZX only the player. A read failure is the system's error and
    // changes nothing; a file that was read replaces label and path even when its contents are refused.
    Result<void> load(const std::filesystem::path& file, TapeQueue& queue, const TapeDeckModel& model);
    // Inserts the remembered file again, stopped; success without one.
    Result<void> rewind(TapeQueue& queue, const TapeDeckModel& model);
    std::optional<TapeStatus> status() const;

    bool running() const { return mode == TapeLoadMode::RealTime && playing; }
    // The EAR level once the instruction that ended at frame_ts has run; only while running.
    bool advance(uint32_t frame_ts) {
        player.advance(clock + frame_ts - start_clock);
        return player.level;
    }
    // Tape time counts only while the deck plays, so Stop then Play resumes where the tape stood.
    void end_frame(uint64_t ran) {
        if (!running()) start_clock += ran;
        clock += ran;
    }
    // Writes the deck into a savestate. A path that cannot be written as text is left out rather than losing
    // the whole savestate; the deck itself keeps it.
    void save(StateWriter& w);
};

template <class V>
void visit_fields(V& v, TapeDeck& r) {
    v("tape_player", r.player);
    v("tape_label", r.label);
    v("tape_path", r.path);
    v("tape_real_time", r.mode);
    v("tape_playing", r.playing);
    v("tape_clock", r.clock);
    v("tape_start_clock", r.start_clock);
}

inline constexpr uint16_t kRomLoadBytes = 0x0556;  // the ROM's LD-BYTES entry

// Fast loading in place of LD-BYTES, without any time passing: A is the expected flag, carry says load or
// verify, IX and DE the destination and length. peek and poke are the model's memory map without watch checks
// or attribute logging (poke skips ROM).
template <class Peek, class Poke>
void rom_trap_load(Z80& s, TapeQueue& queue, Peek&& peek, Poke&& poke) {
    constexpr uint8_t kCarry = 0x01;
    const uint16_t ret = static_cast<uint16_t>(peek(s.sp) | peek(static_cast<uint16_t>(s.sp + 1)) << 8);
    s.sp = static_cast<uint16_t>(s.sp + 2);
    const auto data = queue.take_for_rom_load(static_cast<uint8_t>(s.af >> 8), s.af & kCarry);
    if (!data) {
        s.af &= static_cast<uint16_t>(~kCarry);
    } else {
        const size_t n = std::min<size_t>(data->size(), s.regs.de);
        for (size_t i = 0; i < n; ++i) poke(static_cast<uint16_t>(s.index.ix + i), (*data)[i]);
        s.af |= kCarry;
    }
    s.pc = ret;
}
