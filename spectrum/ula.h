// The classic ULA: beam counter and interrupt line, port 0xFE (keyboard, EAR/MIC, border) with the frame's
// border and attribute-write lists, ULAplus, and the floating bus. Owns its records; the caller decodes
// ports, keeps the CPU's frame clock and hands the lists to the renderer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "spectrum/joystick.h"
#include "spectrum/ula_renderer.h"

struct VideoTiming {
    uint16_t hc_max;  // last pixel clock of a line; two per T-state
    uint16_t vc_max;  // last line of a frame
    uint16_t int_hc;  // where the interrupt line rises
    uint16_t int_vc;
    uint32_t active_start_in_line;  // T-state of the line at which the paper fetch begins
    uint16_t min_hactive;           // T-states of paper per line
    bool operator==(const VideoTiming&) const = default;
};

inline constexpr VideoTiming kTiming48K{447, 311, 116, 0, 60, 128};

template <class V>
void visit_fields(V& v, VideoTiming& r) {
    v("hc_max", r.hc_max);
    v("vc_max", r.vc_max);
    v("int_hc", r.int_hc);
    v("int_vc", r.int_vc);
    v("active_start_in_line", r.active_start_in_line);
    v("min_hactive", r.min_hactive);
}

struct Ula {
    uint16_t hc = 0;
    uint16_t vc = 0;
    uint32_t frame = 0;  // frames completed since construction or reset
    VideoTiming timing = kTiming48K;
    bool frame_complete = false;     // the last advance wrapped to line 0
    uint32_t last_advance_from = 0;  // vc * (hc_max + 1) + hc before the last advance

    // Moves the beam by the T-states of one step; the CPU's frame clock is the caller's.
    void advance(uint32_t tstates) { advance_clocks(2 * uint64_t{tstates}); }
    // The same in pixel clocks, in one go however far: a DMA transfer can hold the CPU for many frames.
    void advance_clocks(uint64_t clocks) {
        last_advance_from = uint32_t{vc} * (timing.hc_max + 1u) + hc;
        frame_complete = false;
        uint64_t h = hc + clocks;
        if (h > timing.hc_max) {
            const uint64_t line = timing.hc_max + 1u;
            const uint64_t passed = h / line;  // line ends passed
            uint64_t v = vc + passed;
            h %= line;
            if (v > timing.vc_max) {
                const uint64_t lines = timing.vc_max + 1u;
                // A beam below a frame just made shorter wraps at its next line end, to line 0.
                const uint64_t to_wrap = vc <= timing.vc_max ? lines - vc : 1;
                const uint64_t after = passed - to_wrap;  // line ends after the first wrap
                frame += static_cast<uint32_t>(1 + after / lines);
                v = after % lines;
                frame_complete = true;
            }
            vc = static_cast<uint16_t>(v);
        }
        hc = static_cast<uint16_t>(h);
    }

    // The ULA holds the line for 32 T-states on the 48K's 224-T-state lines and 36 on the 128K's 228; the
    // record carries no length, so the line length tells the two ULAs apart.
    uint32_t int_pulse_clocks() const { return timing.hc_max == 447 ? 64u : 72u; }
    // The interrupt request for the next step.
    bool int_line() const {
        return vc == timing.int_vc && hc >= timing.int_hc && hc < timing.int_hc + int_pulse_clocks();
    }
    // Pixel clocks from the beam to its next event: the interrupt line rising (or, while it is up, falling) or the
    // frame ending.
    uint64_t clocks_to_event() const {
        const uint64_t line = timing.hc_max + 1u;
        const uint64_t at = vc * line + hc;
        const uint64_t rise = timing.int_vc * line + timing.int_hc;
        uint64_t next = line * (timing.vc_max + 1u);
        if (at < rise) {
            next = std::min(next, rise);
        } else if (at < rise + int_pulse_clocks()) {
            next = std::min(next, rise + int_pulse_clocks());
        }
        return next - at;
    }
    // How many steps of `tstates` each can run before one raises the interrupt line or ends the frame (that
    // step counted); 0 while the line is up already.
    uint32_t steps_to_event(uint32_t tstates) const {
        if (int_line()) return 0;
        const uint64_t stride = 2 * uint64_t{tstates};
        return static_cast<uint32_t>((clocks_to_event() + stride - 1) / stride);
    }

    uint32_t tstates_per_line() const { return timing.hc_max - timing.hc_max / 2u; }
    uint32_t tstates_per_frame() const { return tstates_per_line() * (timing.vc_max + 1u); }

    void reset();  // beam to the frame's start; timing stays
};

template <class V>
void visit_fields(V& v, Ula& r) {
    v("hc", r.hc);
    v("vc", r.vc);
    v("frame", r.frame);
    v("timing", r.timing);
    v("frame_complete", r.frame_complete);
    v("last_advance_from", r.last_advance_from);
}

struct UlaPort {
    uint8_t border = 0;
    bool mic = false;      // bit 3 of the last port 0xFE write
    bool ear_out = false;  // bit 4
    bool ear_in = false;   // tape signal, bit 6 of keyboard reads
    std::array<uint8_t, 8> rows = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // active low

    // One frame's events for the renderer; not saved.
    std::vector<BorderEvent> border_events;
    std::vector<uint64_t> attr_writes;  // AttrWrite::pack words in write order

    // An even port: the rows whose address line (8 + row) is low, EAR in bit 6, then the joystick's keys.
    uint8_t read_keyboard(uint16_t port, ClassicInterface mode, const KempstonState& joystick) const;

    // frame_ts is the T-state at which the OUT instruction began.
    void write_fe(uint8_t value, uint32_t frame_ts);

    void start_frame();

    // ts is the end of the write cycle; only the attribute area is kept.
    void record_attr_write(uint16_t addr, uint8_t value, uint32_t ts) {
        if (addr >= 0x5800 && addr <= 0x5AFF) attr_writes.push_back(AttrWrite{ts, addr, value}.pack());
    }

    void reset();
};

template <class V>
void visit_fields(V& v, UlaPort& r) {
    v("border", r.border);
    v("mic", r.mic);
    v("ear_out", r.ear_out);
    v("ear_in", r.ear_in);
    v("keys.rows", r.rows);  // the keyboard half-rows, shown as their own record
}

struct UlaPlus {
    std::array<uint8_t, 64> palette{};  // GGGRRRBB
    uint8_t select = 0;                 // last write to 0xBF3B: bits 7-6 group, 5-0 index
    bool enabled = false;

    uint8_t read() const;  // port 0xFF3B
    void write_select(uint8_t value) { select = value; }
    void write_data(uint8_t value);  // port 0xFF3B
};

template <class V>
void visit_fields(V& v, UlaPlus& r) {
    v("palette", r.palette);
    v("select", r.select);
    v("enabled", r.enabled);
}

// The byte the ULA is fetching at the beam position, or 0xFF outside the paper; screen is RAM from 0x4000.
uint8_t floating_bus(const Ula& ula, std::span<const uint8_t> screen);
