/*
 * Checks what one joystick state turns into: the Kempston port byte, the keys a mode number
 * presses, and the fields a visitor sees. Key presses are compared over the whole eight-row
 * matrix, so a stray change fails as surely as a missing one. The mapping from setting text to
 * interface is checked on its own.
 */
#include "spectrum/joystick.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Rows = std::array<uint8_t, 8>;
// Rows are active low: a set bit is a released key, a cleared bit a pressed one.
constexpr Rows kNoKeys{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr KempstonState kEverything{true, true, true, true, true, true, true, true};

TEST(ClassicInterfaceSetting, NamesItsThreeModesAndNothingElse) {
    struct Case {
        std::string_view text;
        ClassicInterface mode;
    };
    // Matching is exact and case-sensitive, so "Cursor" gives None, like an unknown name or an
    // empty string.
    for (const Case& c :
         {Case{"sinclair1", ClassicInterface::Sinclair1}, Case{"sinclair2", ClassicInterface::Sinclair2},
          Case{"cursor", ClassicInterface::Cursor}, Case{"Cursor", ClassicInterface::None},
          Case{"kempston", ClassicInterface::None}, Case{"", ClassicInterface::None}}) {
        EXPECT_EQ(classic_interface_from_setting(c.text), c.mode) << '"' << c.text << '"';
    }
}

TEST(KempstonPort, DirectionsAndFireInBitsZeroToFour) {
    struct Case {
        KempstonState state;
        uint8_t value;
    };
    // With everything pressed the sum is 0x01 + 0x02 + 0x04 + 0x08 + 0x10 = 0x1F; fire2, a and
    // start add nothing.
    for (const Case& c : {Case{{}, 0x00}, Case{{.right = true}, 0x01}, Case{{.left = true}, 0x02},
                          Case{{.down = true}, 0x04}, Case{{.up = true}, 0x08}, Case{{.fire = true}, 0x10},
                          Case{{.fire2 = true, .a = true, .start = true}, 0x00}, Case{kEverything, 0x1F}}) {
        EXPECT_EQ(kempston_value(c.state), c.value);
    }
}

struct KeysCase {
    const char* what;
    uint8_t mode;
    KempstonState buttons;
    Rows start;
    uint8_t row3;
    uint8_t row4;
};

class JoystickKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(JoystickKeys, ClearOnlyTheModesKeys) {
    const KeysCase& c = GetParam();
    Rows m = c.start;
    apply_joystick_keys(m, c.mode, c.buttons);
    // Starting from the input rows means a change outside rows 3 and 4 breaks the comparison.
    Rows expected = c.start;
    expected[3] = c.row3;
    expected[4] = c.row4;
    EXPECT_EQ(m, expected) << c.what;
}

constexpr Rows kKeyQHeld{0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Rows kKey1Held{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};

// Row 3 holds keys 1 to 5 from bit 0 up; row 4 holds 0, 9, 8, 7, 6 from bit 0 up. Cursor right and
// down are keys 8 and 6, bits 2 and 4, so 0xFF becomes 0xEB. Held keys stay down: 0xFE with key 4
// (bit 3) added is 0xF6.
INSTANTIATE_TEST_SUITE_P(
    NextModes, JoystickKeys,
    testing::Values(
        KeysCase{"Sinclair 2, left is 6", 0, {.left = true}, kNoKeys, 0xFF, 0xEF},
        KeysCase{"Sinclair 2, up and fire are 9 and 0", 0, {.up = true, .fire = true}, kNoKeys, 0xFF, 0xFC},
        KeysCase{"Sinclair 2, everything", 0, kEverything, kNoKeys, 0xFF, 0xE0},
        KeysCase{"Cursor, left is 5", 2, {.left = true}, kNoKeys, 0xEF, 0xFF},
        KeysCase{"Cursor, right and down are 8 and 6", 2, {.right = true, .down = true}, kNoKeys, 0xFF, 0xEB},
        KeysCase{"Cursor, up and fire are 7 and 0", 2, {.up = true, .fire = true}, kNoKeys, 0xFF, 0xF6},
        KeysCase{"Sinclair 1, fire is 5", 3, {.fire = true}, kNoKeys, 0xEF, 0xFF},
        KeysCase{"Sinclair 1, right and down are 2 and 3", 3, {.right = true, .down = true}, kNoKeys, 0xF9, 0xFF},
        KeysCase{"Sinclair 1 keeps a held key 1", 3, {.up = true}, kKey1Held, 0xF6, 0xFF},
        KeysCase{"other rows stay", 3, kEverything, kKeyQHeld, 0xE0, 0xFF}));

// These modes press no keys, so the rows come back as given, held key 1 included.
INSTANTIATE_TEST_SUITE_P(OtherModes, JoystickKeys,
                         testing::Values(KeysCase{"mode 1, Kempston", 1, kEverything, kNoKeys, 0xFF, 0xFF},
                                         KeysCase{"mode 4", 4, kEverything, kNoKeys, 0xFF, 0xFF},
                                         KeysCase{"mode 5", 5, kEverything, kNoKeys, 0xFF, 0xFF},
                                         KeysCase{"mode 6", 6, kEverything, kNoKeys, 0xFF, 0xFF},
                                         KeysCase{"mode 7", 7, kEverything, kKey1Held, 0xFE, 0xFF}));

TEST(JoystickRecord, FieldsAreVisitedInSavedOrder) {
    struct Names {
        std::vector<std::string> list;
        void operator()(const char* name, bool&) { list.emplace_back(name); }
    } names;
    KempstonState s;
    visit_fields(names, s);
    // Vector equality covers order as well as names, so reordering the fields fails here.
    EXPECT_EQ(names.list, (std::vector<std::string>{"right", "left", "down", "up", "fire", "fire2", "a", "start"}));
}

}  // namespace
