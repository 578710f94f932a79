// Gamepads from the kernel's event devices: libudev finds them and tells of hot-plug, libevdev reads their
// events. Both sit behind small interfaces (DeviceWatch, EvdevDevice) so recorded devices can stand in for them.
// Controls keep the kernel's names: BTN_SOUTH is "south", ABS_X the left stick's X, ABS_HAT0X the d-pad.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/gamepads.h"

struct EvdevEvent {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};

struct EvdevAxis {
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t flat = 0;  // the kernel's "no movement" band around the centre
    int32_t value = 0;
};

enum class EvdevRead { Event, Empty, Gone };

// One open event device as libevdev shows it.
class EvdevDevice {
public:
    virtual ~EvdevDevice() = default;
    virtual std::string name() const = 0;
    virtual bool has_key(uint16_t code) const = 0;
    virtual bool key_held(uint16_t code) const = 0;
    virtual std::optional<EvdevAxis> axis(uint16_t code) const = 0;
    // Without waiting. After a kernel buffer overrun comes SYN_DROPPED, then the events that bring the state
    // back in step, ended by a SYN_REPORT.
    virtual EvdevRead next_event(EvdevEvent& e) = 0;
};

struct DeviceChange {
    bool added = false;
    std::string devnode;
};

// The event device nodes as libudev finds and watches them.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    virtual std::vector<std::string> present() = 0;   // at start, in node-number order
    virtual std::vector<DeviceChange> changes() = 0;  // since the last call, without waiting
};

// None when the node cannot be opened (yet).
using DeviceOpener = std::function<std::unique_ptr<EvdevDevice>(const std::string& devnode)>;

class EvdevGamepads final : public GamepadBackend {
public:
    // A node that appears but cannot be opened yet (its permissions still being set) is tried this many polls.
    static constexpr int kOpenRetries = 50;
    // A device that never stops talking, or never ends its packet, cannot hold up a frame or fill memory.
    static constexpr size_t kMaxReadsPerPoll = 4096;
    static constexpr size_t kMaxPacket = 1024;

    EvdevGamepads(std::unique_ptr<DeviceWatch> watch, DeviceOpener open);
    ~EvdevGamepads() override;
    void poll() override;
    std::span<const Gamepad> gamepads() const override { return pads_; }

    struct Slot;

private:
    void connect(const std::string& devnode, bool retry);
    void disconnect(size_t index);

    std::unique_ptr<DeviceWatch> watch_;
    DeviceOpener open_;
    std::vector<std::unique_ptr<Slot>> slots_;  // one per entry of pads_
    std::vector<Gamepad> pads_;
    std::vector<std::pair<std::string, int>> retries_;
    bool started_ = false;  // the pads present at start are told by the caller
};

// A gamepad's controls from its event codes: whether a device counts as one, and its state after a report.
bool is_gamepad(const EvdevDevice& device);

std::unique_ptr<EvdevDevice> open_evdev_device(const std::string& devnode);
std::unique_ptr<DeviceWatch> open_udev_watch();          // none when libudev cannot start
std::unique_ptr<GamepadBackend> open_system_gamepads();  // likewise
