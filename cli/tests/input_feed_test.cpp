// The input feed against gamepads a test plugs in by hand: which pad feeds which port, the dead zone, the
// Preferences capture, the mouse's limits and injected keys; and the frame loop handing it all to a real 48K.
#include "cli/input_feed.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "cli/frame_loop.h"
#include "cli/machine_construction.h"
#include "common/log.h"
#include "common/test_material.h"
#include "ui/tests/fake_gamepads.h"

namespace {

Gamepad pad(std::string name, std::initializer_list<GamepadButton> held = {}) {
    Gamepad g{std::move(name), {}};
    for (GamepadButton b : held) g.state.buttons[static_cast<size_t>(b)] = true;
    return g;
}

Gamepad stick_pad(std::string name, GamepadAxis axis, float value) {
    Gamepad g{std::move(name), {}};
    g.state.axes[static_cast<size_t>(axis)] = value;
    return g;
}

// Bits 0-4 right, left, down, up, fire; 5-7 fire2, a, start.
uint8_t bits(const KempstonState& s) {
    return static_cast<uint8_t>(kempston_value(s) | s.fire2 << 5 | s.a << 6 | s.start << 7);
}
constexpr uint8_t kRight = 0x01, kLeft = 0x02, kUp = 0x08, kFire = 0x10, kFire2 = 0x20;

class InputFeedTest : public testing::Test {
protected:
    InputFeedTest() {
        auto owned = std::make_unique<FakeGamepads>();
        pads = owned.get();
        feed.start_gamepads(std::move(owned));
    }
    InputFrame frame() { return feed.take(injected, kNoKeyRows); }
    template <class F>
    decltype(auto) state(F&& f) {
        return shared.with(std::forward<F>(f));
    }

