// The contention table and the wait mode of the Next's bus.
#include "next/next_waits.h"

#include <cstddef>
#include <cstdint>

#include "next/next_regs.h"

void NextWaits::update(uint32_t speed_mult, bool mem_wait) {
    const NextRegs& r = bus_.next_regs;
    const uint8_t mode = paging_mode(r);
    contention_possible_ =
        !cpu_speed(r) && !contention_disabled(r) && mode != 2 && !(mode == 3 && !bus_.port_eff7_reg_2);
    sram_armed_ = mem_wait && speed_mult == 8;
    sram_counting_ = sram_armed_ && !replaying_;
    const uint8_t timing = bus_.nr_03_machine_timing;
    if (timing & 2) {
        contended_pages_ = (timing & 1) ? 0xFF00 : 0xCCCC;  // +3: pages 8-15; 128K: pages with bit 1 set
    } else {
        contended_pages_ = 0x0C00;  // 48K: the screen's pages 10 and 11
    }
    const uint64_t key = contention_key();
    if (key != contention_.key) rebuild_contention(key);
}

uint64_t NextWaits::contention_key() const {
    const VideoTiming& t = bus_.ula.timing;
    uint32_t first = 64;
    if (bus_.nr_03_machine_timing & 4) {
        first = 80;
    } else if (hz60(bus_.next_regs)) {
        first = 40;
    }
    return first | uint64_t{t.hc_max} << 8 | uint64_t{t.vc_max} << 24 | uint64_t{t.active_start_in_line} << 40;
}

void NextWaits::rebuild_contention(uint64_t key) {
    const VideoTiming& t = bus_.ula.timing;
    const uint32_t first = key & 0xFF;
    const uint32_t per = bus_.ula.tstates_per_line();
    contention_.key = key;
    contention_.waits.assign(size_t{per} * (t.vc_max + 1u), 0);
    static constexpr uint8_t kPattern[8] = {6, 5, 4, 3, 2, 1, 0, 0};
    for (uint32_t line = first; line <= first + 191 && line <= t.vc_max; ++line) {
        for (uint32_t x = t.active_start_in_line; x < per && x - t.active_start_in_line <= 127; ++x)
            contention_.waits[line * per + x] = kPattern[(x - t.active_start_in_line) & 7];
    }
    const std::vector<uint8_t>& w = contention_.waits;
    const size_t n = w.size();
    contention_.free_run.assign(n, UINT32_MAX / 2);
    size_t next = SIZE_MAX;  // the next waiting T-state, counted on over two rounds of the frame
    for (size_t i = 2 * n; i-- > 0;) {
        if (w[i % n] != 0) next = i;
        if (i < n && next != SIZE_MAX) contention_.free_run[i] = static_cast<uint32_t>(next - i);
    }
}
