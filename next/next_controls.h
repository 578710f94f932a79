// The Next's hooks the front end and the debugger call between frames: sound output, the SD card slots, the clock
// settings, the debug events and traces, and the debugger's view and reports. Off the CPU's path, each is a call
// into a part; an empty base of the machine, reaching the parts through it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "debugger/debug_event.h"
#include "machines/debug_access.h"
#include "machines/media_status.h"
#include "spectrum/audio_ring.h"
#include "z80/cpu.h"

class NextAudio;
class NextHardware;

class NextControls {
public:
    // Sound; the volumes (master, DAC, AY, beeper) apply from the next frame end.
    AudioConsumer attach_audio(uint32_t sample_rate, uint32_t);
    void set_volumes(float master, float dac, float ay, float beeper);
    void set_wav_sources(const std::optional<std::filesystem::path>& folder);
    const NextAudio& audio() const;

    // SD card slots
    Result<void> attach_sd(uint8_t slot, const std::filesystem::path& path, bool read_only);
    void eject_sd(uint8_t slot);
    Result<void> reformat_sd(uint8_t slot);
    std::array<std::optional<SdCardStatus>, 2> sd_status() const;
    void arm_sd_watch(bool armed);
    std::optional<uint8_t> take_sd_command();

    // The clock and interrupt settings
    void set_max_speed(uint8_t exponent);
    void set_mem_wait(bool enabled);
    void set_im2_daisy(bool enabled);
    bool in_interrupt(const Cpu& cpu) const;

    // Debug events and traces
    void set_hook_mask(HookMask mask, MemWatchRange watch);
    std::vector<DebugEvent> take_debug_events();
    void set_pc_history_enabled(bool enabled);
    Result<void> start_pc_trace(const std::filesystem::path& path);
    void set_pc_trace_frames(uint32_t from, uint32_t to);
    void enable_esxdos_trace();

    // The debugger's paging and bank loads, as a remote debugger asks for them.
    bool set_mmu_slot(uint8_t slot, uint8_t page);
    bool write_bank(uint8_t page, std::span<const uint8_t> data);
    std::optional<uint8_t> ram_page_at(uint16_t a) const;

    // The debugger's read-only view of this hardware and that CPU, and its reports.
    std::unique_ptr<DebugAccess> make_debug_view(const Cpu& cpu);
    std::string dma_report() const;
    uint64_t sprite_clip_and_control() const;

private:
    NextHardware& hw();
    const NextHardware& hw() const;
};
