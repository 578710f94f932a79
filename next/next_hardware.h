// The Spectrum Next's hardware for the machine chassis: its parts (waits, interrupts, memory map, frame loop, port
// decoder, picture, sound, DMA, debug hooks) composed over the device record, with the chassis's CPU-path hooks
// forwarded to them. Owns the record and the frame clock; the chassis owns the CPU and the frame buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "debugger/debug_event.h"
#include "machines/fast_paths.h"
#include "machines/spectrum_hardware.h"
#include "machines/state_codec.h"
#include "next/next_beam.h"
#include "next/next_bus.h"
#include "next/next_controls.h"
#include "next/next_debug_hooks.h"
#include "next/next_dma.h"
#include "next/next_dma_paths.h"
#include "next/next_frame.h"
#include "next/next_frame_state.h"
#include "next/next_input.h"
#include "next/next_interrupts.h"
#include "next/next_memory.h"
#include "next/next_neutral_hooks.h"
#include "next/next_picture_regs.h"
#include "next/next_picture_views.h"
#include "next/next_ports.h"
#include "next/next_regs.h"
#include "next/next_sd.h"
#include "next/next_sound.h"
#include "next/next_time.h"
#include "next/next_timing.h"
#include "next/next_traces.h"
#include "next/next_video.h"
#include "next/next_video_types.h"
#include "next/next_waits.h"
#include "next/sprite_engine.h"
#include "z80/cpu.h"

