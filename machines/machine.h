// The one contract between an emulated model and everything around it: 94 operations in a fixed order.
// Every model implements all of them; an operation without hardware behind it answers a neutral value
// or a fixed error text, so callers never ask which model they hold.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "debugger/call_stack.h"
#include "debugger/debug_event.h"
#include "debugger/disasm_line.h"
#include "machines/machine_breakpoint.h"
#include "machines/media_status.h"
#include "spectrum/audio_ring.h"
#include "spectrum/joystick.h"

struct Condition;
class DebugAccess;

enum class MachineKind : uint8_t {
    Spectrum16K,
    Spectrum48K,
    Spectrum128K,
    SpectrumPlus2A,
    SpectrumPlus3,
    SpectrumNext
};

// Remote clients choose the count; one pass over the address space is the most anyone can use.
inline constexpr size_t kMaxDisassemblyLines = 65536;

struct RegisterSnapshot {
    uint16_t af = 0, bc = 0, de = 0, hl = 0, ix = 0, iy = 0, sp = 0, pc = 0;
    uint16_t af_alt = 0, bc_alt = 0, de_alt = 0, hl_alt = 0;
    uint8_t i = 0;
    uint8_t r = 0;  // bit 7 from the stored R register, bits 0-6 from the refresh counter
    uint8_t im = 0;
    uint8_t iff = 0;  // bit 0 IFF1, bit 1 IFF2
    bool operator==(const RegisterSnapshot&) const = default;
};

struct RgbImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> pixels;  // RGB, rows top to bottom
};

class Machine {
public:
    virtual ~Machine() = default;

    // Identity and media lists
    virtual std::string name() const = 0;                                                // 0
    virtual std::vector<std::string> snapshot_extensions() const = 0;                    // 1
    virtual std::vector<std::string> tape_extensions() const { return {"tap", "tzx"}; }  // 2
    virtual std::vector<std::string> disk_extensions() const { return {}; }              // 3

    // Running
    virtual void run_frame() = 0;             // 4
    virtual uint32_t step_instruction() = 0;  // 5
    virtual void reset() = 0;                 // 6

    // Picture and timing
    virtual std::span<const uint8_t> framebuffer() const = 0;      // 7
    virtual std::pair<unsigned, unsigned> frame_size() const = 0;  // 8
    virtual uint8_t scanline_weight() const { return 0; }          // 9
    virtual std::chrono::nanoseconds frame_duration() const = 0;   // 10
    virtual uint32_t tstates_per_frame() const = 0;                // 11
    virtual uint32_t frame_counter() const = 0;                    // 12

    // Sound: it leaves a machine only through the AudioRing.
    virtual std::vector<int16_t> take_samples() { return {}; }                    // 13
    virtual uint32_t sample_rate() const { return 44100; }                        // 14
    virtual AudioConsumer attach_audio(uint32_t sample_rate) = 0;                 // 15
    virtual void set_wav_sources(const std::optional<std::filesystem::path>&) {}  // 16
    virtual void set_volumes(float, float, float, float) {}                       // 17

    // Input
    virtual void set_keyboard(const std::array<uint8_t, 8>& rows) = 0;  // 18
    virtual void set_joystick1(const KempstonState& state) = 0;         // 19
    virtual void set_joystick2(const KempstonState&) {}                 // 20
    virtual void mouse_input(int16_t, int16_t, uint8_t, int8_t) {}      // 21
    virtual void set_mouse_enabled(bool) {}                             // 22
    virtual void set_next_joysticks(uint8_t, uint8_t) {}                // 23
    virtual void set_kempston_enabled(bool) {}                          // 24
    virtual void set_classic_interface(ClassicInterface) {}             // 25
    virtual void set_extended_keys(uint16_t) {}                         // 26

    // Actions, snapshots, state
    virtual void machine_action(uint8_t code) {  // 27
        if (code == 0) reset();
    }
    virtual Result<void> load_snapshot(const std::filesystem::path& path) = 0;  // 28
    virtual std::vector<uint8_t> save_state(bool compress) = 0;                 // 29
    virtual Result<void> load_state(std::span<const uint8_t> bytes) = 0;        // 30
    virtual nlohmann::json state_json() const;                                  // 31
    virtual bool eval_condition(const Condition&) { return true; }              // 32
    virtual DebugAccess* debug_access() { return nullptr; }                     // 33

    // Debug hooks and traces
    virtual void set_hook_mask(HookMask, MemWatchRange) {}                                   // 34
    virtual void set_pc_history_enabled(bool) {}                                             // 35
    virtual void set_max_speed(uint8_t) {}                                                   // 36
    virtual void set_mem_wait(bool) {}                                                       // 37
    virtual void set_im2_daisy(bool) {}                                                      // 38
    virtual Result<void> start_pc_trace(const std::filesystem::path&) { return success(); }  // 39
    virtual void set_pc_trace_frames(uint32_t, uint32_t) {}                                  // 40
    virtual void enable_esxdos_trace() {}                                                    // 41
    virtual std::vector<DebugEvent> take_debug_events() { return {}; }                       // 42
    virtual std::vector<CallStackEntry> call_stack() { return {}; }                          // 43
    virtual bool in_interrupt() const { return false; }                                      // 44

