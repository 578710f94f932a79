// The Spectrum Next's hardware for the machine chassis: the composition of its parts (bus waits, interrupts,
// memory map, quiet stretches, picture, DMA, debug hooks) over the device record, the chassis's hooks forwarded
// to them, and the devices not yet parts of their own. Owns the record and the frame clock; the chassis owns the CPU
// and the frame buffer.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "debugger/debug_event.h"
#include "machines/debug_access.h"
#include "machines/fast_paths.h"
#include "machines/machine.h"
#include "machines/media_status.h"
#include "machines/spectrum_hardware.h"
#include "machines/state_codec.h"
#include "next/copper_engine.h"
#include "next/layer_lines.h"
#include "next/next_audio.h"
#include "next/next_beam.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "next/next_dma.h"
#include "next/next_dma_paths.h"
#include "next/next_frame_state.h"
#include "next/next_interrupts.h"
#include "next/next_memory.h"
#include "next/next_no_media.h"
#include "next/next_picture_regs.h"
#include "next/next_picture_views.h"
#include "next/next_ports.h"
#include "next/next_quiet.h"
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
#include "spectrum/audio_ring.h"
#include "spectrum/joystick.h"
#include "z80/cpu.h"

struct Snapshot48K;
struct Snapshot128K;

// The tape and disk hooks come from NextNoMedia (the Next has neither), the debugger's picture views from
// NextPictureViews.
class NextHardware final : public NextNoMedia, public NextPictureViews, private NextMemoryHooks, private NextPortHooks {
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
    static constexpr uint32_t kHaltStep = 4;  // a halted CPU's idle step, in CPU T-states

    // The boot ROM image, 8 KiB at most; missing bytes read 0xFF, and an image whose first byte is 0xFF counts
    // as absent.
    explicit NextHardware(std::span<const uint8_t> boot_rom = {});
    NextHardware(const NextHardware&) = delete;
    NextHardware& operator=(const NextHardware&) = delete;

    // Identity and timing
    static std::string name() { return "ZX Spectrum Next"; }
    static std::vector<std::string> snapshot_extensions() { return {"nex", "sna", "snx", "z80"}; }
    static std::vector<std::string> disk_extensions() { return {}; }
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
        if (quiet.copper_late() && !memory_map.leaves_as_is(bus, a, v)) leave_quiet();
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
    uint8_t int_data(bool breakpoints_enabled);
    void reti();
    void nextreg_write(uint8_t reg, uint8_t value) { nextreg_write(reg, value, now()); }
    // At `now`: the CPU's step's time, a DMA byte's or a copper MOVE's.
    void nextreg_write(uint8_t reg, uint8_t value, NextTime now);
    bool retn_override(uint16_t* pc) { return interrupts.retn_override(pc); }
    bool nmi_stackless() const { return interrupts.nmi_stackless(); }
    void nmi_store_return(uint16_t pc) { interrupts.nmi_store_return(pc); }

    // Memory as the CPU sees it, without watches (the last-RAM-byte latch aside), and the debugger's poke: the
    // MMU write rule alone.
    uint8_t read_mem(uint16_t a) { return memory_map.read_mem(a); }
    uint8_t peek(uint16_t a) { return memory_map.read_mem(a); }
    // The same without even the last-RAM-byte latch moving: for the traces, which must not change the run.
    uint8_t peek_quietly(uint16_t a) {
        const uint8_t latch = bus.memory.last_ram_byte;
        const uint8_t v = memory_map.read_mem(a);
        bus.memory.last_ram_byte = latch;
        return v;
    }
    void poke(uint16_t a, uint8_t v) { memory_map.mmu_write(a, v); }
    void write_mem(uint16_t a, uint8_t v, uint32_t) { memory_map.write_mem(a, v, now()); }
    uint8_t read_nextreg(uint8_t reg) const;
    bool set_mmu_slot(uint8_t slot, uint8_t page) { return memory_map.set_mmu_slot(slot, page); }
    bool write_bank(uint8_t page, std::span<const uint8_t> data) { return memory_map.write_bank(page, data); }
    std::optional<uint8_t> ram_page_at(uint16_t a) const { return memory_map.ram_page_at(a); }
    static std::optional<uint8_t> paged_bank_at(uint16_t) { return std::nullopt; }  // pages are 8 KiB here
    // The 8 KiB page a kind-1 breakpoint compares with the PC's slot.
    uint16_t pc_page(uint16_t pc) const { return bus.memory.mmu[pc >> 13]; }

