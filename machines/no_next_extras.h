// The classic models' answers to what only the Next has: its CPU bus extras, input devices, SD cards, traces,
// clock controls, debugger views and state JSON. Each is the neutral answer a machine without the device gives,
// spelt out so that the chassis calls every hook of machines/spectrum_hardware.h directly.
#pragma once

#include <array>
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
#include "machines/machine.h"
#include "machines/media_status.h"
#include "spectrum/joystick.h"
#include "z80/cpu.h"

struct NoNextExtras {
    // The CPU's bus: 0xFF on the data bus for an interrupt, and none of the NEXTREG, RETN and stackless-NMI
    // hardware.
    static uint8_t int_data(bool) { return 0xFF; }
    static void reti() {}
    static void nextreg_write(uint8_t, uint8_t) {}
    static bool retn_override(uint16_t*) { return false; }
    static bool nmi_stackless() { return false; }
    static void nmi_store_return(uint16_t) {}
    // Every port read counts as a side effect: the tape's EAR bit moves with time.
    static bool port_read_still(uint16_t) { return false; }

    // The frame loop: the picture is drawn into the buffer end_frame is given, the poll-loop replay needs no
    // hardware of its own, and the frame buffer is the screenshot.
    static void attach_framebuffer(std::span<uint8_t>) {}
    static uint8_t scanline_weight() { return 0; }
    static void poll_pass_started(uint32_t) {}
    static bool replay_begin(uint32_t) { return true; }
    static bool replay_waits_fixed() { return false; }
    static uint32_t waits_free_until(uint32_t ts) { return ts; }  // every cycle's wait is asked
    static void replay_end(uint32_t) {}
    // nullopt: the picture is the chassis's frame buffer as it stands.
    static std::optional<RgbImage> screenshot(const std::optional<std::vector<std::string>>&) { return std::nullopt; }
    static std::optional<RgbImage> bank_screenshot(uint8_t) { return std::nullopt; }

    // No hotkey functions beyond the reset (the chassis's), no state JSON (null), no debug view.
    static bool machine_action(Cpu&, uint8_t) { return false; }
    static nlohmann::json state_json();
    static std::unique_ptr<DebugAccess> make_debug_view(const Cpu&) { return nullptr; }

    // Sound and input: the sound goes through the audio consumer only; one Kempston port, no Next keys, pads
    // or mouse.
    static std::vector<int16_t> take_samples() { return {}; }
    static void set_volumes(float, float, float, float) {}
    static void set_wav_sources(const std::optional<std::filesystem::path>&) {}
    static void set_joystick2(const KempstonState&) {}
    static void set_extended_keys(uint16_t) {}
    static void set_next_joysticks(uint8_t, uint8_t) {}
    static void set_mouse_enabled(bool) {}
    static void mouse_input(int16_t, int16_t, uint8_t, int8_t) {}

    // Memory and ports for the debugger: no MMU, no 8 KiB pages for breakpoints, no port access.
    static bool set_mmu_slot(uint8_t, uint8_t) { return false; }
    static bool write_bank(uint8_t, std::span<const uint8_t>) { return false; }
    static std::optional<uint8_t> ram_page_at(uint16_t) { return std::nullopt; }
    static std::optional<uint16_t> pc_page(uint16_t) { return std::nullopt; }
    static uint8_t read_port(uint16_t) { return 0xFF; }
    static void write_port(uint16_t, uint8_t) {}

    // SD cards: none, so no SD-command watch either.
    static Result<void> attach_sd(uint8_t, const std::filesystem::path&, bool) {
        return Error("this machine has no SD card");
    }
    static void eject_sd(uint8_t) {}
    static Result<void> reformat_sd(uint8_t) { return Error("this machine has no SD card"); }
    static std::array<std::optional<SdCardStatus>, 2> sd_status() { return {}; }
    static void arm_sd_watch(bool) {}
    static std::optional<uint8_t> take_sd_command() { return std::nullopt; }

    // Debug events, traces and the clock controls.
    static void set_hook_mask(HookMask, MemWatchRange) {}
    static std::vector<DebugEvent> take_debug_events() { return {}; }
    static void set_pc_history_enabled(bool) {}
    static Result<void> start_pc_trace(const std::filesystem::path&) { return success(); }
    static void set_pc_trace_frames(uint32_t, uint32_t) {}
    static void enable_esxdos_trace() {}
    static void set_max_speed(uint8_t) {}
    static void set_mem_wait(bool) {}
    static void set_im2_daisy(bool) {}
    static bool in_interrupt(const Cpu&) { return false; }

    // The Next's video and DMA views: empty reports, blank sprite memory.
    static std::string dma_report() { return {}; }
    static uint64_t sprite_clip_and_control() { return 0; }
    static std::vector<uint8_t> sprite_attributes(uint8_t, uint8_t count) {
        return std::vector<uint8_t>(size_t{count} * 5, 0);
    }
    static std::vector<uint8_t> sprite_patterns(uint8_t, uint8_t count) {
        return std::vector<uint8_t>(size_t{count} * 256, 0);
    }
    static std::vector<uint8_t> sprite_palette() { return std::vector<uint8_t>(512, 0); }
    static std::string overlays_report() { return {}; }
    static std::string sprites_report() { return {}; }
    static std::optional<RgbImage> sprite_pattern_image() { return std::nullopt; }
    static std::string sprite_patterns_json(uint64_t, uint64_t) { return {}; }
    static std::string copper_report() { return {}; }
    static std::string set_layer_visibility(const std::optional<std::string>&, uint8_t) {
        return "layer toggles are only available on the Next";
    }
};
