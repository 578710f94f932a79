// The Next's bus waits: ULA contention by frame T-state for the 3.5 MHz timings, the contended pages and ports,
// and the 28 MHz memory wait the CPU's steps collect. Reads the device record; the frame loop turns the waits
// into time. The per-cycle calls take the record from the caller, which reads it at its fixed place in the
// machine instead of through a reference.
#pragma once

#include <cstdint>
#include <vector>

#include "next/next_bus.h"
#include "z80_record.h"

class NextWaits {
public:
    explicit NextWaits(const SpectrumNextBus& bus) : bus_(bus) {}

    // Inline: most cycles are not contended.
    uint32_t wait(const SpectrumNextBus& bus, uint16_t a, uint8_t kind, uint32_t ts) {
        if (kind >= static_cast<uint8_t>(BusCycle::Internal)) return 0;
        if (kind != static_cast<uint8_t>(BusCycle::Io)) {
            if (sram_counting_ && (a >= 0x4000 || !bus.bootrom_active)) ++sram_wait;
            if (!contention_possible_) return 0;
            const uint8_t page = bus.memory.mmu[a >> 13];
            if (page > 15 || !(contended_pages_ >> page & 1)) return 0;
        } else if (!contention_possible_ || !contended_port(a)) {
            return 0;
        }
        const auto& waits = contention_.waits;
        if (ts >= waits.size()) ts %= static_cast<uint32_t>(waits.size());
        return waits[ts];
    }
    // Whether a memory cycle at `a` collects the 28 MHz wait, and whether ULA contention may delay it.
    bool sram_counts(const SpectrumNextBus& bus, uint16_t a) const {
        return sram_counting_ && (a >= 0x4000 || !bus.bootrom_active);
    }
    bool contended(const SpectrumNextBus& bus, uint16_t a) const {
        const uint8_t page = bus.memory.mmu[a >> 13];
        return contention_possible_ && page <= 15 && (contended_pages_ >> page & 1);
    }
    // At 28 MHz a CPU write takes back the read wait its own cycle counted.
    void take_back_write_wait(const SpectrumNextBus& bus, uint16_t a) {
        if (sram_wait > 0 && sram_armed_ && (a >= 0x4000 || !bus.bootrom_active)) --sram_wait;
    }
    static bool contended_port(uint16_t port) {
        return (port & 0xF002) == 0x1000 || !(port & 1) || (port & 0xC002) == 0x4000 || (port & 0xBFFF) == 0xBF3B;
    }
    // Whether anything is contended, which pages, the table for the timing, and whether the 28 MHz wait applies:
    // brought up to date whenever a NextReg, a port, the speed, the timing or a reset can change them.
    void update(uint32_t speed_mult, bool mem_wait);
    bool contention_possible() const { return contention_possible_; }
    // The first frame T-state from ts on at which a memory or port cycle may wait; UINT32_MAX for none.
    uint32_t wait_free_until(uint32_t ts) const {
        if (!contention_possible_) return UINT32_MAX;
        const std::vector<uint32_t>& run = contention_.free_run;
        if (run.empty()) return ts;
        const uint64_t end = uint64_t{ts} + run[ts < run.size() ? ts : ts % run.size()];
        return end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
    }
    // A replayed poll loop's passes count their memory waits from the recorded pass, not cycle by cycle.
    void set_replaying(bool replaying) {
        replaying_ = replaying;
        sram_counting_ = sram_armed_ && !replaying_;
    }

    uint32_t sram_wait = 0;  // the 28 MHz memory waits of the current step, in CPU T-states

private:
    // The key packs the first contended line, the line length, the line count and where the paper starts.
    uint64_t contention_key() const;
    void rebuild_contention(uint64_t key);

    const SpectrumNextBus& bus_;
    struct ContentionTable {
        uint64_t key = ~0ull;
        std::vector<uint8_t> waits;
        std::vector<uint32_t> free_run;  // from each T-state, the T-states to the next that waits, round the frame
    };
    ContentionTable contention_;
    bool contention_possible_ = true;
    bool sram_armed_ = false;
    bool replaying_ = false;
    bool sram_counting_ = false;    // armed and not replaying
    uint16_t contended_pages_ = 0;  // bit p: 8 KiB page p (0-15) is contended
};