    // The frame loop's hooks, in the order the chassis calls them.
    void attach_framebuffer(std::span<uint8_t> framebuffer) { video.attach(framebuffer); }
    // False when the last call left the frame's end to do: it is done now and nothing runs.
    bool begin_frame(Cpu& cpu);
    static bool rom_trap(Cpu&) { return false; }
    // Inline: while nothing but the CPU can change anything (see enter_quiet), a step only moves the clock, and
    // the beam and the frame position are brought up to date when something looks at them.
    void before_step(Cpu& cpu, const CpuBus& cpu_bus) {
        if (quiet.active()) {
            set_now(quiet.step_begins(bus.frame_ts, cpu.frame_ts));
            return;
        }
        step_setup(cpu, cpu_bus);
    }
    void after_step(Cpu& cpu, uint32_t tstates) {
        if (quiet.active()) {
            if (quiet.step_stays_inside(cpu.frame_ts, waits.sram_wait)) return;
            // This step reaches the frame interrupt or the frame's end: it runs the whole way.
            leave_quiet();
        }
        step_work(cpu, tstates);
    }
    bool frame_done() const { return step_ends_frame_; }
    // The frame has completed and its end work is still to do. The beam's own flag says so while the frame is in
    // progress, so a savestate taken at that moment carries it.
    bool frame_end_due() const { return frame_state.frame_in_progress && bus.ula.frame_complete; }
    // stopped: a breakpoint fired; the frame then stays in progress.
    void end_frame(Cpu& cpu, bool stopped);
    // A halted CPU inside a quiet stretch idles to the stretch's end in one go: nothing else can wake it there
    // (the stretch ends before the frame interrupt, and every other source keeps it from beginning). Its idle
    // fetches must wait the same each time: no contention, no daisy chain following the cycles.
    uint32_t halted_steps_to_skip(const Cpu& cpu, uint16_t pc) const {
        if (!quiet.active() || interrupts.daisy_watching(bus) || waits.contended(bus, pc)) return 0;
        return quiet.halted_steps(cpu.frame_ts, kHaltStep, waits.sram_counts(bus, pc));
    }
    // The skipped steps' refresh cycles, clock and 28 MHz waits, as stepping them would leave them.
    void skip_halted(Cpu& cpu, uint32_t steps);
    // A poll loop's passes are replayed only inside one quiet stretch: the pass recorded there tells the 28 MHz
    // memory waits each pass adds, and the replay stops short of the stretch's end with them counted.
    // The divMMC's automatic paging reacts to fetches, which a replayed pass does not make.
    bool steps_can_be_replayed() const {
        return quiet.active() && !divmmc_automap_enabled(bus.next_regs) && !debug.wants(kHookRst | kHookDivmmc);
    }
    void poll_pass_started(uint32_t cpu_ts) { quiet.poll_pass_started(cpu_ts); }
    bool replay_begin(uint32_t cpu_ts) {
        if (!steps_can_be_replayed() || !quiet.replay_begin(cpu_ts)) return false;
        waits.set_replaying(true);
        return true;
    }
    uint32_t next_event() const { return quiet.replay_horizon(); }
    // While replaying, with nothing contended and the daisy chain idle, no cycle waits and none has an effect.
    bool replay_waits_fixed() const { return !waits.contention_possible() && !interrupts.daisy_watching(bus); }
    // The same up to the first T-state from ts on where contention may delay a cycle.
    uint32_t waits_free_until(uint32_t ts) const {
        return interrupts.daisy_watching(bus) ? ts : waits.wait_free_until(ts);
    }
    void replayed_step(uint32_t start, uint32_t) { set_now(quiet.replayed_step(bus.frame_ts, start)); }
    void replay_end(uint32_t passes) {
        waits.set_replaying(false);
        quiet.replay_end(passes);
    }
    uint32_t step_instruction(Cpu& cpu, const CpuBus& cpu_bus);

