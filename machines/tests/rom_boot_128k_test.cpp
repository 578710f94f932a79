// Real ROMs on the 128K and +2A/+3: the start-up menus read back from screen memory, choosing 48 BASIC and
// 128 (or +3) BASIC with the keys, a PLAY command heard at its note's pitch, and a disk formatted, written and
// read back through +3 BASIC and the floppy controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/tests/key_typing.h"
#include "machines/tests/roms_128k.h"
#include "machines/tests/screen_text.h"
#include "spectrum/tests/temp_folder.h"

namespace {

// Keys as {row, bit} of the matrix.
constexpr std::pair<int, int> kCapsShift{0, 0}, kEnter{6, 0}, kSix{4, 4};

template <class M>
std::string shown_line(const M& m, const RomBytes& charset, int row) {
    return screen_text(charset, m.bus().memory.bank(m.bus().memory.screen_bank()), row, true);
}

template <class M>
void choose_menu_item(M& m, int downs) {
    for (int i = 0; i < downs; ++i) press_keys(m, {kCapsShift, kSix});  // cursor down
    press_keys(m, {kEnter});
    for (int i = 0; i < 60; ++i) m.run_frame();
}

struct Rom128K : testing::Test {
    void SetUp() override {
        std::string missing;
        roms = real_roms<Spectrum128KMachine>(missing);
        if (!roms) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + missing);
        m = std::make_unique<Spectrum128KMachine>(*roms);
        for (int i = 0; i < 100; ++i) m->run_frame();
    }
    const RomBytes& charset() const { return (*roms)[1]; }  // 48K BASIC's character set

    std::optional<Spectrum128KMachine::Roms> roms;
    std::unique_ptr<Spectrum128KMachine> m;
};

TEST_F(Rom128K, BootsToItsMenu) {
    EXPECT_EQ(shown_line(*m, charset(), 8).substr(8, 11), "Tape Loader");
    EXPECT_EQ(shown_line(*m, charset(), 9).substr(8, 9), "128 BASIC");
    EXPECT_EQ(shown_line(*m, charset(), 10).substr(8, 10), "Calculator");
    EXPECT_EQ(shown_line(*m, charset(), 11).substr(8, 8), "48 BASIC");
    EXPECT_EQ(shown_line(*m, charset(), 12).substr(8, 11), "Tape Tester");
    EXPECT_EQ(shown_line(*m, charset(), 23).substr(0, 28), "\x7F 1986 Sinclair Research Ltd");
}

TEST_F(Rom128K, FortyEightBasicLocksThePagingOnItsRom) {
    choose_menu_item(*m, 3);
    for (int i = 0; i < 100; ++i) m->run_frame();  // 48K BASIC's own start-up
    EXPECT_EQ(shown_line(*m, charset(), 23).substr(0, 28), "\x7F 1982 Sinclair Research Ltd");
    EXPECT_EQ(m->bus().memory.rom_index(), 1);
    EXPECT_TRUE(m->bus().memory.paging_locked);
}

TEST_F(Rom128K, OneTwoEightBasicOpensItsEditor) {
    choose_menu_item(*m, 1);
    EXPECT_EQ(shown_line(*m, charset(), 21).substr(0, 9), "128 BASIC");
    EXPECT_FALSE(m->bus().memory.paging_locked);
}

// PLAY "a": the A above middle C, 440 Hz, for a crotchet at the default tempo.
TEST_F(Rom128K, PlayCommandSoundsItsNote) {
    AudioConsumer sound = m->attach_audio(44100);
    choose_menu_item(*m, 1);
    type_text(*m, "play \"a\"");
    ASSERT_EQ(shown_line(*m, charset(), 0).substr(0, 8), "play \"a\"");
    std::vector<float> chunk(8192);
    while (sound.pop(chunk.data(), chunk.size()) > 0) {}
    std::array<uint8_t, 8> rows;
    rows.fill(0xFF);
    rows[kEnter.first] &= static_cast<uint8_t>(~(1 << kEnter.second));
    m->set_keyboard(rows);
    m->run_frame();
    rows.fill(0xFF);
    m->set_keyboard(rows);

    std::vector<float> note;
    for (int frame = 0; frame < 20; ++frame) {
        m->run_frame();
        const size_t n = sound.pop(chunk.data(), chunk.size());
        if (frame >= 4) note.insert(note.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    }
    ASSERT_GT(note.size(), 10000u);
    double mean = 0;
    for (float s : note) mean += s;
    mean /= static_cast<double>(note.size());
    int rising = 0;
    for (size_t i = 1; i < note.size(); ++i) rising += note[i - 1] < mean && note[i] >= mean;
    ASSERT_GT(rising, 0) << "no tone";
    const double hz = rising / (static_cast<double>(note.size()) / 44100.0);
    EXPECT_NEAR(hz, 440.0, 4.4);  // the AY's tone period rounds the pitch to within 1%
}

// The +2A and the +3 run the same four ROMs.
template <class M>
class RomPlus2A : public testing::Test {
protected:
    void SetUp() override {
        std::string missing;
        roms = real_roms<M>(missing);
        if (!roms) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + missing);
        m = std::make_unique<M>(*roms);
        for (int i = 0; i < 150; ++i) m->run_frame();
    }
    const RomBytes& charset() const { return (*roms)[3]; }  // 48K BASIC's character set

    std::optional<typename M::Roms> roms;
    std::unique_ptr<M> m;
};

