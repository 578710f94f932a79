// The hardware of the classic models for the machine chassis: memory through a page table, ports, contention,
// the ULA beam and picture, the tape deck with its ROM trap, the beeper and (from the 128K on) the AY and paging.
// Owns the model's bus record, deck and sound output; the CPU, the breakpoints and the frame loop are the
// chassis's, which calls the hooks of machines/spectrum_hardware.h (the Next-only ones from NoNextExtras).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machines/block_copy.h"
#include "machines/classic_audio.h"
#include "machines/classic_models.h"
#include "machines/fast_paths.h"
#include "machines/media_status.h"
#include "machines/no_next_extras.h"
#include "machines/page_table.h"
#include "machines/spectrum_hardware.h"
#include "machines/state_codec.h"
#include "machines/tape_deck.h"
#include "spectrum/audio_ring.h"
#include "spectrum/contention.h"
#include "spectrum/joystick.h"
#include "spectrum/rom_file.h"
#include "spectrum/snapshot.h"
#include "spectrum/tap_file.h"
#include "z80/cpu.h"

inline constexpr uint32_t kClassicFrameWidth = 352;
inline constexpr uint32_t kClassicFrameHeight = 296;

template <class Model>
class ClassicHardware : public NoNextExtras {
public:
    using Bus = typename Model::Bus;
    using Roms = std::array<RomImage, Model::kRomCount>;
    static constexpr unsigned kFrameWidth = kClassicFrameWidth;
    static constexpr unsigned kFrameHeight = kClassicFrameHeight;
    static constexpr bool kZ80n = false;
    static constexpr bool kCpuStateAccess = false;   // the debugger may read and set IFF and HALT
    static constexpr bool kResumableFrames = false;  // a frame stopped by the debugger ends where it stopped
    static constexpr bool kPollLoops = true;

    explicit ClassicHardware(const Roms& roms);
    explicit ClassicHardware(const RomImage& rom) requires(Model::kRomCount == 1) : ClassicHardware(Roms{rom}) {}
    ClassicHardware(const ClassicHardware&) = delete;  // the page table points into this object
    ClassicHardware& operator=(const ClassicHardware&) = delete;

    // Identity and timing
    static std::string name() { return Model::kName; }
    static std::vector<std::string> snapshot_extensions();
    static std::vector<std::string> disk_extensions();
    static uint8_t marker() { return Model::kMarker; }
    static const char* state_name() { return Model::kStateName; }
    // A frame's T-states at the model's clock: 50.08 Hz on the 48K, 50.02 Hz on the 128K models.
    std::chrono::nanoseconds frame_duration() const {
        return std::chrono::nanoseconds(uint64_t{tstates_per_frame()} * 1'000'000'000 / Model::kClockHz);
    }
    uint32_t tstates_per_frame() const { return bus.ula.tstates_per_frame(); }
    uint32_t frame_counter() const { return bus.ula.frame; }

    // The CPU's bus; the chassis adds the watch checks.
    uint8_t read(uint16_t a) const { return pages.peek(a); }
    uint8_t fetch(uint16_t a) const { return pages.peek(a); }
    // False when the write changed nothing the program or the picture could see: the same value into RAM
    // outside the screen banks.
    bool write(uint16_t a, uint8_t v, uint32_t ts);
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t v);
    // Whether a cycle can ever be held: the contended addresses and ports, whatever the time.
    static bool may_wait(uint16_t a, uint8_t kind) { return contended_cycle(a, kind); }
    static uint32_t wait(uint16_t a, uint8_t kind, uint32_t ts) {
        if constexpr (Model::kPaged) return wait_states_128k(a, kind, ts);
        return wait_states_48k(a, kind, ts);
    }

    // The debugger's view: no watches, no logging, ROM not written.
    uint8_t peek(uint16_t a) const { return pages.peek(a); }
    // The 16 KiB bank at an address, the ROM as 8 or 9 (its number's low bit); none where nothing pages.
    std::optional<uint8_t> paged_bank_at(uint16_t a) const {
        if constexpr (Model::kPaged) {
            const int bank = bus.memory.bank_at(a);
            return static_cast<uint8_t>(bank < 0 ? 8 + (bus.memory.rom_index() & 1) : bank);
        }
        return std::nullopt;
    }
    void poke(uint16_t a, uint8_t v) { pages.poke(a, v); }

