#include "next/next_controls.h"

#include <algorithm>

#include "common/log.h"
#include "next/next_debug_access.h"
#include "next/next_hardware.h"

NextHardware& NextControls::hw() { return static_cast<NextHardware&>(*this); }

const NextHardware& NextControls::hw() const { return static_cast<const NextHardware&>(*this); }

AudioConsumer NextControls::attach_audio(uint32_t sample_rate, uint32_t) { return hw().sound.attach(sample_rate); }

void NextControls::set_volumes(float master, float dac, float ay, float beeper) {
    hw().sound.audio().set_volumes(master, dac, ay, beeper);
}

void NextControls::set_wav_sources(const std::optional<std::filesystem::path>& folder) {
    hw().sound.audio().set_wav_sources(folder);
}

const NextAudio& NextControls::audio() const { return hw().sound.audio(); }

Result<void> NextControls::attach_sd(uint8_t slot, const std::filesystem::path& path, bool read_only) {
    return hw().sd.attach(slot, path, read_only);
}

void NextControls::eject_sd(uint8_t slot) { hw().sd.eject(slot); }

Result<void> NextControls::reformat_sd(uint8_t slot) { return hw().sd.reformat(slot); }

std::array<std::optional<SdCardStatus>, 2> NextControls::sd_status() const { return hw().sd.status(); }

void NextControls::arm_sd_watch(bool armed) { hw().sd.watch_armed = armed; }

std::optional<uint8_t> NextControls::take_sd_command() { return hw().sd.take_command(); }

void NextControls::set_max_speed(uint8_t exponent) {
    NextFrame& frame = hw().frame;
    frame.max_speed = exponent & 3;
    uint8_t& r = hw().bus.next_regs.regs[0x07];
    r = static_cast<uint8_t>((r & ~3) | std::min<uint8_t>(frame.max_speed, r & 3));
}

void NextControls::set_mem_wait(bool enabled) {
    hw().frame.mem_wait = enabled;
    hw().frame.update_wait_mode();
    logger("machines::spectrum_next::machine")
        ->info("28 MHz SRAM read-wait: {}", enabled ? "enabled" : "DISABLED (--no-mem-wait)");
}

void NextControls::set_im2_daisy(bool enabled) {
    hw().interrupts.set_daisy(enabled);
    logger("machines::spectrum_next::machine")
        ->info("IM2 hardware daisy vector: {}", enabled ? "enabled" : "DISABLED (--no-im2-daisy, ad-hoc vector)");
}

bool NextControls::in_interrupt(const Cpu& cpu) const { return hw().interrupts.in_interrupt(cpu); }

void NextControls::set_hook_mask(HookMask mask, MemWatchRange watch) {
    hw().debug.set_hook_mask(mask, watch);
    hw().memory_map.set_watches(mask, watch);
}

std::vector<DebugEvent> NextControls::take_debug_events() { return hw().debug.take_events(); }

void NextControls::set_pc_history_enabled(bool enabled) { hw().debug.set_pc_history_enabled(enabled); }

Result<void> NextControls::start_pc_trace(const std::filesystem::path& path) {
    return hw().traces.start_pc_trace(path);
}

void NextControls::set_pc_trace_frames(uint32_t from, uint32_t to) { hw().traces.set_pc_trace_frames(from, to); }

void NextControls::enable_esxdos_trace() { hw().traces.enable_esxdos_trace(); }

bool NextControls::set_mmu_slot(uint8_t slot, uint8_t page) { return hw().memory_map.set_mmu_slot(slot, page); }

bool NextControls::write_bank(uint8_t page, std::span<const uint8_t> data) {
    return hw().memory_map.write_bank(page, data);
}

std::optional<uint8_t> NextControls::ram_page_at(uint16_t a) const { return hw().memory_map.ram_page_at(a); }

std::unique_ptr<DebugAccess> NextControls::make_debug_view(const Cpu& cpu) {
    return std::make_unique<NextDebugAccess>(hw(), cpu);
}

std::string NextControls::dma_report() const { return hw().dma.report(); }

uint64_t NextControls::sprite_clip_and_control() const {
    const SpectrumNextBus& bus = hw().bus;
    const auto& c = bus.sprite_clip;
    return uint64_t{c[0]} | uint64_t{c[1]} << 8 | uint64_t{c[2]} << 16 | uint64_t{c[3]} << 24 |
           uint64_t{bus.next_regs.regs[0x15]} << 32;
}
