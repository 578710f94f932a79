// The one record the window, the start-up code and the frame loop talk through, behind one mutex. The window
// sets requests and reads status; the frame loop takes the requests (reads and empties them under the lock)
// once an iteration and writes the status back. Nothing here acts: it is data.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "debugger/disasm_line.h"
#include "machines/machine.h"
#include "machines/media_status.h"
#include "spectrum/joystick.h"
#include "ui/config.h"

// One request of the debugger window: tag 0xFFFF is none; tags 8, 12 and 13 carry the text.
struct DebuggerRequest {
    static constexpr uint16_t kNone = 0xFFFF;
    uint16_t tag = kNone;
    uint16_t arg = 0;
    int32_t count = 0;
    std::optional<std::string> text;
};

struct WindowGeometry {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowGeometry&) const = default;
};

struct TitledText {
    std::string title;
    std::string message;
};

using FrameBuffer = std::shared_ptr<std::vector<uint8_t>>;

inline constexpr uint64_t kBlankFrameWidth = 352;
inline constexpr uint64_t kBlankFrameHeight = 296;

struct SharedState {
    // Requests from the window, taken by the frame loop.
    std::optional<std::filesystem::path> pending_open;
    std::optional<MachineKind> pending_machine;
    bool reset_requested = false;
    std::optional<uint8_t> pending_hotkey;
    std::optional<std::filesystem::path> pending_save_state;
    std::optional<std::filesystem::path> pending_load_state;
    std::optional<std::filesystem::path> pending_tape;
    bool tape_rewind_requested = false;
    std::optional<bool> pending_tape_mode;  // true real time
    std::optional<std::filesystem::path> pending_disk;
    bool eject_disk_requested = false;
    bool flip_disk_requested = false;
    std::optional<std::filesystem::path> pending_disk_save;
    std::optional<std::pair<uint8_t, std::filesystem::path>> pending_sd_attach;
    std::optional<uint8_t> pending_sd_eject;
    std::optional<uint8_t> pending_sd_reformat;
    bool volumes_changed = false;
    Audio volumes;
    std::optional<bool> pending_mouse_enabled;
    std::optional<std::pair<uint8_t, uint8_t>> pending_joystick_ports;
    std::optional<bool> pending_classic_kempston;
    std::optional<uint8_t> pending_classic_interface;
    std::optional<Controller> pending_controller;
    std::optional<DebuggerRequest> debugger_request;

    // Continuous input, read every frame.
    std::array<uint8_t, 8> key_matrix{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint16_t extended_keys = 0;
    KempstonState kempston_keys;
    bool tape_playing = false;
    int32_t mouse_dx = 0, mouse_dy = 0;  // taken each frame
    int32_t mouse_wheel = 0;             // taken each frame
    uint8_t mouse_buttons = 0;
    bool preferences_open = false;
    bool binding_capture = false;
    bool sprite_window_visible = false;
    bool sprite_live = true;
    bool sprite_refresh_requested = false;
    bool quit_requested = false;

    // The start-up handshake.
    bool setup_pending = false;
    std::optional<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> setup_result;
    std::optional<TitledText> startup_problem;
    std::optional<bool> startup_answer;  // true: give up
    bool showing_static = false;
    std::string status_text;

    // Status written by the frame loop.
    FrameBuffer frame = std::make_shared<std::vector<uint8_t>>(kBlankFrameWidth * kBlankFrameHeight * 3, 0);
    uint64_t frame_width = kBlankFrameWidth;
    uint64_t frame_height = kBlankFrameHeight;
    uint8_t scanlines = 0;
    uint32_t speed_percent = 100;
    bool paused = false;
    MachineKind machine_kind = MachineKind::Spectrum48K;
    uint8_t input_mode = 0;  // 0 Sinclair joystick, 1 cursor, 2 Kempston, 3 Next navigation
    std::optional<TapeStatus> tape_status;
    bool tape_real_time = false;
    std::vector<DriveStatus> disk_status;
    std::array<std::optional<SdCardStatus>, 2> sd_status;
    std::optional<std::filesystem::path> sd0_path, sd1_path;
    bool sd0_read_only = false, sd1_read_only = false;
    std::vector<std::string> gamepad_names;
    std::optional<std::pair<std::string, std::string>> captured_button;
    std::optional<TitledText> pending_error;
    std::optional<RgbImage> sprite_snapshot;
    RegisterSnapshot debug_registers;
    std::vector<DisasmLine> debug_disassembly;
    std::array<uint8_t, 256> debug_memory{};
    uint16_t debug_memory_address = 0x4000;
    bool debug_disasm_fixed = false;  // false: follows the PC
    uint16_t debug_disasm_address = 0;
    std::vector<std::pair<uint16_t, std::string>> debug_breakpoints;
    std::string debug_status;
    std::vector<std::string> debug_console_output;
    bool debug_view_ready = false;

    // The window's own state, kept here so the commands and the window code share it.
    uint8_t window_scale = 1;
    std::optional<uint8_t> pending_scale;
    bool maintain_aspect = true;
    bool show_statusbar = true;
    bool fullscreen_requested = false;
    bool initial_fullscreen = false;
    bool fullscreen = false;
    std::optional<WindowGeometry> initial_geometry;
    std::optional<WindowGeometry> window_geometry;
    bool debugger_visible = false;
    bool mouse_captured = false;
    bool mouse_enabled = true;
    std::optional<bool> pending_mouse_capture;
    std::optional<std::pair<int32_t, int32_t>> last_mouse_position;
    bool disk_write_protect = false;
};

// The record and its lock, shared by handle.
class SharedStateHandle {
public:
    SharedStateHandle() : cell_(std::make_shared<Cell>()) {}

    // f runs with the lock held; keep it short.
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(cell_->mutex);
        return f(cell_->state);
    }

private:
    struct Cell {
        std::mutex mutex;
        SharedState state;
    };
    std::shared_ptr<Cell> cell_;
};

// The emulation side's picture buffers behind the published frame: a buffer the window still holds is never
// refilled, so the pool grows instead, and a steady run allocates nothing per frame.
class FramePool {
public:
    // A buffer only the pool holds, filled with `bytes`.
    FrameBuffer acquire(std::span<const uint8_t> bytes);
    size_t size() const { return buffers_.size(); }

private:
    std::vector<FrameBuffer> buffers_;
};
