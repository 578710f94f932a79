// The evdev backend against recorded devices standing in for libudev and libevdev, and, where the machine
// lets a test make one, a virtual gamepad through uinput.
#include "ui/evdev_gamepads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

// A device replaying what was recorded from it; the test feeds events between polls.
class RecordedDevice final : public EvdevDevice {
public:
    std::string label = "Recorded Pad";
    std::set<uint16_t> keys;
    std::set<uint16_t> held;
    std::map<uint16_t, EvdevAxis> axes;
    std::deque<std::pair<EvdevRead, EvdevEvent>> queue;

    std::string name() const override { return label; }
    bool has_key(uint16_t code) const override { return keys.contains(code); }
    bool key_held(uint16_t code) const override { return held.contains(code); }
    std::optional<EvdevAxis> axis(uint16_t code) const override {
        auto it = axes.find(code);
        return it == axes.end() ? std::nullopt : std::optional(it->second);
    }
    EvdevRead next_event(EvdevEvent& e) override {
        if (queue.empty()) return EvdevRead::Empty;
        auto [r, ev] = queue.front();
        if (r != EvdevRead::Gone) queue.pop_front();
        e = ev;
        return r;
    }
    void push(uint16_t type, uint16_t code, int32_t value) { queue.push_back({EvdevRead::Event, {type, code, value}}); }
    void report() { push(EV_SYN, SYN_REPORT, 0); }
};

// A pad of the common layout: sticks -32768..32767 with a flat band, triggers 0..255, the d-pad on the hat.
std::unique_ptr<RecordedDevice> make_pad(std::string name) {
    auto d = std::make_unique<RecordedDevice>();
    d->label = std::move(name);
    d->keys = {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_START, BTN_SELECT, BTN_MODE};
    for (uint16_t code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) d->axes[code] = EvdevAxis{-32768, 32767, 128, 0};
    for (uint16_t code : {ABS_Z, ABS_RZ}) d->axes[code] = EvdevAxis{0, 255, 0, 0};
    for (uint16_t code : {ABS_HAT0X, ABS_HAT0Y}) d->axes[code] = EvdevAxis{-1, 1, 0, 0};
    return d;
}

class ScriptedWatch final : public DeviceWatch {
public:
    std::vector<std::string> nodes;
    std::vector<DeviceChange> pending;
    std::vector<std::string> present() override { return nodes; }
    std::vector<DeviceChange> changes() override { return std::exchange(pending, {}); }
};

// The nodes of a fake /dev/input: each opens to the device put there, once; a missing one fails to open.
class Devices {
public:
    RecordedDevice* put(const std::string& node, std::unique_ptr<RecordedDevice> d) {
        RecordedDevice* raw = d.get();
        nodes_[node] = std::move(d);
        return raw;
    }
    DeviceOpener opener() {
        return [this](const std::string& node) -> std::unique_ptr<EvdevDevice> {
            ++opens;
            auto it = nodes_.find(node);
            if (it == nodes_.end()) return nullptr;
            auto d = std::move(it->second);
            nodes_.erase(it);
            return d;
        };
    }
    int opens = 0;

private:
    std::map<std::string, std::unique_ptr<RecordedDevice>> nodes_;
};

struct Backend {
    Devices devices;
    ScriptedWatch* watch = nullptr;
    std::unique_ptr<EvdevGamepads> pads;

    void start(std::vector<std::string> present) {
        auto w = std::make_unique<ScriptedWatch>();
        w->nodes = std::move(present);
        watch = w.get();
        pads = std::make_unique<EvdevGamepads>(std::move(w), devices.opener());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Gamepad& g : pads->gamepads()) out.push_back(g.name);
        return out;
    }
    const GamepadState& state(size_t i = 0) const { return pads->gamepads()[i].state; }
};

bool held(const GamepadState& s, GamepadButton b) { return s.held(b); }