    SharedStateHandle shared;
    InputFeed feed{shared};
    FakeGamepads* pads = nullptr;
    KeyInjection injected;
};

struct PortCase {
    std::vector<Gamepad> pads;
    std::map<std::string, DeviceMapping> devices;
    uint8_t left;
    uint8_t right;
    const char* what;
};

class PortMapping : public InputFeedTest, public testing::WithParamInterface<PortCase> {};

TEST_P(PortMapping, TheFirstPadOnAPortWinsIt) {
    const PortCase& c = GetParam();
    pads->pads = c.pads;
    feed.set_controller(Controller{0.5f, c.devices});
    state([](SharedState& s) { s.kempston_keys.right = true; });  // the window's cursor keys in Kempston mode
    const InputFrame f = frame();
    EXPECT_EQ(bits(f.joystick1), c.left | kRight) << c.what;
    EXPECT_EQ(bits(f.joystick2), c.right) << c.what;
    EXPECT_EQ(pads->polls, 1) << c.what;
}

using enum GamepadButton;

INSTANTIATE_TEST_SUITE_P(
    Cases, PortMapping,
    testing::Values(PortCase{{pad("A", {South}), pad("B", {DpadUp}), pad("C", {DpadLeft})},
                             {},
                             kFire,
                             kUp,
                             "unmapped: left, right, then nothing"},
                    PortCase{{pad("A", {South}), pad("B", {DpadUp})},
                             {{"A", {"left", {}}}, {"B", {"left", {}}}},
                             kFire,
                             0,
                             "both mapped left: the first wins, the right stays idle"},
                    PortCase{{pad("A", {South}), pad("B", {DpadUp})},
                             {{"A", {"none", {}}}},
                             0,
                             kUp,
                             "a pad mapped to no port still counts in the order"},
                    PortCase{{pad("A", {South}), pad("B", {DpadUp})},
                             {{"A", {"right", {}}}},
                             0,
                             kFire,
                             "a pad mapped right takes it before the second unmapped one"},
                    PortCase{{pad("A", {South})}, {{"A", {"Left", {}}}}, 0, 0, "port names are exact"},
                    PortCase{{pad("A", {South}), pad("B", {DpadUp}), pad("C", {DpadLeft})},
                             {{"B", {"none", {}}}},
                             kFire,
                             0,
                             "a third pad takes no port, even one the second left free"},
                    PortCase{{pad("A", {South, East})},
                             {{"A", {"left", {{"fire", {"east"}}, {"fire2", {}}}}}},
                             kFire,
                             0,
                             "a mapped pad uses its own bindings"},
                    PortCase{{pad("A"), pad("B", {East})},
                             {{"B", {"left", {}}}, {"A", {"left", {}}}},
                             0,
                             0,
                             "mapped order is the pads' order, not the settings'"},
                    PortCase{{pad("Twin", {South}), pad("Twin", {East})}, {}, kFire, kFire2, "two pads of one name"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(InputFeedTest, TheDeadZoneEdgesAndANewSettingFromPreferences) {
    struct Case {
        float x;
        float deadzone;
        bool right;
    };
    for (const Case c : {Case{0.5f, 0.5f, false}, Case{0.5001f, 0.5f, true}, Case{0.25f, 0.25f, false},
                         Case{0.3f, 0.25f, true}, Case{-0.3f, 0.25f, false}}) {
        Controller next;
        next.deadzone = c.deadzone;
        state([&](SharedState& s) { s.pending_controller = next; });
        pads->pads = {stick_pad("A", GamepadAxis::LeftX, c.x)};
        const InputFrame f = frame();
        EXPECT_EQ(f.joystick1.right, c.right) << c.x << " against " << c.deadzone;
        EXPECT_FALSE(state([](SharedState& s) { return s.pending_controller.has_value(); }));
        EXPECT_EQ(feed.controller().deadzone, c.deadzone);
    }
}

TEST_F(InputFeedTest, PreferencesOpenFollowsNamesAndCapturesButFeedsNoPort) {
    pads->pads = {stick_pad("A", GamepadAxis::RightY, -0.9f), pad("B", {East})};
    state([](SharedState& s) {
        s.preferences_open = true;
        s.binding_capture = true;
        s.kempston_keys.fire = true;
    });
    InputFrame f = frame();
    EXPECT_EQ(bits(f.joystick1), kFire);  // the window's keys only
    EXPECT_EQ(bits(f.joystick2), 0);
    EXPECT_EQ(state([](SharedState& s) { return s.gamepad_names; }), (std::vector<std::string>{"A", "B"}));
    using Capture = std::optional<std::pair<std::string, std::string>>;
    // The first pad with anything active gives the capture, even a half-axis against a later pad's button.
    EXPECT_EQ(state([](SharedState& s) { return s.captured_button; }), Capture({"A", "rightsticky-"}));

    pads->pads = {pad("B", {East})};  // A pulled out
    frame();
    EXPECT_EQ(state([](SharedState& s) { return s.gamepad_names; }), std::vector<std::string>{"B"});
    EXPECT_EQ(state([](SharedState& s) { return s.captured_button; }), Capture({"B", "east"}));

    pads->pads = {pad("B")};  // nothing held: the last capture stays
    frame();
    EXPECT_EQ(state([](SharedState& s) { return s.captured_button; }), Capture({"B", "east"}));

    state([](SharedState& s) {
        s.binding_capture = false;
        s.captured_button.reset();
        s.preferences_open = false;
    });
    pads->pads = {pad("B", {South})};
    f = frame();
    EXPECT_EQ(state([](SharedState& s) { return s.captured_button; }), std::nullopt);  // no request, no capture
    EXPECT_EQ(bits(f.joystick1), kFire);
}

TEST_F(InputFeedTest, TheMouseIsDoubledYFlippedAndClamped) {
    struct Case {
        int32_t dx, dy, wheel;
        int16_t x, y;
        int8_t w;
    };
    for (const Case c : {Case{20000, 0, 300, 32767, 0, 127}, Case{-20000, 20000, -300, -32768, -32768, -127},
                         Case{3, -4, 5, 6, 8, 5}, Case{16383, -16384, 127, 32766, 32767, 127}}) {
        state([&](SharedState& s) {
            s.mouse_dx = c.dx;
            s.mouse_dy = c.dy;
            s.mouse_wheel = c.wheel;
            s.mouse_buttons = 5;
        });
        const InputFrame f = frame();
        EXPECT_EQ(std::tie(f.mouse_x, f.mouse_y, f.mouse_wheel), std::tie(c.x, c.y, c.w)) << c.dx << "," << c.dy;
        EXPECT_EQ(f.mouse_buttons, 5);
        const InputFrame next = frame();  // the movement was taken; the buttons stay held
        EXPECT_EQ(std::tie(next.mouse_x, next.mouse_y, next.mouse_wheel, next.mouse_buttons),
                  std::make_tuple(int16_t{0}, int16_t{0}, int8_t{0}, uint8_t{5}));
    }
}

TEST_F(InputFeedTest, InjectedKeysAreHeldExactlyTheirFrames) {
    for (const uint32_t n : {1u, 2u, 7u}) {
        injected = KeyInjection{true, kNoKeyRows, n};
        injected.matrix[6] = 0xFE;  // ENTER
        state([](SharedState& s) { s.key_matrix[1] = 0xFD; });
        std::vector<bool> held;
        for (uint32_t i = 0; i < n + 3; ++i) {
            const InputFrame f = frame();
            held.push_back((f.rows[6] & 1) == 0);
            EXPECT_EQ(f.rows[1], 0xFD) << "the window's keys go on";
        }
        std::vector<bool> expected(n + 3, false);
        std::fill_n(expected.begin(), n, true);
        EXPECT_EQ(held, expected) << n << " frames";
        EXPECT_FALSE(injected.active);
    }
}

TEST_F(InputFeedTest, BootEnterAndExtraKeysPassThrough) {
    KeyMatrix boot = kNoKeyRows;
    boot[6] = 0xFE;
    state([](SharedState& s) {
        s.key_matrix[6] = 0xEF;
        s.extended_keys = 0x8001;
    });
    const InputFrame f = feed.take(injected, boot);
    EXPECT_EQ(f.rows[6], 0xEE);
    EXPECT_EQ(f.extended_keys, 0x8001);
}

class CapturedLog : public testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        sink_->set_pattern("%v");
        logger("korvale::frame_loop")->sinks().push_back(sink_);
    }
    void TearDown() override { std::erase(logger("korvale::frame_loop")->sinks(), sink_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(CapturedLog, TheStartTellsTheDefaultPortsOrWhyThereAreNone) {
    SharedStateHandle shared;
    InputFeed without{shared};
    without.start_gamepads(nullptr);
    EXPECT_NE(text().find("gamepad: controller subsystem unavailable (none mapped)\n"), std::string::npos);
    shared.with([](SharedState& s) { s.kempston_keys.up = true; });
    KeyInjection none;
    const InputFrame f = without.take(none, kNoKeyRows);
    EXPECT_EQ(bits(f.joystick1), kUp);
    EXPECT_TRUE(shared.with([](SharedState& s) { return s.gamepad_names.empty(); }));

    InputFeed empty{shared};
    empty.start_gamepads(std::make_unique<FakeGamepads>());
    EXPECT_NE(text().find("gamepad: no controllers detected\n"), std::string::npos);

    auto three = std::make_unique<FakeGamepads>();
    three->pads = {pad("A"), pad("B"), pad("C")};
    InputFeed with{shared};
    with.start_gamepads(std::move(three));
    EXPECT_NE(text().find("gamepad: detected 'A' → Kempston 1 ($1F)\n"
                          "gamepad: detected 'B' → Kempston 2 ($37)\n"
                          "gamepad: detected 'C' → unmapped\n"),
              std::string::npos)
        << text();
}

class SilentScript final : public ScriptHooks {};

class ManualClock final : public LoopClock {
public:
    TimePoint now() override { return now_; }
    void sleep_until(TimePoint when) override { now_ = std::max(now_, when); }

private:
    TimePoint now_{std::chrono::seconds(1)};
};

// What the program sees: XOR A; IN A,(0x1F) run from RAM.
uint8_t read_kempston(Machine& m) {
    m.write_memory(0x8000, std::vector<uint8_t>{0xAF, 0xDB, 0x1F, 0x18, 0xFE});
    m.set_register(0, 0x8000);
    m.step_instruction();
    m.step_instruction();
    return static_cast<uint8_t>(m.registers().af >> 8);
}

// End to end: the loop feeds a gamepad's fire button to the 48K's Kempston port, and lets go of it.
TEST(InputFeedOnAMachine, AGamepadReachesTheKempstonPort) {
    const std::filesystem::path roms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";
    auto built = build_machine(MachineKind::Spectrum48K, std::nullopt, false, std::nullopt, roms, std::nullopt,
                               std::nullopt, false, false);
    if (!built) GTEST_SKIP() << korvale_test::missing_material("ROMs in " + roms.string());
    SharedStateHandle shared;
    ManualClock clock;
    SilentScript script;
    auto [kdp_tx, kdp_rx] = make_channel<KdpRequest>();
    FrameLoop loop(shared, std::move(built->machine), LoopChannels{std::move(kdp_rx), make_broadcast<StopEvent>(4)},
                   clock, script);
    auto owned = std::make_unique<FakeGamepads>();
    FakeGamepads* pads = owned.get();
    pads->pads = {pad("A", {South, DpadUp})};
    loop.input().start_gamepads(std::move(owned));
    loop.iterate();
    EXPECT_EQ(read_kempston(loop.machine()), kFire | kUp);
    pads->pads[0].state = {};
    loop.iterate();
    EXPECT_EQ(read_kempston(loop.machine()), 0);
}

}  // namespace
