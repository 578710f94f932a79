// What the machine chassis (machines/spectrum_machine.h) calls on a model's hardware, checked by the compiler:
// a model that lacks a hook, or spells one wrongly, fails to build instead of silently doing nothing. The
// classic models take the Next-only hooks from NoNextExtras (machines/no_next_extras.h).
#pragma once

#include <array>
#include <chrono>
#include <concepts>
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
#include "machines/state_codec.h"
#include "spectrum/audio_ring.h"
#include "spectrum/joystick.h"
#include "z80/cpu.h"

// The compile-time facts: picture size, the Z80N, and the frame loop's forks.
template <class Hw>
concept SpectrumHardwareFacts = requires {
    typename Hw::Roms;
    typename Hw::Bus;
    typename Hw::Payload;
    { Hw::kFrameWidth } -> std::convertible_to<unsigned>;
    { Hw::kFrameHeight } -> std::convertible_to<unsigned>;
    { Hw::kZ80n } -> std::convertible_to<bool>;
    { Hw::kCpuStateAccess } -> std::convertible_to<bool>;   // the debugger may read and set IFF and HALT
    { Hw::kResumableFrames } -> std::convertible_to<bool>;  // begin_frame answers, end_frame takes the stop
    { Hw::kPollLoops } -> std::convertible_to<bool>;        // HALT skipping and poll loops may be taken at all
    { Hw::kStepWork } -> std::convertible_to<bool>;         // a replayed step has work beyond its place
    { Hw::may_wait(uint16_t{}, uint8_t{}) } -> std::same_as<bool>;
};

// begin_frame and end_frame, in the form kResumableFrames picks: a frame stopped by the debugger goes on at the
// next call, or every call runs a whole frame into the buffer given.
template <class Hw>
concept ResumableFrameHooks = requires(Hw& hw, Cpu& cpu, bool stopped) {
    { hw.begin_frame(cpu) } -> std::same_as<bool>;  // false: the last call's frame end was done instead
    hw.end_frame(cpu, stopped);
};
template <class Hw>
concept WholeFrameHooks = requires(Hw& hw, Cpu& cpu, std::span<uint8_t> framebuffer) {
    hw.begin_frame(cpu);
    hw.end_frame(cpu, framebuffer);
};
template <class Hw>
concept SpectrumHardwareFrames = (Hw::kResumableFrames && ResumableFrameHooks<Hw>) ||
                                 (!Hw::kResumableFrames && WholeFrameHooks<Hw>);