TEST(EvdevGamepads, StartsWithThePadsPresentAndTheirHeldControls) {
    Backend b;
    auto pad = make_pad("Pad A");
    pad->held = {BTN_EAST};
    pad->axes[ABS_X].value = 32767;
    pad->axes[ABS_Y].value = -32768;  // pushed up
    b.devices.put("/dev/input/event3", std::move(pad));
    auto keyboard = std::make_unique<RecordedDevice>();
    keyboard->label = "Keyboard";
    keyboard->keys = {KEY_A, KEY_ENTER};
    b.devices.put("/dev/input/event4", std::move(keyboard));
    auto stick = std::make_unique<RecordedDevice>();
    stick->label = "Old Stick";
    stick->keys = {BTN_TRIGGER, BTN_THUMB};
    stick->axes[ABS_X] = EvdevAxis{0, 255, 0, 128};
    stick->axes[ABS_Y] = EvdevAxis{0, 255, 0, 128};
    stick->held = {BTN_TRIGGER};
    b.devices.put("/dev/input/event5", std::move(stick));
    b.start({"/dev/input/event3", "/dev/input/event4", "/dev/input/event5"});

    EXPECT_EQ(b.names(), (std::vector<std::string>{"Pad A", "Old Stick"}));  // the keyboard is no gamepad
    EXPECT_TRUE(held(b.state(0), GamepadButton::East));
    EXPECT_FALSE(held(b.state(0), GamepadButton::South));
    EXPECT_FLOAT_EQ(b.state(0).axis(GamepadAxis::LeftX), 1.0f);
    EXPECT_FLOAT_EQ(b.state(0).axis(GamepadAxis::LeftY), 1.0f);
    EXPECT_TRUE(held(b.state(1), GamepadButton::South));  // a joystick's trigger is its fire button
    EXPECT_NEAR(b.state(1).axis(GamepadAxis::LeftX), 0.0f, 0.01f);
}

TEST(EvdevGamepads, ARecordedSequenceMovesTheStateOneReportAtATime) {
    Backend b;
    RecordedDevice* pad = b.devices.put("/dev/input/event7", make_pad("Pad"));
    b.start({"/dev/input/event7"});
    ASSERT_EQ(b.names().size(), 1u);

    struct Report {
        std::vector<EvdevEvent> events;
        bool reported;
        std::function<bool(const GamepadState&)> check;
        const char* what;
    };
    const auto btn = [](GamepadButton x) { return [x](const GamepadState& s) { return s.held(x); }; };
    const auto axis = [](GamepadAxis a, float lo, float hi) {
        return [=](const GamepadState& s) { return s.axis(a) >= lo && s.axis(a) <= hi; };
    };
    const std::vector<Report> sequence = {
        {{{EV_KEY, BTN_SOUTH, 1}}, true, btn(GamepadButton::South), "south pressed"},
        {{{EV_KEY, BTN_SOUTH, 0}},
         true,
         [](const GamepadState& s) { return !s.held(GamepadButton::South); },
         "south released"},
        {{{EV_ABS, ABS_X, -32768}}, true, axis(GamepadAxis::LeftX, -1.0f, -1.0f), "stick fully left"},
        {{{EV_ABS, ABS_Y, 32767}}, true, axis(GamepadAxis::LeftY, -1.0f, -1.0f), "stick down reads negative"},
        {{{EV_ABS, ABS_RY, -16384}}, true, axis(GamepadAxis::RightY, 0.49f, 0.51f), "right stick half up"},
        {{{EV_ABS, ABS_X, 100}}, true, axis(GamepadAxis::LeftX, 0.0f, 0.0f), "inside the flat band is rest"},
        {{{EV_ABS, ABS_HAT0X, -1}, {EV_ABS, ABS_HAT0Y, -1}},
         true,
         [](const GamepadState& s) { return s.held(GamepadButton::DpadLeft) && s.held(GamepadButton::DpadUp); },
         "hat up-left is the d-pad"},
        {{{EV_ABS, ABS_HAT0X, 1}, {EV_ABS, ABS_HAT0Y, 0}},
         true,
         [](const GamepadState& s) {
             return s.held(GamepadButton::DpadRight) && !s.held(GamepadButton::DpadLeft) &&
                    !s.held(GamepadButton::DpadUp);
         },
         "hat right"},
        {{{EV_ABS, ABS_Z, 127}},
         true,
         [](const GamepadState& s) { return !s.held(GamepadButton::Lt); },
         "trigger just short of half travel"},
        {{{EV_ABS, ABS_Z, 128}}, true, btn(GamepadButton::Lt), "trigger past half travel"},
        {{{EV_ABS, ABS_RZ, 255}}, true, btn(GamepadButton::Rt), "right trigger fully in"},
        {{{EV_KEY, BTN_WEST, 1}},
         false,
         [](const GamepadState& s) { return !s.held(GamepadButton::West); },
         "a packet without its report does not show yet"},
        {{}, true, btn(GamepadButton::West), "its report shows it"},
        {{{EV_KEY, BTN_NORTH, 1}, {EV_SYN, SYN_DROPPED, 0}, {EV_KEY, BTN_START, 1}},
         true,
         [](const GamepadState& s) { return !s.held(GamepadButton::North) && s.held(GamepadButton::Start); },
         "a dropped packet is discarded, the resync applies"},
    };
    for (const Report& r : sequence) {
        for (const EvdevEvent& e : r.events) pad->push(e.type, e.code, e.value);
        if (r.reported) pad->report();
        b.pads->poll();
        ASSERT_EQ(b.names().size(), 1u) << r.what;
        EXPECT_TRUE(r.check(b.state())) << r.what;
    }
}

