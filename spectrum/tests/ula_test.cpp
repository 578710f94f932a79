/*
 * Checks the ULA's beam counters and interrupt line, its keyboard and border port, the ULAplus
 * registers and the byte seen on the floating bus. The beam moves in pixel clocks, two for each
 * T-state, and the interrupt line and floating bus follow from where it stands. The port logs
 * border changes and attribute writes with their times, and start_frame opens those logs anew for
 * each frame. Most tests set up a small object, make one or two calls and compare its public
 * state; the last fixes the order in which fields are visited.
 */
#include "spectrum/ula.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Frame T-state of pixel clock hc in line vc on the 16K and 48K.
constexpr uint32_t frame_ts_of(uint32_t vc, uint32_t hc) { return vc * 224 + hc / 2; }

// Puts the beam in place directly, without advance(), so frame and last_advance_from keep their
// initial values.
Ula ula_at(uint16_t vc, uint16_t hc) {
    Ula u;
    u.vc = vc;
    u.hc = hc;
    return u;
}

TEST(UlaBeam, FortyEightKTimingGivesItsLineAndFrameLengths) {
    const Ula u;
    EXPECT_EQ(u.tstates_per_line(), 224u);
    EXPECT_EQ(u.tstates_per_frame(), 69'888u);
}

TEST(UlaBeam, OneFrameOfFourTStateStepsWrapsToTheStartOnTheLastStep) {
    Ula u;
    int completions = 0;
    // 69888 / 4 is 17472 steps, and the loop stops one short. The 69884 T-states so far are 139768
    // pixel clocks, or 311 * 448 + 440, which is the position checked below.
    for (int i = 0; i < 69'888 / 4 - 1; ++i) {
        u.advance(4);
        // The flag describes only the latest advance, so it has to be read after each step; adding
        // the bool counts the completed frames.
        completions += u.frame_complete;
    }
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(u.frame, 0u);
    EXPECT_EQ(u.vc, 311);
    EXPECT_EQ(u.hc, 440);

    u.advance(4);
    EXPECT_TRUE(u.frame_complete);
    EXPECT_EQ(u.hc, 0);
    EXPECT_EQ(u.vc, 0);
    EXPECT_EQ(u.frame, 1u);
    // The position before the step, counted in pixel clocks from the start of the frame.
    EXPECT_EQ(u.last_advance_from, 311u * 448 + 440);

    u.advance(4);
    EXPECT_FALSE(u.frame_complete) << "cleared by the next advance";
    EXPECT_EQ(u.hc, 8);
}

TEST(UlaBeam, OvershootPastTheLastLineIsKept) {
    Ula u = ula_at(311, 446);
    u.advance(4);  // 8 pixel clocks: 2 to the end of the line, 6 into line 0
    EXPECT_TRUE(u.frame_complete);
    EXPECT_EQ(u.vc, 0);
    EXPECT_EQ(u.hc, 6);
    EXPECT_EQ(u.frame, 1u);
}

TEST(UlaBeam, StepEndingExactlyAtTheLineEndMovesToTheNextLine) {
    // 440 + 8 is exactly 448, the line length. hc must become 0 on the next line, since it runs
    // from 0 to 447.
    Ula u = ula_at(10, 440);
    u.advance(4);
    EXPECT_EQ(u.vc, 11);
    EXPECT_EQ(u.hc, 0);
    EXPECT_FALSE(u.frame_complete);
}

TEST(UlaBeam, ResetRestartsTheBeamAndKeepsTheTiming) {
    Ula u = ula_at(100, 200);
    // The timing describes the machine rather than the state of the beam, so a changed value has
    // to survive the reset.
    u.timing.int_hc = 20;
    u.frame = 7;
    u.frame_complete = true;
    u.last_advance_from = 1234;
    u.reset();
    EXPECT_EQ(u.hc, 0);
    EXPECT_EQ(u.vc, 0);
    EXPECT_EQ(u.frame, 0u);
    EXPECT_FALSE(u.frame_complete);
    EXPECT_EQ(u.last_advance_from, 0u);
    EXPECT_EQ(u.timing.int_hc, 20);
}

struct IntCase {
    uint32_t frame_ts;
    bool high;
};

class UlaInterruptLine : public testing::TestWithParam<IntCase> {};

TEST_P(UlaInterruptLine, IsHighForTStates58To89OfLineZero) {
    Ula u;
    u.advance(GetParam().frame_ts);
    EXPECT_EQ(u.int_line(), GetParam().high) << "frame T-state " << GetParam().frame_ts;
}

INSTANTIATE_TEST_SUITE_P(Window, UlaInterruptLine,
                         testing::Values(IntCase{57, false}, IntCase{58, true}, IntCase{89, true}, IntCase{90, false},
                                         IntCase{frame_ts_of(1, 116), false}, IntCase{69'888 + 60, true}));

TEST(UlaInterruptLine, StepSpanningTheWholeWindowLeavesItLow) {
    Ula u;
    u.advance(50);
    EXPECT_FALSE(u.int_line());
    // The line is judged by where the beam stands, not by what it passed. A step of up to 32
    // T-states cannot jump the 32 T-state window, but this one of 42 goes from 50 to 92 and misses
    // it.
    u.advance(42);  // ends at 92
    EXPECT_FALSE(u.int_line());
}

struct KeyReadCase {
    const char* what;
    uint16_t port;
    std::vector<std::pair<int, uint8_t>> rows;  // rows other than 0xFF
    bool ear_in;
    ClassicInterface mode;
    KempstonState joystick;
    uint8_t expected;
};

class UlaKeyboardRead : public testing::TestWithParam<KeyReadCase> {};

// A zero bit in the port's high byte selects a row, and a pressed key is a zero bit in its row.
// Selected rows are ANDed, joystick directions pull down the bits of the keys they stand for, and
// bit 6 carries EAR, so no key with EAR low reads 0xBF.
TEST_P(UlaKeyboardRead, CombinesSelectedRowsEarAndJoystickKeys) {
    const KeyReadCase& c = GetParam();
    UlaPort port;
    for (auto [row, value] : c.rows) port.rows[row] = value;
    port.ear_in = c.ear_in;
    EXPECT_EQ(port.read_keyboard(c.port, c.mode, c.joystick), c.expected) << c.what;
}

constexpr KempstonState kFire{.fire = true};
constexpr KempstonState kUp{.up = true};
// Designated initialisers must follow the order of declaration, so right comes before left.
constexpr KempstonState kLeftRight{.right = true, .left = true};
constexpr ClassicInterface kNone = ClassicInterface::None;

// Port 0x00FE selects all eight rows: 0xFD & 0xF7 is 0xF5, and EAR low clears bit 6 to give 0xB5.
// Cursor left and right are key 5 (row 3, bit 4) and key 8 (row 4, bit 2), so reading both rows
// gives 0xAB and row 3 alone 0xAF. Sinclair 2 up and a real key 9 clear the same bit, so both
// together read the same as either one.
INSTANTIATE_TEST_SUITE_P(
    Ports, UlaKeyboardRead,
    testing::Values(
        KeyReadCase{"no key, EAR low", 0xFEFE, {}, false, kNone, {}, 0xBF},
        KeyReadCase{"no key, EAR high", 0xFEFE, {}, true, kNone, {}, 0xFF},
        KeyReadCase{"CAPS SHIFT in row 0", 0xFEFE, {{0, 0xFE}}, false, kNone, {}, 0xBE},
        KeyReadCase{"row 0 key, row 1 selected", 0xFDFE, {{0, 0xFE}}, false, kNone, {}, 0xBF},
        KeyReadCase{"SPACE in row 7", 0x7FFE, {{7, 0xFE}}, false, kNone, {}, 0xBE},
        KeyReadCase{"all rows ANDed", 0x00FE, {{1, 0xFD}, {6, 0xF7}}, false, kNone, {}, 0xB5},
        KeyReadCase{"joystick without a mode", 0xF7FE, {}, false, kNone, kFire, 0xBF},
        KeyReadCase{"Sinclair 1 fire is key 5", 0xF7FE, {}, false, ClassicInterface::Sinclair1, kFire, 0xAF},
        KeyReadCase{"Sinclair 1 fire, row 0 read", 0xFEFE, {}, false, ClassicInterface::Sinclair1, kFire, 0xBF},
        KeyReadCase{"Sinclair 1 fire with EAR", 0xF7FE, {}, true, ClassicInterface::Sinclair1, kFire, 0xEF},
        KeyReadCase{"Cursor left and right are 5 and 8", 0xE7FE, {}, false, ClassicInterface::Cursor, kLeftRight, 0xAB},
        KeyReadCase{
            "Cursor left and right, row 3 alone: key 5", 0xF7FE, {}, false, ClassicInterface::Cursor, kLeftRight, 0xAF},
        KeyReadCase{"Sinclair 2 up alone", 0xEFFE, {}, false, ClassicInterface::Sinclair2, kUp, 0xBD},
        KeyReadCase{"key 9 alone", 0xEFFE, {{4, 0xFD}}, false, ClassicInterface::Sinclair2, {}, 0xBD},
        KeyReadCase{"Sinclair 2 up and key 9", 0xEFFE, {{4, 0xFD}}, false, ClassicInterface::Sinclair2, kUp, 0xBD},
        KeyReadCase{"Sinclair 2 fire, row 3 read", 0xF7FE, {}, false, ClassicInterface::Sinclair2, kFire, 0xBF}));

TEST(UlaPortWrite, SameBorderTwiceLogsOneEvent) {
    UlaPort port;
    port.start_frame();
    port.write_fe(0x07, 100);
    port.write_fe(0x07, 200);
    // One event comes from start_frame and one from the first write. The second write changes no
    // colour and adds nothing.
    ASSERT_EQ(port.border_events.size(), 2u);
    EXPECT_EQ(port.border_events[0].ts, 0u);
    EXPECT_EQ(port.border_events[0].colour, 0);
    EXPECT_EQ(port.border_events[1].ts, 100u);
    EXPECT_EQ(port.border_events[1].colour, 7);
    EXPECT_EQ(port.border, 7);
}

TEST(UlaPortWrite, BitThreeIsMicAndBitFourIsEar) {
    struct Case {
        uint8_t value;
        bool mic;
        bool ear_out;
        uint8_t border;
    };
    for (const Case& c : {Case{0x17, false, true, 7}, Case{0x08, true, false, 0}, Case{0x1D, true, true, 5},
                          Case{0xE2, false, false, 2}}) {
        UlaPort port;
        // Starting from the opposite values makes the test fail if write_fe leaves either output
        // as it was.
        port.mic = !c.mic;
        port.ear_out = !c.ear_out;
        port.write_fe(c.value, 0);
        EXPECT_EQ(port.mic, c.mic) << int{c.value};
        EXPECT_EQ(port.ear_out, c.ear_out) << int{c.value};
        EXPECT_EQ(port.border, c.border) << int{c.value};
    }
}

TEST(UlaPortWrite, StartFrameRestartsBothLists) {
    UlaPort port;
    port.write_fe(0x03, 500);
    port.record_attr_write(0x5800, 0x38, 600);
    port.start_frame();
    ASSERT_EQ(port.border_events.size(), 1u);
    EXPECT_EQ(port.border_events[0].ts, 0u);
    // The new list opens with the current border at T-state 0, so a frame without border writes
    // still has a colour to draw.
    EXPECT_EQ(port.border_events[0].colour, 3);
    EXPECT_TRUE(port.attr_writes.empty());
}

TEST(UlaPortWrite, ResetClearsOutputsRowsAndLists) {
    UlaPort port;
    port.write_fe(0x1F, 10);
    port.ear_in = true;
    port.rows[2] = 0x00;
    port.record_attr_write(0x5900, 1, 20);
    port.reset();
    EXPECT_EQ(port.border, 0);
    EXPECT_FALSE(port.mic);
    EXPECT_FALSE(port.ear_out);
    EXPECT_FALSE(port.ear_in);
    EXPECT_EQ(port.rows, (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Unlike start_frame, reset leaves no opening event, so start_frame has to run before the list
    // can describe a frame with no border change.
    EXPECT_TRUE(port.border_events.empty());
    EXPECT_TRUE(port.attr_writes.empty());
}

TEST(UlaPortWrite, OnlyAttributeAreaWritesAreLogged) {
    struct Case {
        uint16_t addr;
        bool logged;
    };
    // The two ends of the attribute area and the addresses just outside it. 0xD800 is 0x5800 with
    // bit 15 set, so the full 16-bit address has to be compared.
    for (const Case& c :
         {Case{0x57FF, false}, Case{0x5800, true}, Case{0x5AFF, true}, Case{0x5B00, false}, Case{0xD800, false}}) {
        UlaPort port;
        port.record_attr_write(c.addr, 0x38, 1234);
        ASSERT_EQ(port.attr_writes.size(), c.logged ? 1u : 0u) << std::hex << c.addr;
        if (!c.logged) continue;
        const AttrWrite w = AttrWrite::unpack(port.attr_writes[0]);
        EXPECT_EQ(w.ts, 1234u);
        EXPECT_EQ(w.addr, c.addr);
        EXPECT_EQ(w.value, 0x38);
    }
}

// The log keeps the order of the calls and does not sort by time, so whoever records the writes
// has to record them in time order.
TEST(UlaPortWrite, AttributeWritesKeepTheirOrder) {
    UlaPort port;
    port.record_attr_write(0x5A00, 2, 900);
    port.record_attr_write(0x5800, 1, 100);
    ASSERT_EQ(port.attr_writes.size(), 2u);
    EXPECT_EQ(AttrWrite::unpack(port.attr_writes[0]).addr, 0x5A00);
    EXPECT_EQ(AttrWrite::unpack(port.attr_writes[1]).addr, 0x5800);
}

struct UlaPlusCase {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> writes;  // (select, data)
    uint8_t read;
    bool enabled;
    int palette_index;  // -1: the palette stays zero
    uint8_t palette_value;
};

class UlaPlusPorts : public testing::TestWithParam<UlaPlusCase> {};

// The top two bits of select choose the group. Group 0 writes the palette entry given by the low
// six bits, group 1 sets the mode from bit 0 of the data, and groups 2 and 3 do nothing and read
// 0xFF.
TEST_P(UlaPlusPorts, SelectThenDataActsOnTheGroup) {
    const UlaPlusCase& c = GetParam();
    UlaPlus plus;
    for (auto [select, data] : c.writes) {
        plus.write_select(select);
        plus.write_data(data);
    }
    EXPECT_EQ(plus.read(), c.read) << c.what;
    EXPECT_EQ(plus.enabled, c.enabled) << c.what;
    // Going through all 64 entries also catches a write that lands on a wrong one.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(plus.palette[i], i == c.palette_index ? c.palette_value : 0) << c.what << ", entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, UlaPlusPorts,
    testing::Values(UlaPlusCase{"mode on", {{0x40, 0x01}}, 1, true, -1, 0},
                    UlaPlusCase{"mode takes bit 0 only", {{0x40, 0x01}, {0x40, 0xFE}}, 0, false, -1, 0},
                    UlaPlusCase{"mode ignores the index bits", {{0x45, 0x01}}, 1, true, -1, 0},
                    UlaPlusCase{"palette entry 5", {{0x05, 0xE0}}, 0xE0, false, 5, 0xE0},
                    UlaPlusCase{"palette entry 63", {{0x3F, 0x1C}}, 0x1C, false, 63, 0x1C},
                    UlaPlusCase{"group 2 reads 0xFF, writes nothing", {{0x85, 0x01}}, 0xFF, false, -1, 0},
                    UlaPlusCase{"group 3 reads 0xFF, writes nothing", {{0xC1, 0x01}}, 0xFF, false, -1, 0}));

struct FloatingCase {
    const char* what;
    uint16_t vc;
    uint16_t hc;
    int offset;  // screen byte the ULA fetches there; -1 for none (0xFF)
};

class UlaFloatingBus : public testing::TestWithParam<FloatingCase> {};

TEST_P(UlaFloatingBus, ReadsTheByteUnderTheBeam) {
    const FloatingCase& c = GetParam();
    std::vector<uint8_t> screen(0xC000, 0x00);
    // Only the expected byte is 0x42 and the rest are 0, so a fetch from a wrong address reads 0,
    // which differs from both expected results.
    if (c.offset >= 0) screen[c.offset] = 0x42;
    EXPECT_EQ(floating_bus(ula_at(c.vc, c.hc), screen), c.offset >= 0 ? 0x42 : 0xFF) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Beam, UlaFloatingBus,
                         testing::Values(FloatingCase{"top border", 10, 100, -1}, FloatingCase{"line 63", 63, 0, -1},
                                         FloatingCase{"line 256", 256, 0, -1},
                                         FloatingCase{"right border", 64, 256, -1},
                                         FloatingCase{"line 64 hc 0: first bitmap byte", 64, 0, 0},
                                         FloatingCase{"line 64 hc 4: first attribute", 64, 4, 0x1800},
                                         FloatingCase{"line 64 hc 7: still the attribute", 64, 7, 0x1800},
                                         FloatingCase{"line 64 hc 8: second bitmap byte", 64, 8, 1},
                                         FloatingCase{"pixel line 1 is 256 bytes on", 65, 0, 0x100},
                                         FloatingCase{"pixel line 8, column 1", 72, 8, 0x21},
                                         FloatingCase{"pixel line 8, column 1 attribute", 72, 12, 0x1821},
                                         FloatingCase{"pixel line 64 starts the second third", 128, 0, 0x800},
                                         FloatingCase{"last bitmap byte", 255, 251, 0x17FF},
                                         FloatingCase{"last attribute", 255, 255, 0x1AFF}));

// A visitor that keeps the names in the order of the calls. Its operator is a template because the
// fields have different types, and it leaves the values alone.
struct FieldNames {
    std::vector<std::string> names;
    template <class T>
    void operator()(const char* name, T&) {
        names.emplace_back(name);
    }
};

template <class T>
std::vector<std::string> field_names() {
    T record{};
    FieldNames v;
    visit_fields(v, record);
    return v.names;
}

// Whole lists are compared, so a field that is added, removed, renamed or moved fails here. The
// name is a string of its own and need not match the member: rows is visited as keys.rows.
TEST(UlaRecords, FieldsAreVisitedInSavedOrder) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(field_names<UlaPort>(), (Names{"border", "mic", "ear_out", "ear_in", "keys.rows"}));
    EXPECT_EQ(field_names<Ula>(),
              (Names{"hc", "vc", "frame", "timing", "frame_complete", "last_advance_from"}));
    EXPECT_EQ(field_names<VideoTiming>(),
              (Names{"hc_max", "vc_max", "int_hc", "int_vc", "active_start_in_line", "min_hactive"}));
    EXPECT_EQ(field_names<UlaPlus>(), (Names{"palette", "select", "enabled"}));
}

}  // namespace