// The hooks for what the Next lacks come from NextNeutralHooks, the input hooks from NextInputs, the hooks called
// between frames from NextControls, the debugger's picture views from NextPictureViews.
class NextHardware final : public NextNeutralHooks,
                           public NextInputs,
                           public NextControls,
                           public NextPictureViews,
                           private NextMemoryHooks,
                           private NextFrameHooks,
                           private NextPortHooks {
public:
    using Bus = SpectrumNextBus;
    using Roms = std::vector<uint8_t>;  // the boot ROM image
    static constexpr unsigned kFrameWidth = 640;
    static constexpr unsigned kFrameHeight = 256;
    static constexpr bool kZ80n = true;
    static constexpr bool kCpuStateAccess = true;  // the debugger may read and set IFF and HALT
    static constexpr bool kResumableFrames = true;
    // Inside a quiet stretch the steps need nothing but the CPU, so a poll loop's passes can be replayed there.
    static constexpr bool kPollLoops = true;
    static constexpr bool kStepWork = false;
    static constexpr uint8_t kMarker = 6;

    // The boot ROM image, 8 KiB at most; missing bytes read 0xFF, and an image whose first byte is 0xFF counts
    // as absent.
    explicit NextHardware(std::span<const uint8_t> boot_rom = {});
    NextHardware(const NextHardware&) = delete;
    NextHardware& operator=(const NextHardware&) = delete;

    // Identity and timing
    static std::string name() { return "ZX Spectrum Next"; }
    static std::vector<std::string> snapshot_extensions() { return {"nex", "sna", "snx", "z80"}; }
    static uint8_t marker() { return kMarker; }
    static const char* state_name() { return "Next"; }
    std::chrono::nanoseconds frame_duration() const { return next_frame_duration(tstates_per_frame()); }
    uint32_t tstates_per_frame() const { return bus.ula.tstates_per_frame(); }
    uint32_t frame_counter() const { return bus.ula.frame; }
    uint8_t scanline_weight() const { return ::scanline_weight(bus.next_regs); }

    // The CPU's bus; the chassis adds the watch checks.
    uint8_t read(uint16_t a) { return memory_map.read(bus, a); }
    uint8_t fetch(uint16_t a) { return memory_map.fetch(bus, a, now()); }
    // False when the write left plain RAM as it was, which a repeated pass of a poll loop may do.
    // The copper's late MOVEs draw the lines passed, which must show memory as it was before the write: any
    // page may be on screen (Layer 2, the tilemap, the shadow screen), so a write that changes memory runs them.
    bool write(uint16_t a, uint8_t v, uint32_t) {
        if (frame.quiet.copper_late() && !memory_map.leaves_as_is(bus, a, v)) leave_quiet();
        return memory_map.write(bus, a, v, now());
    }
    uint8_t in(uint16_t port) { return port_read(port, now()); }
    void out(uint16_t port, uint8_t v) { port_write(port, v, now()); }
    // The port decoder's reads and writes at `now`: the CPU's step's time, or a DMA byte's.
    uint8_t port_read(uint16_t port, NextTime now) { return ports.read(port, now); }
    void port_write(uint16_t port, uint8_t v, NextTime now) { ports.write(port, v, now); }
    bool port_read_still(uint16_t port) { return ports.read_still(port); }
    // The debugger's port access: the CPU's decoding and effects, without the port watches (the chassis's).
    uint8_t read_port(uint16_t port) { return in(port); }
    void write_port(uint16_t port, uint8_t v) { out(port, v); }
    static bool may_wait(uint16_t, uint8_t) { return true; }
    // Inline: most cycles are neither in the daisy chain's way nor contended.
    uint32_t wait(uint16_t a, uint8_t kind, uint32_t ts) {
        if (interrupts.daisy_watching(bus)) interrupts.daisy_step(kind);
        return waits.wait(bus, a, kind, ts);
    }
    uint8_t int_data(bool breakpoints_enabled) { return frame.int_data(breakpoints_enabled); }
    void reti() { frame.reti(); }
    void nextreg_write(uint8_t reg, uint8_t value) { nextreg_write(reg, value, now()); }
    // At `now`: the CPU's step's time, a DMA byte's or a copper MOVE's.
    void nextreg_write(uint8_t reg, uint8_t value, NextTime now) override;
    bool retn_override(uint16_t* pc) { return interrupts.retn_override(pc); }
    bool nmi_stackless() const { return interrupts.nmi_stackless(); }
    void nmi_store_return(uint16_t pc) { interrupts.nmi_store_return(pc); }

    // Memory as the CPU sees it, without watches (the last-RAM-byte latch aside), and the debugger's poke: the
    // MMU write rule alone.
    uint8_t read_mem(uint16_t a) { return memory_map.read_mem(a); }
    uint8_t peek(uint16_t a) { return memory_map.read_mem(a); }
    uint8_t peek_quietly(uint16_t a) { return memory_map.peek_quietly(a); }
    void poke(uint16_t a, uint8_t v) { memory_map.mmu_write(a, v); }
    void write_mem(uint16_t a, uint8_t v, uint32_t) { memory_map.write_mem(a, v, now()); }
    uint8_t read_nextreg(uint8_t reg) const override;
    // The 8 KiB page a kind-1 breakpoint compares with the PC's slot.
    uint16_t pc_page(uint16_t pc) const { return bus.memory.mmu[pc >> 13]; }

    // The frame loop's hooks, in the order the chassis calls them (next_frame.h).
    void attach_framebuffer(std::span<uint8_t> framebuffer) { video.attach(framebuffer); }
    bool begin_frame(Cpu& cpu) { return frame.begin(cpu); }
    void before_step(Cpu& cpu, const CpuBus& cpu_bus) { frame.before_step(cpu, cpu_bus); }
    void after_step(Cpu& cpu, uint32_t tstates) { frame.after_step(cpu, tstates); }
    bool frame_done() const { return frame.done(); }
    bool frame_end_due() const { return frame.end_due(); }
    void end_frame(Cpu& cpu, bool stopped) { frame.end(cpu, stopped); }
    uint32_t halted_steps_to_skip(const Cpu& cpu, uint16_t pc) const { return frame.halted_steps_to_skip(cpu, pc); }
    void skip_halted(Cpu& cpu, uint32_t steps) { frame.skip_halted(cpu, steps); }
    bool steps_can_be_replayed() const { return frame.steps_can_be_replayed(); }
    void poll_pass_started(uint32_t cpu_ts) { frame.quiet.poll_pass_started(cpu_ts); }
    bool replay_begin(uint32_t cpu_ts) { return frame.replay_begin(cpu_ts); }
    uint32_t next_event() const { return frame.quiet.replay_horizon(); }
    bool replay_waits_fixed() const { return frame.replay_waits_fixed(); }
    uint32_t waits_free_until(uint32_t ts) const { return frame.waits_free_until(ts); }
    void replayed_step(uint32_t start, uint32_t) { frame.replayed_step(start); }
    void replay_end(uint32_t passes) { frame.replay_end(passes); }
    uint32_t step_instruction(Cpu& cpu, const CpuBus& cpu_bus) { return frame.step_instruction(cpu, cpu_bus); }

    // The quiet stretches and the picture's line cache are the hardware's; the chassis takes HALT skipping and
    // poll loops. The beam is lazy only inside a quiet stretch, so lazy_beam comes with quiet and has nothing
    // of its own to switch. A stretch under way when quiet goes off runs to its end.
    void set_fast_paths(FastPaths paths) {
        frame.set_quiet_allowed(paths.quiet);
        ports.set_fast_paths(paths);
        video.line_cache = paths.line_cache;
        video.composed_lines = paths.composed_lines;
        if (!paths.line_cache || !paths.composed_lines) video.invalidate_cache();
    }

    // Lifecycle and state
    void reset(Cpu& cpu) { hard_reset(cpu); }
    void hard_reset(Cpu& cpu);
    void soft_reset(Cpu& cpu);
    // The hotkey functions; true when the PC moved.
    bool machine_action(Cpu& cpu, uint8_t code);
    // NEX programs by their extension, SNA, SNX and Z80 snapshots in the 48K or 128K layout (nex_loader.cpp).
    Result<void> load_snapshot(Cpu& cpu, const std::filesystem::path& path);
    Result<void> load_nex(Cpu& cpu, std::span<const uint8_t> bytes);
    void save(StateWriter& w);
    struct Payload {
        SpectrumNextBus bus;
        NextFrameState frame_state;
    };
    Result<Payload> decode(StateReader& r) const;
    // The device record and the frame clock as the state JSON shows them; the chassis adds the CPU.
    nlohmann::json state_json() const;
    void install(Payload&& payload, uint32_t frame_ts);

    // The timed transfer's bytes due by a frame position.
    void dma_stream_step(uint32_t position) { dma.stream_step(now().at(position)); }

    // The display line and the line debug events carry.
    uint16_t display_line() const { return ::display_line(bus); }
    uint16_t display_line_of(uint16_t vc) const { return ::display_line_of(bus, vc); }
    uint16_t event_line() const { return ::event_line(bus, now()); }
    uint16_t event_line(NextTime now) const { return ::event_line(bus, now); }

    // The picture up to a line before anything that changes it; the copper's late MOVEs of the lines passed come
    // first, as they are drawn on their own lines. The border, screen memory and sprite uploads change whole lines.
    void catch_up_video(uint16_t end_line) override {
        frame.leave_quiet_for_picture();
        video.catch_up(end_line);
    }
    // The same before a register, palette or layer change, which shows from the pixel the beam has reached.
    void catch_up_video_to_change(NextTime now) override {
        frame.leave_quiet_for_picture();
        video.catch_up(change_point(now));
    }
    // A copper MOVE lands where the copper stands; anything else where the beam stood at `now`, when the CPU's
    // instruction or the DMA's byte began.
    PicturePoint change_point(NextTime now) const {
        return frame.copper_move() ? *frame.copper_move() : picture_point(bus, now);
    }

    // The CPU's step's time and the devices' (next_frame.h).
    NextTime now() const { return {bus.frame_ts, 0, frame.shift()}; }
    NextTime clock() const { return frame.clock(); }

    SpectrumNextBus bus;
    NextWaits waits{bus};

    // The machine's clock and interrupt fields, kept here beside the devices they drive.
    NextFrameState frame_state;
    NextInterrupts interrupts{bus, frame_state};
    NextMemoryMap memory_map{bus, waits, *this};
    NextTraces traces;
    SpriteEngine sprite_engine;  // the sprites' operations and their status cache; not saved
    NextDebugHooks debug;
    NextSdSlots sd{bus, debug};
    NextVideo video{bus, sprite_engine};
    NextPictureRegs picture_regs{bus, sprite_engine};
    NextSound sound{bus};
    NextDmaBus dma{bus, debug, next_dma_paths(*this)};
    NextFrame frame{{bus, frame_state, waits, interrupts, memory_map, video, sound, dma, debug, traces}, *this};
    NextPorts ports{bus, debug, sound, memory_map, sd, sprite_engine, dma, frame.quiet, *this};

private:
    // What the memory map reports (next_hardware.cpp).
    void before_screen_write(NextTime now) override;
    void before_screen_switch(NextTime now) override;
    void watched_write(uint16_t a, uint8_t v, NextTime now) override;
    void paging_changed(uint8_t slot, uint8_t page, uint8_t source, NextTime now) override;
    void divmmc_paging(uint8_t ram_bank, bool active, bool conmem, bool mapram, uint16_t a, NextTime now) override;
    void rst_fetched(uint8_t rst, bool divmmc_mapped, uint16_t a, NextTime now) override;
    // What the frame loop leaves to the machine (next_hardware.cpp).
    void serve_reset(Cpu& cpu, uint8_t request) override;
    void copper_write(uint8_t reg, uint8_t value, NextTime now) override { nextreg_write(reg, value, now); }
    // What the port rules ask besides the NextReg and picture operations above.
    void leave_quiet() override { frame.leave_quiet(); }
    void dma_port_write(uint16_t port, uint8_t v, NextTime now) override;  // next_hardware.cpp
    void update_wait_mode() override { frame.update_wait_mode(); }

    bool constructed_ = false;
};

static_assert(SpectrumHardware<NextHardware>);