TEST(EvdevGamepads, HotPlugAddsAtTheEndAndRemovesByNodeOrWhenReadsFail) {
    Backend b;
    b.devices.put("/dev/input/event2", make_pad("First"));
    b.start({"/dev/input/event2"});
    b.devices.put("/dev/input/event9", make_pad("Second"));
    b.watch->pending = {{true, "/dev/input/event9"}};
    b.pads->poll();
    EXPECT_EQ(b.names(), (std::vector<std::string>{"First", "Second"}));

    b.watch->pending = {{false, "/dev/input/event2"}};
    b.pads->poll();
    EXPECT_EQ(b.names(), (std::vector<std::string>{"Second"}));

    RecordedDevice* third = b.devices.put("/dev/input/event11", make_pad("Third"));
    b.watch->pending = {{true, "/dev/input/event11"}};
    b.pads->poll();
    third->queue.push_back({EvdevRead::Gone, {}});  // pulled out before udev said so
    b.pads->poll();
    EXPECT_EQ(b.names(), (std::vector<std::string>{"Second"}));
}

TEST(EvdevGamepads, ANodeThatCannotBeOpenedYetIsTriedAgainForAWhile) {
    Backend b;
    b.start({});
    b.watch->pending = {{true, "/dev/input/event5"}};
    b.pads->poll();
    EXPECT_TRUE(b.names().empty());
    b.pads->poll();
    b.devices.put("/dev/input/event5", make_pad("Late"));  // its permissions are set now
    b.pads->poll();
    EXPECT_EQ(b.names(), std::vector<std::string>{"Late"});

    b.watch->pending = {{true, "/dev/input/event6"}};
    for (int i = 0; i < EvdevGamepads::kOpenRetries + 5; ++i) b.pads->poll();
    const int opens = b.devices.opens;
    for (int i = 0; i < 5; ++i) b.pads->poll();
    EXPECT_EQ(b.devices.opens, opens);  // given up on
}

// A broken device: every read gives another button event, and no report ever comes.
class EndlessDevice final : public EvdevDevice {
public:
    std::string name() const override { return "Chatty"; }
    bool has_key(uint16_t code) const override { return code == BTN_SOUTH; }
    bool key_held(uint16_t) const override { return false; }
    std::optional<EvdevAxis> axis(uint16_t) const override { return std::nullopt; }
    EvdevRead next_event(EvdevEvent& e) override {
        ++reads;
        e = EvdevEvent{EV_KEY, BTN_SOUTH, static_cast<int32_t>(reads & 1)};
        return EvdevRead::Event;
    }
    size_t reads = 0;
};

TEST(EvdevGamepads, ADeviceThatNeverStopsCannotHoldUpAPoll) {
    auto watch = std::make_unique<ScriptedWatch>();
    watch->nodes = {"/dev/input/event0"};
    EndlessDevice* device = nullptr;
    EvdevGamepads pads(std::move(watch), [&](const std::string&) {
        auto d = std::make_unique<EndlessDevice>();
        device = d.get();
        return d;
    });
    ASSERT_NE(device, nullptr);
    pads.poll();
    pads.poll();
    EXPECT_EQ(device->reads, 2 * EvdevGamepads::kMaxReadsPerPoll);
    EXPECT_FALSE(pads.gamepads()[0].state.held(GamepadButton::South));  // no report, no change
}