    // The quiet stretches and the picture's line cache are the hardware's; the chassis takes HALT skipping and
    // poll loops. The beam is lazy only inside a quiet stretch, so lazy_beam comes with quiet and has nothing
    // of its own to switch. A stretch under way when quiet goes off runs to its end.
    void set_fast_paths(FastPaths paths) {
        fast_paths_ = paths;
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

    // Sound and input
    AudioConsumer attach_audio(uint32_t sample_rate, uint32_t) { return sound.attach(sample_rate); }
    std::vector<int16_t> take_samples() { return {}; }
    // Master, DAC, AY and beeper; the mix applies them from the next frame end.
    void set_volumes(float master, float dac, float ay, float beeper) {
        sound.audio().set_volumes(master, dac, ay, beeper);
    }
    void set_wav_sources(const std::optional<std::filesystem::path>& folder) { sound.audio().set_wav_sources(folder); }
    const NextAudio& audio() const { return sound.audio(); }
    void set_keyboard(const std::array<uint8_t, 8>& rows) { bus.ula_port.rows = rows; }
    void set_joystick1(const KempstonState& state) { bus.kempston = state; }
    void set_joystick2(const KempstonState& state) { bus.kempston2 = state; }
    static void set_kempston_enabled(bool) {}
    static void set_classic_interface(ClassicInterface) {}
    void set_extended_keys(uint16_t keys) { bus.extended_keys = keys; }
    void set_next_joysticks(uint8_t left, uint8_t right);
    void set_mouse_enabled(bool enabled) { bus.mouse_enabled = enabled; }
    void mouse_input(int16_t dx, int16_t dy, uint8_t buttons, int8_t wheel);
    uint64_t sprite_clip_and_control() const;

    // SD card slots
    Result<void> attach_sd(uint8_t slot, const std::filesystem::path& path, bool read_only) {
        return sd.attach(slot, path, read_only);
    }
    void eject_sd(uint8_t slot) { sd.eject(slot); }
    Result<void> reformat_sd(uint8_t slot) { return sd.reformat(slot); }
    std::array<std::optional<SdCardStatus>, 2> sd_status() const { return sd.status(); }
    void arm_sd_watch(bool armed) { sd.watch_armed = armed; }
    std::optional<uint8_t> take_sd_command() { return sd.take_command(); }

    // The clock and interrupt operations
    void set_max_speed(uint8_t exponent);
    void set_mem_wait(bool enabled);
    void set_im2_daisy(bool enabled);
    bool in_interrupt(const Cpu& cpu) const { return interrupts.in_interrupt(cpu); }

    // The DMA's timed transfer's bytes due by a frame position, and the console's report of recent transfers.
    void dma_stream_step(uint32_t position) { dma.stream_step(now().at(position)); }
    std::string dma_report() const { return dma.report(); }
    static constexpr unsigned kDmaMaxDepth = NextDmaBus::kMaxDepth;
    static constexpr unsigned kDmaTransferBudget = NextDmaBus::kTransferBudget;

    // The debugger's read-only view of this hardware and that CPU.
    std::unique_ptr<DebugAccess> make_debug_view(const Cpu& cpu);

    // Traces
    Result<void> start_pc_trace(const std::filesystem::path& path) { return traces.start_pc_trace(path); }
    void set_pc_trace_frames(uint32_t from, uint32_t to) { traces.set_pc_trace_frames(from, to); }
    void enable_esxdos_trace() { traces.enable_esxdos_trace(); }

    // Debug events
    void set_hook_mask(HookMask mask, MemWatchRange watch) {
        debug.set_hook_mask(mask, watch);
        memory_map.set_watches(mask, watch);
    }
    std::vector<DebugEvent> take_debug_events() { return debug.take_events(); }
    void set_pc_history_enabled(bool enabled) { debug.set_pc_history_enabled(enabled); }

    // The display line and the line debug events carry.
    uint16_t display_line() const { return ::display_line(bus); }
    uint16_t display_line_of(uint16_t vc) const { return ::display_line_of(bus, vc); }
    uint16_t event_line() const { return ::event_line(bus, now()); }
    uint16_t event_line(NextTime now) const { return ::event_line(bus, now); }

    // "Now" for the CPU's accesses: the time its step began, its frame position kept in the record. Devices see
    // whole frame T-states, so the turbo remainder stays with the clock. Only the frame loop's clock moves it.
    NextTime now() const { return {bus.frame_ts, 0, static_cast<uint8_t>(shift_)}; }
    // Where the devices stand: the frame position the last advance left, with the turbo remainder.
    NextTime clock() const { return {frame_state.frame_pos, frame_state.turbo_acc, static_cast<uint8_t>(shift_)}; }

    SpectrumNextBus bus;
    NextWaits waits{bus};

    // The machine's clock and interrupt fields, kept here beside the devices they drive.
    NextFrameState frame_state;
    NextInterrupts interrupts{bus, frame_state};
    NextMemoryMap memory_map{bus, waits, *this};
    NextQuiet quiet;
    uint32_t speed_mult = 1;
    uint8_t max_speed = 3;
    bool mem_wait = true;
    uint16_t instr_sp = 0;
    NextTraces traces;
    SpriteEngine sprite_engine;  // the sprites' operations and their status cache; not saved
    uint64_t cycle_count = 0;
    NextDebugHooks debug;
    NextSdSlots sd{bus, debug};
    NextVideo video{bus, sprite_engine};
    NextPictureRegs picture_regs{bus, sprite_engine};
    NextSound sound{bus};
    NextDmaBus dma{bus, debug, next_dma_paths(*this)};
    NextPorts ports{bus, debug, sound, memory_map, sd, sprite_engine, dma, quiet, *this};

private:
    // What the memory map reports (next_hardware.cpp).
    void before_screen_write(NextTime now) override;
    void before_screen_switch(NextTime now) override;
    void watched_write(uint16_t a, uint8_t v, NextTime now) override;
    void paging_changed(uint8_t slot, uint8_t page, uint8_t source, NextTime now) override;
    void divmmc_paging(uint8_t ram_bank, bool active, bool conmem, bool mapram, uint16_t a, NextTime now) override;
    void rst_fetched(uint8_t rst, bool divmmc_mapped, uint16_t a, NextTime now) override;
    // What the port rules ask (next_hardware.cpp).
    void end_quiet_stretch() override;
    void write_nextreg_at(uint8_t reg, uint8_t value, NextTime now) override;
    uint8_t nextreg_value(uint8_t reg) const override;
    void picture_to_line(uint16_t line) override;
    void picture_to_change(NextTime now) override;
    void dma_write(uint16_t port, uint8_t v, NextTime now) override;
    void port_written() override;
    bool boot_rom_present() const { return bus.bootloader_rom[0] != 0xFF; }
    void machine_nextreg_write(uint8_t reg, uint8_t value);
    void write_machine_type(uint8_t value);
    // The picture up to a line before anything that changes it; the copper's late MOVEs of the lines passed come
    // first, as they are drawn on their own lines. The border, screen memory and sprite uploads change whole lines.
    void catch_up_video(uint16_t end_line) {
        if (quiet.active() && quiet.copper_late()) leave_quiet();
        video.catch_up(end_line);
    }
    // The same before a register, palette or layer change, which shows from the pixel the beam has reached.
    void catch_up_video_to_change(NextTime now) {
        if (quiet.active() && quiet.copper_late()) leave_quiet();
        video.catch_up(change_point(now));
    }
    // A copper MOVE lands where the copper stands; anything else where the beam stood at `now`, when the CPU's
    // instruction or the DMA's byte began.
    PicturePoint change_point(NextTime now) const { return copper_move_ ? *copper_move_ : picture_point(bus, now); }
    CopperClock copper_clock_;
    std::optional<PicturePoint> copper_move_;  // while a copper MOVE is written
    // The copper's share of one instruction's time: the lines the beam crossed, then the current one, each MOVE
    // at its own line's time.
    void run_copper(uint32_t ticks);
    void derive_joysticks();
    void advance_beam(uint64_t clocks);
    void finish_frame(Cpu& cpu);
    void reset_beam_and_ula(Cpu& cpu, const VideoTiming& timing);
    void reset_paging();
    void reset_palettes_and_layer2();
    void reset_devices();
    void reset_register_devices();
    void update_wait_mode() { waits.update(speed_mult, mem_wait); }
    void log_boot_rom_text(Cpu& cpu);
    // What every loaded program starts from: boot ROM and configuration mode off, the CPU's registers reset.
    void start_program(Cpu& cpu);
    void apply_snapshot(Cpu& cpu, const Snapshot48K& snap);
    void apply_snapshot(Cpu& cpu, const Snapshot128K& snap);
    // Port 0x7FFD's fields from the snapshot's paging byte, the reset MMU, then the bank at 0xC000.
    void page_as_snapshot(uint8_t port_7ffd, bool is_128k);
    void set_loaded_border(uint8_t colour);

    void set_now(NextTime t) { bus.frame_ts = t.frame_ts; }
    void step_setup(Cpu& cpu, const CpuBus& cpu_bus);
    void step_work(Cpu& cpu, uint32_t tstates);
    // Whose time an advance is: a step's moves the beam, the frame clock and the devices; a quiet stretch's the
    // same, and nothing when it reached no new frame position; the debugger's step moves the beam alone.
    enum class Advance : uint8_t { Step, Stretch, Debugger };
    // The one way the Next's time moves on: `run` CPU T-states from `from`, the step under way having begun at
    // frame position step_start. The step path, a quiet stretch's end and the debugger's step all come here.
    void advance_time(NextTime from, uint64_t run, uint32_t step_start, Advance kind, bool copper);
    // The beam and the devices moved on by `elapsed` 3.5 MHz T-states, the last `last` of them the current step's
    // (the beam's record of its last advance is that step's).
    void advance_devices(uint64_t elapsed, uint64_t last, bool stretch, bool copper);
    // After a step with every device idle, at 3.5 MHz, away from the frame interrupt: the steps up to the
    // next beam event need nothing but the CPU.
    void enter_quiet(Cpu& cpu);
    // How far the beam may move before a device needs the whole step work again; distance 0 when one needs it now.
    struct QuietHorizon {
        uint32_t distance = 0;  // beam clocks
        bool copper_late = false;
    };
    QuietHorizon quiet_horizon();
    CopperLookahead copper_lookahead_;
    // The beam, the frame position, the turbo remainder and the cycle count brought to the stretch's end.
    void finish_quiet(const NextQuiet::End& end);
    // In the middle of a step: everything as it stood when the step began.
    void leave_quiet() {
        if (quiet.active()) finish_quiet(quiet.end_in_step());
    }

    FastPaths fast_paths_;
    bool constructed_ = false;
    bool step_ends_frame_ = false;  // the last step completed the frame, served a reset or queued events
    unsigned shift_ = 0;            // the speed multiplier of the instruction being run, as a shift
};

static_assert(SpectrumHardware<NextHardware>);