template <class Hw>
concept SpectrumHardware = SpectrumHardwareFacts<Hw> && SpectrumHardwareFrames<Hw> &&
    std::constructible_from<Hw, const typename Hw::Roms&> &&
    requires(Hw& hw, const Hw& chw, Cpu& cpu, const Cpu& ccpu, const CpuBus& cpu_bus, std::span<uint8_t> framebuffer,
             uint16_t a, uint8_t v, uint32_t ts, bool on, const std::filesystem::path& path, StateWriter& w,
             StateReader& r, typename Hw::Payload&& payload, const std::array<uint8_t, 8>& rows,
             const KempstonState& joystick, const std::optional<std::filesystem::path>& folder,
             const std::optional<std::vector<std::string>>& layers, const std::optional<std::string>& layer,
             std::span<const uint8_t> data, uint16_t* pc_out, HookMask mask, MemWatchRange watch) {
    // Identity and timing
    { chw.name() } -> std::same_as<std::string>;
    { chw.snapshot_extensions() } -> std::same_as<std::vector<std::string>>;
    { chw.disk_extensions() } -> std::same_as<std::vector<std::string>>;
    { chw.marker() } -> std::same_as<uint8_t>;
    { chw.state_name() } -> std::convertible_to<const char*>;
    { chw.frame_duration() } -> std::same_as<std::chrono::nanoseconds>;
    { chw.tstates_per_frame() } -> std::same_as<uint32_t>;
    { chw.frame_counter() } -> std::same_as<uint32_t>;
    { chw.scanline_weight() } -> std::same_as<uint8_t>;
    { chw.bus } -> std::convertible_to<const typename Hw::Bus&>;

    // The CPU's bus; the chassis adds the watch checks around them.
    { hw.read(a) } -> std::same_as<uint8_t>;
    { hw.fetch(a) } -> std::same_as<uint8_t>;
    { hw.write(a, v, ts) } -> std::same_as<bool>;  // false: nothing a program or the picture sees changed
    { hw.in(a) } -> std::same_as<uint8_t>;
    { hw.port_read_still(a) } -> std::same_as<bool>;  // true: the read is no side effect of a poll pass
    hw.out(a, v);
    { hw.wait(a, v, ts) } -> std::same_as<uint32_t>;
    { hw.int_data(on) } -> std::same_as<uint8_t>;  // on: the breakpoints are enabled
    hw.reti();
    hw.nextreg_write(v, v);
    { hw.retn_override(pc_out) } -> std::same_as<bool>;
    { hw.nmi_stackless() } -> std::same_as<bool>;
    hw.nmi_store_return(a);
    hw.arm_sd_watch(on);
    { hw.take_sd_command() } -> std::same_as<std::optional<uint8_t>>;

    // The debugger's memory, ports and paging
    { hw.peek(a) } -> std::same_as<uint8_t>;
    hw.poke(a, v);
    { hw.read_port(a) } -> std::same_as<uint8_t>;
    hw.write_port(a, v);
    { hw.set_mmu_slot(v, v) } -> std::same_as<bool>;
    { hw.write_bank(v, data) } -> std::same_as<bool>;
    { hw.ram_page_at(a) } -> std::same_as<std::optional<uint8_t>>;
    { chw.paged_bank_at(a) } -> std::same_as<std::optional<uint8_t>>;  // the classic 16 KiB banks
    { hw.pc_page(a) } -> std::convertible_to<std::optional<uint16_t>>;  // for kind-1 breakpoints

    // The frame loop, in the order the chassis calls it
    hw.set_fast_paths(FastPaths{});
    hw.attach_framebuffer(framebuffer);
    { hw.make_debug_view(ccpu) } -> std::same_as<std::unique_ptr<DebugAccess>>;
    { hw.rom_trap(cpu) } -> std::same_as<bool>;
    hw.before_step(cpu, cpu_bus);
    hw.after_step(cpu, ts);
    { hw.frame_done() } -> std::same_as<bool>;
    { hw.halted_steps_to_skip(ccpu, a) } -> std::same_as<uint32_t>;
    hw.skip_halted(cpu, ts);
    { hw.step_instruction(cpu, cpu_bus) } -> std::same_as<uint32_t>;

    // A poll loop's passes replayed without the core (machines/poll_replay.h)
    { hw.steps_can_be_replayed() } -> std::same_as<bool>;
    hw.poll_pass_started(ts);
    { hw.replay_begin(ts) } -> std::same_as<bool>;
    { hw.next_event() } -> std::same_as<uint32_t>;
    { hw.replay_waits_fixed() } -> std::same_as<bool>;
    { chw.waits_free_until(ts) } -> std::same_as<uint32_t>;  // no cycle before it waits or has an effect
    hw.replayed_step(ts, ts);
    hw.replay_end(ts);

    // Lifecycle and state
    hw.reset(cpu);
    { hw.machine_action(cpu, v) } -> std::same_as<bool>;  // true: the PC moved
    { hw.load_snapshot(cpu, path) } -> std::same_as<Result<void>>;
    hw.save(w);
    { chw.decode(r) } -> std::same_as<Result<typename Hw::Payload>>;
    hw.install(std::move(payload), ts);
    // null: no records to show. Through decltype: the JSON type is incomplete here.
    requires std::same_as<decltype(chw.state_json()), nlohmann::json>;

    // Sound and input
    { hw.attach_audio(ts, ts) } -> std::same_as<AudioConsumer>;
    { hw.take_samples() } -> std::same_as<std::vector<int16_t>>;
    hw.set_volumes(1.0f, 1.0f, 1.0f, 1.0f);
    hw.set_wav_sources(folder);
    hw.set_keyboard(rows);
    hw.set_joystick1(joystick);
    hw.set_joystick2(joystick);
    hw.set_kempston_enabled(on);
    hw.set_classic_interface(ClassicInterface::None);
    hw.set_extended_keys(a);
    hw.set_next_joysticks(v, v);
    hw.set_mouse_enabled(on);
    hw.mouse_input(int16_t{}, int16_t{}, v, int8_t{});

    // Tape and disk
    { hw.load_tape(path) } -> std::same_as<Result<void>>;
    hw.set_tape_playing(on);
    { hw.rewind_tape() } -> std::same_as<Result<void>>;
    hw.set_tape_real_time(on);
    { chw.tape_real_time() } -> std::same_as<std::optional<bool>>;
    { chw.tape_status() } -> std::same_as<std::optional<TapeStatus>>;
    { chw.disk_drive_status() } -> std::same_as<std::vector<DriveStatus>>;
    { hw.flip_disk() } -> std::same_as<bool>;
    // nullopt: the slot is not this hardware's.
    { hw.insert_media(v, path) } -> std::same_as<std::optional<Result<void>>>;
    hw.eject_media(v);

    // SD cards
    { hw.attach_sd(v, path, on) } -> std::same_as<Result<void>>;
    hw.eject_sd(v);
    { hw.reformat_sd(v) } -> std::same_as<Result<void>>;
    { chw.sd_status() } -> std::same_as<std::array<std::optional<SdCardStatus>, 2>>;

    // Debug events, traces and the clock controls
    hw.set_hook_mask(mask, watch);
    { hw.take_debug_events() } -> std::same_as<std::vector<DebugEvent>>;
    hw.set_pc_history_enabled(on);
    { hw.start_pc_trace(path) } -> std::same_as<Result<void>>;
    hw.set_pc_trace_frames(ts, ts);
    hw.enable_esxdos_trace();
    hw.set_max_speed(v);
    hw.set_mem_wait(on);
    hw.set_im2_daisy(on);
    { chw.in_interrupt(ccpu) } -> std::same_as<bool>;

    // The video and DMA views; nullopt screenshots are the chassis's frame buffer.
    { hw.dma_report() } -> std::same_as<std::string>;
    { hw.sprite_clip_and_control() } -> std::same_as<uint64_t>;
    { hw.sprite_attributes(v, v) } -> std::same_as<std::vector<uint8_t>>;
    { hw.sprite_patterns(v, v) } -> std::same_as<std::vector<uint8_t>>;
    { hw.sprite_palette() } -> std::same_as<std::vector<uint8_t>>;
    { hw.overlays_report() } -> std::same_as<std::string>;
    { hw.sprites_report() } -> std::same_as<std::string>;
    { hw.sprite_pattern_image() } -> std::convertible_to<std::optional<RgbImage>>;
    { hw.sprite_patterns_json(uint64_t{}, uint64_t{}) } -> std::same_as<std::string>;
    { hw.copper_report() } -> std::same_as<std::string>;
    { hw.set_layer_visibility(layer, v) } -> std::same_as<std::string>;
    { hw.screenshot(layers) } -> std::convertible_to<std::optional<RgbImage>>;
    { hw.bank_screenshot(v) } -> std::convertible_to<std::optional<RgbImage>>;
};