    // Tape and disk
    virtual Result<void> load_tape(const std::filesystem::path& path) = 0;          // 45
    virtual void set_tape_playing(bool) {}                                          // 46
    virtual Result<void> rewind_tape() { return success(); }                        // 47
    virtual void set_tape_real_time(bool) {}                                        // 48
    virtual std::optional<bool> tape_real_time() const { return std::nullopt; }     // 49
    virtual std::optional<TapeStatus> tape_status() const { return std::nullopt; }  // 50
    virtual std::vector<DriveStatus> disk_drive_status() const { return {}; }       // 51
    virtual bool flip_disk() { return false; }                                      // 52
    virtual Result<void> save_snapshot(const std::filesystem::path&) {              // 53
        return Error::make("save_snapshot not implemented for {}", name());
    }
    virtual Result<void> insert_media(uint8_t, const std::filesystem::path&) {  // 54
        return Error::make("insert_media not implemented for {}", name());
    }
    virtual void eject_media(uint8_t) {}  // 55

    // SD cards
    virtual Result<void> attach_sd(uint8_t, const std::filesystem::path&, bool) {  // 56
        return Error("this machine has no SD card");
    }
    virtual void eject_sd(uint8_t) {}                                                           // 57
    virtual Result<void> reformat_sd(uint8_t) { return Error("this machine has no SD card"); }  // 58
    virtual std::array<std::optional<SdCardStatus>, 2> sd_status() const { return {}; }         // 59

    // Memory, ports and CPU state
    virtual std::vector<uint8_t> read_memory(uint16_t address, uint16_t length) = 0;  // 60
    virtual void write_memory(uint16_t address, std::span<const uint8_t> bytes) = 0;  // 61
    virtual bool set_mmu_slot(uint8_t, uint8_t) { return false; }                     // 62
    virtual bool write_bank(uint8_t, std::span<const uint8_t>) { return false; }      // 63
    virtual std::vector<uint8_t> sprite_attributes(uint8_t, uint8_t count) {          // 64
        return std::vector<uint8_t>(size_t{count} * 5, 0);
    }
    virtual std::vector<uint8_t> sprite_patterns(uint8_t, uint8_t count) {  // 65
        return std::vector<uint8_t>(size_t{count} * 256, 0);
    }
    virtual std::vector<uint8_t> sprite_palette() { return std::vector<uint8_t>(512, 0); }  // 66
    virtual uint64_t sprite_clip_and_control() { return 0; }                                // 67
    virtual uint8_t read_port(uint16_t) { return 0xFF; }                                    // 68
    virtual void write_port(uint16_t, uint8_t) {}                                           // 69
    virtual void set_interrupts_enabled(bool) {}                                            // 70
    virtual bool halted() { return false; }                                                 // 71
    virtual void set_halted(bool) {}                                                        // 72
    virtual void set_iff(bool, bool) {}                                                     // 73
    virtual std::optional<uint8_t> ram_page_at(uint16_t) { return std::nullopt; }           // 74
    virtual uint16_t pc() const = 0;                                                        // 75
    virtual RegisterSnapshot registers() = 0;                                               // 76
    virtual void set_register(uint8_t index, uint16_t value) = 0;                           // 77
    virtual BreakpointHit take_breakpoint_hit() = 0;                                        // 78

    // Reports and pictures
    virtual std::string overlays_report() { return {}; }                                     // 79
    virtual std::string sprites_report() { return {}; }                                      // 80
    virtual std::optional<RgbImage> sprite_pattern_image() { return std::nullopt; }          // 81
    virtual std::string sprite_patterns_json(uint64_t, uint64_t) { return {}; }              // 82
    virtual RgbImage screenshot(const std::optional<std::vector<std::string>>& layers) = 0;  // 83
    virtual RgbImage bank_screenshot(uint8_t page) = 0;                                      // 84
    virtual std::string dma_report() { return {}; }                                          // 85
    virtual std::string copper_report() { return {}; }                                       // 86
    virtual std::string set_layer_visibility(const std::optional<std::string>&, uint8_t) {   // 87
        return "layer toggles are only available on the Next";
    }

    // Breakpoints, disassembly, symbols
    virtual uint16_t add_breakpoint(uint16_t kind, uint16_t address) = 0;                     // 88
    virtual void remove_breakpoint(uint16_t id) = 0;                                          // 89
    virtual void set_breakpoints_enabled(bool enabled) = 0;                                   // 90
    virtual Result<std::vector<DisasmLine>> disassemble(uint16_t address, size_t count) = 0;  // 91
    virtual Result<void> load_symbols(const std::filesystem::path& path) = 0;                 // 92

    // Paging as the 128K family's software sees it: the 16 KiB RAM bank behind an address, or 8 + the low bit of
    // the ROM's number for ROM; none on the models that do not page in 16 KiB banks.
    virtual std::optional<uint8_t> paged_bank_at(uint16_t) { return std::nullopt; }  // 93
};
