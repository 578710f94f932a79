// The binding rule: which list an action uses, when a button or half-axis counts, and what a capture takes.
#include "ui/controller_bindings.h"

#include <gtest/gtest.h>

namespace {

GamepadState with_button(GamepadButton b) {
    GamepadState s;
    s.buttons[static_cast<size_t>(b)] = true;
    return s;
}

GamepadState with_axis(GamepadAxis a, float v) {
    GamepadState s;
    s.axes[static_cast<size_t>(a)] = v;
    return s;
}

struct BindingCase {
    std::optional<Bindings> device;
    GamepadState pad;
    float deadzone;
    const char* action;
    bool active;
    const char* what;
};

class BindingActive : public testing::TestWithParam<BindingCase> {};

TEST_P(BindingActive, FollowsTheDeviceListThenTheDefaults) {
    const BindingCase& c = GetParam();
    const Bindings defaults = default_bindings();
    EXPECT_EQ(binding_active(c.device ? &*c.device : nullptr, defaults, c.deadzone, c.pad, c.action), c.active)
        << c.what;
}

using enum GamepadAxis;
using enum GamepadButton;

INSTANTIATE_TEST_SUITE_P(
    Cases, BindingActive,
    testing::Values(
        BindingCase{{}, with_axis(LeftY, 1.0f), 0.5f, "up", true, "stick fully up"},
        BindingCase{{}, with_axis(LeftY, 0.5f), 0.5f, "up", false, "exactly at the dead zone"},
        BindingCase{{}, with_axis(LeftY, 0.5001f), 0.5f, "up", true, "just past the dead zone"},
        BindingCase{{}, with_axis(LeftY, -0.5f), 0.5f, "down", false, "exactly at minus the dead zone"},
        BindingCase{{}, with_axis(LeftY, -0.5001f), 0.5f, "down", true, "just past minus the dead zone"},
        BindingCase{{}, with_axis(LeftY, 1.0f), 0.5f, "down", false, "up is not down"},
        BindingCase{{}, with_axis(LeftX, 0.0f), 0.0f, "right", false, "zero with no dead zone"},
        BindingCase{{}, with_axis(LeftX, 0.001f), 0.0f, "right", true, "any push with no dead zone"},
        BindingCase{{}, with_axis(RightX, 1.0f), 0.5f, "right", false, "the right stick is not bound by default"},
        BindingCase{{}, with_button(North), 0.5f, "fire", true, "second default fire button"},
        BindingCase{Bindings{{"fire", {}}}, with_button(South), 0.5f, "fire", false, "an empty list is final"},
        BindingCase{Bindings{{"fire", {"east"}}}, with_button(DpadLeft), 0.5f, "left", true,
                    "an unlisted action falls back"},
        BindingCase{Bindings{{"fire", {"east"}}}, with_button(South), 0.5f, "fire", false,
                    "the device list replaces the default"},
        BindingCase{Bindings{{"fire", {"South"}}}, with_button(South), 0.5f, "fire", false, "names are exact"},
        BindingCase{Bindings{{"up", {"dpad_up"}}}, with_button(DpadUp), 0.5f, "up", false, "underscore is no hyphen"},
        BindingCase{Bindings{{"up", {"bogus", "rightsticky+"}}}, with_axis(RightY, 0.9f), 0.5f, "up", true,
                    "an unknown name is passed over"},
        BindingCase{Bindings{{"up", {"leftsticky"}}}, with_axis(LeftY, 0.9f), 0.5f, "up", false,
                    "an axis without its sign is no name"},
        BindingCase{{}, with_button(South), 0.5f, "jump", false, "an action in neither map"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(GamepadActions, EachActionSetsItsOwnField) {
    struct Row {
        GamepadButton button;
        bool KempstonState::*field;
    };
    const Row rows[] = {{DpadUp, &KempstonState::up},     {DpadDown, &KempstonState::down},
                        {DpadLeft, &KempstonState::left}, {DpadRight, &KempstonState::right},
                        {South, &KempstonState::fire},    {East, &KempstonState::fire2},
                        {West, &KempstonState::a},        {Start, &KempstonState::start}};
    const Bindings defaults = default_bindings();
    for (const Row& r : rows) {
        KempstonState expected;
        expected.*r.field = true;
        const KempstonState got = gamepad_actions(nullptr, with_button(r.button), 0.5f, defaults);
        EXPECT_EQ(kempston_value(got), kempston_value(expected)) << kButtonNames[static_cast<size_t>(r.button)];
        EXPECT_EQ(std::tie(got.fire2, got.a, got.start), std::tie(expected.fire2, expected.a, expected.start))
            << kButtonNames[static_cast<size_t>(r.button)];
    }
}

TEST(GamepadActions, OppositeDirectionsAreBothKept) {
    GamepadState pad = with_button(DpadLeft);
    pad.buttons[static_cast<size_t>(DpadRight)] = true;
    const KempstonState s = gamepad_actions(nullptr, pad, 0.5f, default_bindings());
    EXPECT_TRUE(s.left);
    EXPECT_TRUE(s.right);
}

TEST(DefaultBindings, BindTheDpadTheLeftStickAndTheFaceButtons) {
    const Bindings expected = {
        {"a", {"west"}},      {"down", {"dpad-down", "leftsticky-"}}, {"fire", {"south", "north"}},
        {"fire2", {"east"}},  {"left", {"dpad-left", "leftstickx-"}}, {"right", {"dpad-right", "leftstickx+"}},
        {"start", {"start"}}, {"up", {"dpad-up", "leftsticky+"}}};
    EXPECT_EQ(default_bindings(), expected);
}

TEST(FirstActiveInput, ButtonsInTheirOrderThenHalfAxes) {
    GamepadState pad;
    EXPECT_EQ(first_active_input(pad, 0.5f), std::nullopt);
    pad.axes[static_cast<size_t>(RightY)] = -0.9f;
    EXPECT_EQ(first_active_input(pad, 0.5f), "rightsticky-");
    pad.axes[static_cast<size_t>(LeftY)] = 0.5f;  // at the dead zone: not yet
    EXPECT_EQ(first_active_input(pad, 0.5f), "rightsticky-");
    pad.axes[static_cast<size_t>(LeftY)] = 0.6f;
    EXPECT_EQ(first_active_input(pad, 0.5f), "leftsticky+");
    pad.axes[static_cast<size_t>(LeftX)] = -0.6f;
    EXPECT_EQ(first_active_input(pad, 0.5f), "leftstickx-");
    pad.buttons[static_cast<size_t>(DpadRight)] = true;
    EXPECT_EQ(first_active_input(pad, 0.5f), "dpad-right");
    pad.buttons[static_cast<size_t>(Mode)] = true;
    EXPECT_EQ(first_active_input(pad, 0.5f), "mode");
    pad.buttons[static_cast<size_t>(East)] = true;
    EXPECT_EQ(first_active_input(pad, 0.5f), "east");
    pad.buttons[static_cast<size_t>(South)] = true;
    EXPECT_EQ(first_active_input(pad, 0.5f), "south");
}

TEST(InputActive, EveryNameOfTheVocabularyReadsItsOwnControl) {
    for (size_t i = 0; i < kGamepadButtons; ++i) {
        const GamepadState pad = with_button(static_cast<GamepadButton>(i));
        for (size_t j = 0; j < kGamepadButtons; ++j)
            EXPECT_EQ(input_active(pad, kButtonNames[j], 0.5f), i == j) << kButtonNames[i] << " / " << kButtonNames[j];
    }
    for (size_t i = 0; i < kGamepadAxes; ++i) {
        const GamepadState pad = with_axis(static_cast<GamepadAxis>(i), 1.0f);
        for (size_t j = 0; j < kGamepadAxes; ++j) {
            const std::string name(kAxisNames[j]);
            EXPECT_EQ(input_active(pad, name + "+", 0.5f), i == j) << name;
            EXPECT_FALSE(input_active(pad, name + "-", 0.5f)) << name;
        }
    }
}

}  // namespace
