#include "ui/evdev_gamepads.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/log.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("ui::gamepad");
    return *l;
}

// Joysticks without gamepad buttons report BTN_TRIGGER and its neighbours; they take the face buttons' places.
struct KeyRole {
    uint16_t code;
    GamepadButton button;
};
constexpr std::array<KeyRole, 23> kKeys = {{
    {BTN_SOUTH, GamepadButton::South},
    {BTN_EAST, GamepadButton::East},
    {BTN_NORTH, GamepadButton::North},
    {BTN_WEST, GamepadButton::West},
    {BTN_C, GamepadButton::C},
    {BTN_Z, GamepadButton::Z},
    {BTN_TL, GamepadButton::Lb},
    {BTN_TR, GamepadButton::Rb},
    {BTN_TL2, GamepadButton::Lt},
    {BTN_TR2, GamepadButton::Rt},
    {BTN_THUMBL, GamepadButton::LStick},
    {BTN_THUMBR, GamepadButton::RStick},
    {BTN_START, GamepadButton::Start},
    {BTN_SELECT, GamepadButton::Select},
    {BTN_MODE, GamepadButton::Mode},
    {BTN_DPAD_UP, GamepadButton::DpadUp},
    {BTN_DPAD_DOWN, GamepadButton::DpadDown},
    {BTN_DPAD_LEFT, GamepadButton::DpadLeft},
    {BTN_DPAD_RIGHT, GamepadButton::DpadRight},
    {BTN_TRIGGER, GamepadButton::South},
    {BTN_THUMB, GamepadButton::East},
    {BTN_THUMB2, GamepadButton::North},
    {BTN_TOP, GamepadButton::West},
}};

enum class AxisKind : uint8_t { Stick, InvertedStick, Trigger, HatX, HatY };

struct AxisRole {
    uint16_t code = 0;
    AxisKind kind = AxisKind::Stick;
    uint8_t index = 0;  // the stick axis, or the trigger's button
    EvdevAxis range;
};

size_t index_of(GamepadButton b) { return static_cast<size_t>(b); }

// -1..1 around the range's centre; the kernel's flat band reads as rest.
float normalise(const EvdevAxis& a, int32_t value) {
    if (a.maximum <= a.minimum) return 0.0f;
    const double centre = (static_cast<double>(a.minimum) + a.maximum) / 2.0;
    const double offset = value - centre;
    if (std::abs(offset) <= a.flat) return 0.0f;
    const double half = offset > 0 ? a.maximum - centre : centre - a.minimum;
    return static_cast<float>(std::clamp(offset / half, -1.0, 1.0));
}

// An analog trigger counts as its button past half its travel.
bool trigger_pressed(const EvdevAxis& a, int32_t value) {
    return int64_t{value - a.minimum} * 2 > int64_t{a.maximum} - a.minimum;
}

std::vector<AxisRole> axis_roles(const EvdevDevice& d) {
    std::vector<AxisRole> roles;
    auto add = [&](uint16_t code, AxisKind kind, uint8_t index) {
        if (auto range = d.axis(code)) roles.push_back({code, kind, index, *range});
    };
    add(ABS_X, AxisKind::Stick, 0);
    add(ABS_Y, AxisKind::InvertedStick, 1);  // the kernel's Y grows downwards
    if (d.axis(ABS_RX) || !d.axis(ABS_Z) || !d.axis(ABS_RZ)) {
        add(ABS_RX, AxisKind::Stick, 2);
        add(ABS_RY, AxisKind::InvertedStick, 3);
        add(ABS_Z, AxisKind::Trigger, static_cast<uint8_t>(GamepadButton::Lt));
        add(ABS_RZ, AxisKind::Trigger, static_cast<uint8_t>(GamepadButton::Rt));
    } else {
        // Pads without ABS_RX put their right stick on Z and RZ.
        add(ABS_Z, AxisKind::Stick, 2);
        add(ABS_RZ, AxisKind::InvertedStick, 3);
    }
    add(ABS_BRAKE, AxisKind::Trigger, static_cast<uint8_t>(GamepadButton::Lt));
    add(ABS_GAS, AxisKind::Trigger, static_cast<uint8_t>(GamepadButton::Rt));
    add(ABS_HAT0X, AxisKind::HatX, 0);
    add(ABS_HAT0Y, AxisKind::HatY, 0);
    return roles;
}

}  // namespace

struct EvdevGamepads::Slot {
    std::string devnode;
    std::unique_ptr<EvdevDevice> device;
    std::vector<AxisRole> axes;
    std::array<bool, KEY_CNT> keys{};
    std::array<int32_t, ABS_CNT> values{};
    std::vector<EvdevEvent> packet;  // events since the last SYN_REPORT