    // The frame loop's hooks, in the order the chassis calls them. Within a frame the beam is brought up to
    // date only when something can happen: the interrupt line rises or falls, the frame ends, a port is read
    // (the floating bus), or a tape plays; in between each step only adds to the CPU's frame clock. With the lazy
    // beam off it follows every step.
    void begin_frame(const Cpu& cpu);
    // Fast loading in place of the ROM's LD-BYTES: true when the trap ran instead of an instruction.
    bool rom_trap(Cpu& cpu) { return rom_trap_armed() && run_rom_trap(cpu); }
    void before_step(const Cpu& cpu, const CpuBus&) { bus.frame_ts = cpu.frame_ts; }
    void after_step(Cpu& cpu, uint32_t tstates) {
        last_step_ = tstates;
        if constexpr (Model::kPaged) bus.ay.run(tstates);
        if (tape_running()) {
            beam_event(cpu);
            bus.ula_port.ear_in = deck.advance(cpu.frame_ts);
        } else if (cpu.frame_ts >= next_event_) {
            beam_event(cpu);
        }
        audio.set_level(bus.frame_ts, bus.ula_port);
    }
    bool frame_done() const { return frame_done_; }
    void end_frame(Cpu& cpu, std::span<uint8_t> framebuffer);

    // A halted CPU idles in steps of 4 T-states; how many of them can pass in one go at this PC (0: none).
    uint32_t halted_steps_to_skip(const Cpu& cpu, uint16_t pc) {
        if (tape_running() || contended_cycle(pc, 0)) return 0;
        catch_up(cpu.frame_ts);
        return bus.ula.steps_to_event(kHaltStep);
    }
    // Moves time on by `steps` idle steps, leaving what stepping them one by one would leave.
    void skip_halted(Cpu& cpu, uint32_t steps);

    // For a poll loop's passes run without the core: whether nothing but the CPU needs each step (no tape
    // plays), the frame clock at which the next step would need the beam, and a replayed step's own work.
    bool steps_can_be_replayed() const { return !tape_running(); }
    static constexpr bool kStepWork = Model::kPaged;  // the AY counts every step
    uint32_t next_event() const { return next_event_; }
    void replayed_step(uint32_t start, uint32_t tstates) {
        bus.frame_ts = start;
        last_step_ = tstates;
        if constexpr (Model::kPaged) bus.ay.run(tstates);
    }

    // The debugger's single step, a whole instruction: the beam and devices after each core step, then the
    // instruction's sound.
    uint32_t step_instruction(Cpu& cpu, const CpuBus& cpu_bus);

    // The line cache and the lazy beam are the hardware's; the chassis takes the others.
    void set_fast_paths(FastPaths paths) {
        fast_paths_ = paths;
        if (!paths.lazy_beam) next_event_ = 0;  // the beam follows from the next step on
    }

    // Lifecycle and state: the CPU's power-on registers, then the hardware's.
    void reset(Cpu& cpu);
    Result<void> load_snapshot(Cpu& cpu, const std::filesystem::path& path);
    void save(StateWriter& w);
    struct Payload {
        Bus bus;
        TapeDeck deck;
    };
    // Decoded and checked; nothing of the running machine changes.
    Result<Payload> decode(StateReader& r) const;
    void install(Payload&& payload, uint32_t frame_ts);

    // Sound and input
    AudioConsumer attach_audio(uint32_t sample_rate, uint32_t frame_ts);
    void set_keyboard(const std::array<uint8_t, 8>& rows) { bus.ula_port.rows = rows; }
    void set_joystick1(const KempstonState& state) { bus.kempston = state; }
    void set_kempston_enabled(bool enabled) { bus.kempston_enabled = enabled; }
    void set_classic_interface(ClassicInterface mode) { bus.interface = mode; }

    // Tape and disk
    Result<void> load_tape(const std::filesystem::path& path);
    void set_tape_playing(bool playing) {
        if constexpr (Model::kTapeDeck) deck.playing = playing;
    }
    Result<void> rewind_tape();
    void set_tape_real_time(bool real_time);
    std::optional<bool> tape_real_time() const;
    std::optional<TapeStatus> tape_status() const;
    std::vector<DriveStatus> disk_drive_status() const;
    bool flip_disk();
    // nullopt: the slot is not this hardware's, and the chassis answers as any machine without it.
    std::optional<Result<void>> insert_media(uint8_t slot, const std::filesystem::path& path);
    void eject_media(uint8_t slot);

    Bus bus;
    TapeDeck deck;  // unused on the 16K, which has no tape player
    ClassicAudio audio;
    PageTable pages;

private:
    static constexpr uint32_t kHaltStep = 4;