TEST(EvdevGamepads, PadsWithoutRxCarryTheRightStickOnZ) {
    Backend b;
    auto pad = std::make_unique<RecordedDevice>();
    pad->keys = {BTN_SOUTH};
    for (uint16_t code : {ABS_X, ABS_Y, ABS_Z, ABS_RZ}) pad->axes[code] = EvdevAxis{0, 255, 0, 128};
    RecordedDevice* raw = b.devices.put("/dev/input/event1", std::move(pad));
    b.start({"/dev/input/event1"});
    raw->push(EV_ABS, ABS_Z, 255);
    raw->push(EV_ABS, ABS_RZ, 0);
    raw->report();
    b.pads->poll();
    EXPECT_FLOAT_EQ(b.state().axis(GamepadAxis::RightX), 1.0f);
    EXPECT_FLOAT_EQ(b.state().axis(GamepadAxis::RightY), 1.0f);
    EXPECT_FALSE(b.state().held(GamepadButton::Lt));
}

TEST(EvdevDevice, AFileThatIsNoInputDeviceDoesNotOpen) {
    char path[] = "/tmp/korvale_evdev_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a device", 12), 12);
    close(fd);
    EXPECT_EQ(open_evdev_device(path), nullptr);
    unlink(path);
    EXPECT_EQ(open_evdev_device("/dev/input/event-none"), nullptr);
}

// A virtual pad made through uinput must be found by the system backend, read, and dropped when it goes.
TEST(EvdevGamepads, AVirtualPadThroughUinput) {
    if (access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here; no virtual gamepad";
    libevdev* proto = libevdev_new();
    libevdev_set_name(proto, "Korvale Test Pad");
    libevdev_enable_event_type(proto, EV_KEY);
    for (unsigned code : {BTN_SOUTH, BTN_EAST, BTN_START}) libevdev_enable_event_code(proto, EV_KEY, code, nullptr);
    input_absinfo stick{0, -32768, 32767, 0, 0, 0};
    libevdev_enable_event_type(proto, EV_ABS);
    libevdev_enable_event_code(proto, EV_ABS, ABS_X, &stick);
    libevdev_enable_event_code(proto, EV_ABS, ABS_Y, &stick);
    libevdev_uinput* uinput = nullptr;
    const int rc = libevdev_uinput_create_from_device(proto, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
    libevdev_free(proto);
    if (rc < 0) GTEST_SKIP() << "uinput refused a virtual device: " << strerror(-rc);

    auto backend = open_system_gamepads();
    ASSERT_NE(backend, nullptr);
    auto find = [&]() -> const Gamepad* {
        for (const Gamepad& g : backend->gamepads())
            if (g.name == "Korvale Test Pad") return &g;
        return nullptr;
    };
    const std::string node = libevdev_uinput_get_devnode(uinput) ? libevdev_uinput_get_devnode(uinput) : "";
    // The node may need a moment before it can be opened; waiting is bounded.
    for (int i = 0; i < 200 && !find(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        backend->poll();
    }
    if (!find() && (node.empty() || access(node.c_str(), R_OK) != 0)) {
        libevdev_uinput_destroy(uinput);
        GTEST_SKIP() << "the virtual pad's node '" << node << "' never became readable here";
    }
    ASSERT_NE(find(), nullptr) << node << " is readable but was not found";
    libevdev_uinput_write_event(uinput, EV_KEY, BTN_SOUTH, 1);
    libevdev_uinput_write_event(uinput, EV_ABS, ABS_Y, -32768);
    libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0);
    for (int i = 0; i < 200 && find() && !find()->state.held(GamepadButton::South); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        backend->poll();
    }
    ASSERT_NE(find(), nullptr);
    EXPECT_TRUE(find()->state.held(GamepadButton::South));
    EXPECT_FLOAT_EQ(find()->state.axis(GamepadAxis::LeftY), 1.0f);

    libevdev_uinput_destroy(uinput);
    for (int i = 0; i < 200 && find(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        backend->poll();
    }
    EXPECT_EQ(find(), nullptr);
}

}  // namespace