    void apply(const EvdevEvent& e) {
        if (e.type == EV_KEY && e.code < KEY_CNT) keys[e.code] = e.value != 0;  // 2, autorepeat, is still held
        if (e.type == EV_ABS && e.code < ABS_CNT) values[e.code] = e.value;
    }

    // Several sources may make one button (BTN_TL2 or the Z axis, BTN_DPAD_UP or the hat): held while any is.
    GamepadState state() const {
        GamepadState s;
        auto& b = s.buttons;
        for (const KeyRole& k : kKeys) b[index_of(k.button)] = b[index_of(k.button)] || keys[k.code];
        for (const AxisRole& a : axes) {
            const int32_t v = values[a.code];
            switch (a.kind) {
                case AxisKind::Stick: s.axes[a.index] = normalise(a.range, v); break;
                case AxisKind::InvertedStick: s.axes[a.index] = -normalise(a.range, v); break;
                case AxisKind::Trigger: b[a.index] = b[a.index] || trigger_pressed(a.range, v); break;
                case AxisKind::HatX:
                    b[index_of(GamepadButton::DpadLeft)] = b[index_of(GamepadButton::DpadLeft)] || v < 0;
                    b[index_of(GamepadButton::DpadRight)] = b[index_of(GamepadButton::DpadRight)] || v > 0;
                    break;
                case AxisKind::HatY:
                    b[index_of(GamepadButton::DpadUp)] = b[index_of(GamepadButton::DpadUp)] || v < 0;
                    b[index_of(GamepadButton::DpadDown)] = b[index_of(GamepadButton::DpadDown)] || v > 0;
                    break;
            }
        }
        return s;
    }
};

bool is_gamepad(const EvdevDevice& device) {
    return device.has_key(BTN_SOUTH) || (device.has_key(BTN_TRIGGER) && device.axis(ABS_X));
}

EvdevGamepads::EvdevGamepads(std::unique_ptr<DeviceWatch> watch, DeviceOpener open)
    : watch_(std::move(watch)), open_(std::move(open)) {
    for (const std::string& node : watch_->present()) connect(node, false);
    started_ = true;
}

EvdevGamepads::~EvdevGamepads() = default;

void EvdevGamepads::connect(const std::string& devnode, bool retry) {
    for (const auto& s : slots_)
        if (s->devnode == devnode) return;
    std::unique_ptr<EvdevDevice> device = open_(devnode);
    if (!device) {
        if (retry) retries_.emplace_back(devnode, kOpenRetries);
        return;
    }
    if (!is_gamepad(*device)) return;
    auto slot = std::make_unique<Slot>();
    slot->devnode = devnode;
    slot->axes = axis_roles(*device);
    for (const KeyRole& k : kKeys) slot->keys[k.code] = device->key_held(k.code);
    for (const AxisRole& a : slot->axes) slot->values[a.code] = a.range.value;
    Gamepad pad{device->name(), slot->state()};
    slot->device = std::move(device);
    if (started_) log().info("gamepad: connected '{}' ({})", pad.name, devnode);
    slots_.push_back(std::move(slot));
    pads_.push_back(std::move(pad));
}

void EvdevGamepads::disconnect(size_t index) {
    log().info("gamepad: disconnected '{}'", pads_[index].name);
    slots_.erase(slots_.begin() + static_cast<ptrdiff_t>(index));
    pads_.erase(pads_.begin() + static_cast<ptrdiff_t>(index));
}

void EvdevGamepads::poll() {
    for (const DeviceChange& c : watch_->changes()) {
        std::erase_if(retries_, [&](const auto& r) { return r.first == c.devnode; });
        if (c.added) {
            connect(c.devnode, true);
        } else {
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i]->devnode == c.devnode) disconnect(i--);
        }
    }
    if (!retries_.empty()) {
        auto waiting = std::move(retries_);
        retries_.clear();
        for (auto& [node, left] : waiting) {
            connect(node, left > 1);
            if (!retries_.empty() && retries_.back().first == node) retries_.back().second = left - 1;
        }
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        bool gone = false;
        bool changed = false;
        size_t reads = 0;
        for (EvdevEvent e; reads < kMaxReadsPerPoll; ++reads) {
            const EvdevRead r = s.device->next_event(e);
            if (r == EvdevRead::Empty) break;
            if (r == EvdevRead::Gone) {
                gone = true;
                break;
            }
            if (e.type != EV_SYN) {
                // A packet that never ends is dropped, as the kernel drops one it cannot buffer.
                if (s.packet.size() == kMaxPacket) s.packet.clear();
                s.packet.push_back(e);
            } else if (e.code == SYN_DROPPED) {
                s.packet.clear();  // the half-read packet is stale; the resync follows
            } else if (e.code == SYN_REPORT) {
                for (const EvdevEvent& p : s.packet) s.apply(p);
                s.packet.clear();
                changed = true;
            }
        }
        if (gone) {
            disconnect(i--);
        } else if (changed) {
            pads_[i].state = s.state();
        }
    }
}