    bool tape_running() const { return Model::kTapeDeck && deck.running(); }
    // Moves the beam over the steps run since it was last brought up to date, the last of them on its own so
    // the record of its last advance is that step's; ts is the frame clock they ended at.
    void catch_up(uint32_t ts);
    // After a step that reached the next event: the beam, the interrupt line and the frame's end.
    void beam_event(Cpu& cpu) {
        catch_up(cpu.frame_ts);
        cpu.int_active = bus.ula.int_line();
        frame_done_ = bus.ula.frame_complete;
    }
    // The frame clock at which the step that ends there needs the beam: the line rising or falling, the frame
    // ending.
    void plan_next_event();
    bool rom_trap_armed() const {
        if (bus.tape.blocks.empty()) return false;
        if constexpr (Model::kPaged)
            return deck.mode == TapeLoadMode::Fast && bus.memory.rom_index() == Model::kBasic48Rom;
        return !Model::kTapeDeck || deck.mode == TapeLoadMode::Fast;
    }
    bool run_rom_trap(Cpu& cpu);
    // Out of line, so the write of every other screen byte stays short.
    [[gnu::noinline]] void record_attr_write(uint16_t offset, uint8_t v, uint32_t ts, int8_t bank);
    // The frame buffer no longer shows what drawn_ describes.
    void forget_render() { drawn_.valid = false; }
    Ay* ay() {
        if constexpr (Model::kPaged) return &bus.ay;
        return nullptr;
    }
    void remap();
    void render(std::span<uint8_t> framebuffer);
    // The snapshot's machine had this paging, whatever the running machine had locked.
    void page_as_snapshot(uint8_t port_7ffd);
    void restart_frame_timing(Cpu& cpu);

    bool beam_lazy_ = false;   // inside run_frame, the beam may lag behind the CPU's frame clock
    uint32_t beam_ts_ = 0;     // the frame clock the beam stands at
    uint32_t last_step_ = 0;   // the T-states of the last step
    uint32_t next_event_ = 0;  // see plan_next_event
    bool frame_done_ = false;
    FastPaths fast_paths_;

    // What the picture now in the frame buffer was drawn from; an idle machine shows the same frame again and
    // again, and drawing it costs more than the frame's CPU work.
    UlaLineCache drawn_;

    // Either screen bank may be the one shown when the frame ends: their attributes as the frame began.
    std::array<std::array<uint8_t, 768>, 2> frame_start_attributes_{};
    std::vector<uint64_t> shown_attr_writes_;  // the frame's writes to the bank shown, for the renderer
};

template <class Model>
inline bool ClassicHardware<Model>::write(uint16_t a, uint8_t v, uint32_t ts) {
    const unsigned slot = a >> 13;
    uint8_t* page = pages.write[slot];
    if (!page) return true;
    const uint16_t offset = a & 0x1FFF;
    if (pages.screen_bank[slot] == PageTable::kNoScreen) {
        const bool changed = page[offset] != v;
        page[offset] = v;
        return changed;
    }
    if (offset >= 0x1800 && offset < 0x1B00) [[unlikely]]
        record_attr_write(offset, v, ts, pages.screen_bank[slot]);
    page[offset] = v;
    return true;
}

template <class Model>
void ClassicHardware<Model>::record_attr_write(uint16_t offset, uint8_t v, uint32_t ts, int8_t bank) {
    // Tagged with its bank, through whichever slot it came, so only writes to the bank shown reach the picture.
    bus.ula_port.attr_writes.push_back(
        AttrWrite{ts, static_cast<uint16_t>(0x4000 + offset), v, static_cast<uint8_t>(bank)}.pack());
}

template <class Model>
inline uint8_t ClassicHardware<Model>::in(uint16_t port) {
    if (beam_lazy_) catch_up(bus.frame_ts);  // the floating bus shows where the beam is
    if constexpr (Model::kPlus2A) {
        return port_in(bus, port, Model::kFdc);
    } else {
        return port_in(bus, port);
    }
}

template <class Model>
inline void ClassicHardware<Model>::out(uint16_t port, uint8_t v) {
    if constexpr (Model::kPaged) {
        const uint8_t p7ffd = bus.memory.port_7ffd, p1ffd = bus.memory.port_1ffd;
        if constexpr (Model::kPlus2A) {
            port_out(bus, port, v, Model::kFdc);
        } else {
            port_out(bus, port, v);
        }
        if (bus.memory.port_7ffd != p7ffd || bus.memory.port_1ffd != p1ffd) remap();
    } else {
        port_out(bus, port, v);
    }
}

// Reads and fetches are page-table loads, and a step between events needs only its place and the AY's clock.
template <class Model>
inline constexpr bool kBlockCopies<ClassicHardware<Model>> = true;

extern template class ClassicHardware<Model16K>;
extern template class ClassicHardware<Model48K>;
extern template class ClassicHardware<Model128K>;
extern template class ClassicHardware<ModelPlus2A>;
extern template class ClassicHardware<ModelPlus3>;

static_assert(SpectrumHardware<ClassicHardware<Model16K>>);
static_assert(SpectrumHardware<ClassicHardware<Model48K>>);
static_assert(SpectrumHardware<ClassicHardware<Model128K>>);
static_assert(SpectrumHardware<ClassicHardware<ModelPlus2A>>);
static_assert(SpectrumHardware<ClassicHardware<ModelPlus3>>);