using Plus2AModels = testing::Types<SpectrumPlus2AMachine, SpectrumPlus3Machine>;
struct Plus2AModelNames {
    template <class M>
    static std::string GetName(int) {
        return std::is_same_v<M, SpectrumPlus3Machine> ? "Plus3" : "Plus2A";
    }
};
TYPED_TEST_SUITE(RomPlus2A, Plus2AModels, Plus2AModelNames);

TYPED_TEST(RomPlus2A, BootsToItsMenu) {
    EXPECT_EQ(shown_line(*this->m, this->charset(), 8).substr(8, 6), "Loader");
    EXPECT_EQ(shown_line(*this->m, this->charset(), 9).substr(8, 8), "+3 BASIC");
    EXPECT_EQ(shown_line(*this->m, this->charset(), 10).substr(8, 10), "Calculator");
    EXPECT_EQ(shown_line(*this->m, this->charset(), 11).substr(8, 8), "48 BASIC");
    EXPECT_EQ(shown_line(*this->m, this->charset(), 22).substr(0, 30),
              "\x7F"
              "1982, 1986, 1987 Amstrad Plc.");
}

TYPED_TEST(RomPlus2A, FortyEightBasicLocksThePagingOnItsRom) {
    choose_menu_item(*this->m, 3);
    for (int i = 0; i < 100; ++i) this->m->run_frame();
    EXPECT_EQ(shown_line(*this->m, this->charset(), 23).substr(0, 14), "\x7F 1982 Amstrad");
    EXPECT_EQ(this->m->bus().memory.rom_index(), 3);
    EXPECT_TRUE(this->m->bus().memory.paging_locked);
}

TYPED_TEST(RomPlus2A, Plus3BasicOpensItsEditor) {
    choose_menu_item(*this->m, 1);
    EXPECT_EQ(shown_line(*this->m, this->charset(), 21).substr(0, 8), "+3 BASIC");
    EXPECT_FALSE(this->m->bus().memory.paging_locked);
}

// A blank EDSK image: 40 single-sided tracks, none of them formatted, as a new disk comes.
std::vector<uint8_t> blank_disk() {
    std::vector<uint8_t> image(256, 0);
    const std::string_view magic = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
    std::copy(magic.begin(), magic.end(), image.begin());
    image[48] = 40;
    image[49] = 1;
    return image;
}

// Runs frames until the report line shows `text`; false when it never does.
template <class M>
bool wait_for_report(M& m, const RomBytes& charset, std::string_view text, int frames) {
    for (int i = 0; i < frames; ++i) {
        m.run_frame();
        if (shown_line(m, charset, 23).find(text) != std::string::npos) return true;
    }
    return false;
}

class Plus3Disk : public TempFolder {};

TEST_F(Plus3Disk, FormatSaveCatAndLoadThroughPlus3Basic) {
    std::string missing;
    const auto roms = real_roms<SpectrumPlus2AMachine>(missing);
    if (!roms) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + missing);
    const RomBytes& charset = (*roms)[3];
    SpectrumPlus3Machine m(*roms);
    ASSERT_TRUE(m.insert_media(1, write("blank.dsk", blank_disk())));
    for (int i = 0; i < 150; ++i) m.run_frame();
    EXPECT_EQ(shown_line(m, charset, 23).substr(0, 27), "Drives A: and M: available.");  // one drive: no B:
    choose_menu_item(m, 1);

    // A disk with nothing on it is formatted at once, without asking.
    type_text(m, "format \"a:\"\n");
    ASSERT_TRUE(wait_for_report(m, charset, "0 OK", 2000)) << shown_line(m, charset, 23);
    const DiskImage& disk = *m.bus().fdc.disk;
    for (size_t track = 0; track < 40; ++track) ASSERT_EQ(disk.tracks[track].sectors.size(), 9u) << track;

    type_text(m, "\n10 print 1\n");
    type_text(m, "save \"a:test\"\n");
    ASSERT_TRUE(wait_for_report(m, charset, "0 OK", 500)) << shown_line(m, charset, 23);
    type_text(m, "\ncat \"a:\"\n");
    ASSERT_TRUE(wait_for_report(m, charset, "0 OK", 500)) << shown_line(m, charset, 23);
    EXPECT_EQ(shown_line(m, charset, 2).substr(0, 17), "TEST    .      1K");
    EXPECT_NE(shown_line(m, charset, 4).find("K free"), std::string::npos);

    // A different line 10, then the saved program back from the disk.
    type_text(m, "\n10 print 2\n");
    ASSERT_EQ(shown_line(m, charset, 0).substr(0, 12), "  10 PRINT 2");
    type_text(m, "load \"a:test\"\n");
    ASSERT_TRUE(wait_for_report(m, charset, "0 OK", 500)) << shown_line(m, charset, 23);
    type_text(m, "\n");
    EXPECT_EQ(shown_line(m, charset, 0).substr(0, 12), "  10 PRINT 1");
    EXPECT_EQ(m.disk_drive_status().size(), 1u);
}

}  // namespace