namespace {

class LibevdevDevice final : public EvdevDevice {
public:
    LibevdevDevice(int fd, libevdev* dev) : fd_(fd), dev_(dev) {}
    ~LibevdevDevice() override {
        libevdev_free(dev_);
        ::close(fd_);
    }
    std::string name() const override {
        const char* n = libevdev_get_name(dev_);
        return n ? n : "";
    }
    bool has_key(uint16_t code) const override { return libevdev_has_event_code(dev_, EV_KEY, code) == 1; }
    bool key_held(uint16_t code) const override { return libevdev_get_event_value(dev_, EV_KEY, code) != 0; }
    std::optional<EvdevAxis> axis(uint16_t code) const override {
        if (libevdev_has_event_code(dev_, EV_ABS, code) != 1) return std::nullopt;
        const input_absinfo* a = libevdev_get_abs_info(dev_, code);
        if (!a) return std::nullopt;
        return EvdevAxis{a->minimum, a->maximum, a->flat, a->value};
    }
    EvdevRead next_event(EvdevEvent& e) override {
        for (;;) {
            input_event ev{};
            const int rc =
                libevdev_next_event(dev_, syncing_ ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &ev);
            if (rc == LIBEVDEV_READ_STATUS_SUCCESS || rc == LIBEVDEV_READ_STATUS_SYNC) {
                if (rc == LIBEVDEV_READ_STATUS_SYNC) syncing_ = true;
                e = EvdevEvent{ev.type, ev.code, ev.value};
                return EvdevRead::Event;
            }
            if (rc == -EAGAIN) {
                if (!syncing_) return EvdevRead::Empty;
                syncing_ = false;  // the resync is complete: it counts as one report
                e = EvdevEvent{EV_SYN, SYN_REPORT, 0};
                return EvdevRead::Event;
            }
            if (rc == -EINTR) continue;
            return EvdevRead::Gone;
        }
    }

private:
    int fd_;
    libevdev* dev_;
    bool syncing_ = false;
};

// Event nodes sort by their number, the order the kernel made them.
unsigned node_number(const std::string& node) {
    const size_t digits = node.find_last_not_of("0123456789");
    return static_cast<unsigned>(std::strtoul(node.c_str() + digits + 1, nullptr, 10));
}

bool is_event_node(const char* node) { return node && std::string_view(node).starts_with("/dev/input/event"); }

class UdevWatch final : public DeviceWatch {
public:
    UdevWatch(udev* u) : udev_(u) {
        // Without the udev daemon nothing comes from its socket; the kernel's own events still do.
        const char* source = std::filesystem::exists("/run/udev/control") ? "udev" : "kernel";
        monitor_ = udev_monitor_new_from_netlink(udev_, source);
        if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) < 0 ||
                         udev_monitor_enable_receiving(monitor_) < 0)) {
            udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
        if (monitor_) {
            const int fd = udev_monitor_get_fd(monitor_);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        } else {
            log().info("gamepad: hot-plug unavailable; only gamepads present at start are used");
        }
    }
    ~UdevWatch() override {
        if (monitor_) udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    std::vector<std::string> present() override {
        std::vector<std::string> nodes;
        udev_enumerate* e = udev_enumerate_new(udev_);
        if (!e) return nodes;
        udev_enumerate_add_match_subsystem(e, "input");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (!d) continue;
            if (const char* node = udev_device_get_devnode(d); is_event_node(node)) nodes.emplace_back(node);
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        std::ranges::sort(nodes, {}, node_number);
        return nodes;
    }
    std::vector<DeviceChange> changes() override {
        std::vector<DeviceChange> out;
        if (!monitor_) return out;
        while (udev_device* d = udev_monitor_receive_device(monitor_)) {
            const char* action = udev_device_get_action(d);
            const char* node = udev_device_get_devnode(d);
            if (action && is_event_node(node)) {
                const std::string_view a(action);
                if (a == "add") out.push_back({true, node});
                if (a == "remove") out.push_back({false, node});
            }
            udev_device_unref(d);
        }
        return out;
    }

private:
    udev* udev_;
    udev_monitor* monitor_ = nullptr;
};

}  // namespace

std::unique_ptr<EvdevDevice> open_evdev_device(const std::string& devnode) {
    const int fd = ::open(devnode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    libevdev* dev = nullptr;
    if (libevdev_new_from_fd(fd, &dev) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<LibevdevDevice>(fd, dev);
}

std::unique_ptr<DeviceWatch> open_udev_watch() {
    udev* u = udev_new();
    if (!u) return nullptr;
    return std::make_unique<UdevWatch>(u);
}

std::unique_ptr<GamepadBackend> open_system_gamepads() {
    auto watch = open_udev_watch();
    if (!watch) return nullptr;
    return std::make_unique<EvdevGamepads>(std::move(watch), open_evdev_device);
}
