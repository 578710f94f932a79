// The Next's SD slots: attaching and ejecting images, the status, the chip-select and data ports with their
// command reports, reformatting a slot's image, carrying cards across a savestate load, and a Z80N program
// that reads a sector through the ports.
#include <sys/file.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "next/next_machine.h"
#include "sdcard/image_reformat.h"
#include "sdcard/tests/sd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sd_test::TempDir;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::unique_ptr<SpectrumNextMachine> next_machine() {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().sd.host = HostPaths{"/nonexistent/sys/block", "/nonexistent/mounts"};
    return m;
}

// A sparse image whose sector 0 is an MBR with a FAT partition and whose sector 1 is filled with `fill`.
void make_image(const std::filesystem::path& p, uint64_t bytes, uint8_t fill = 0x5A) {
    sd_test::make_sparse(p, bytes);
    sd_test::write_at(p, 0, sd_test::mbr(0x0C, 1, static_cast<uint32_t>(bytes / 512 - 1)));
    sd_test::write_at(p, 512, Bytes(512, fill));
}

Bytes command(uint8_t index, uint32_t arg) {
    return {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(arg >> 24), static_cast<uint8_t>(arg >> 16),
            static_cast<uint8_t>(arg >> 8),     static_cast<uint8_t>(arg),       0x01};
}
// Bytes written to port 0xEB; bytes read from it.
void send(NextHardware& hw, const Bytes& bytes) {
    for (uint8_t b : bytes) hw.out(0x00EB, b);
}
Bytes read(NextHardware& hw, size_t n) {
    Bytes in;
    for (size_t i = 0; i < n; ++i) in.push_back(hw.in(0x00EB));
    return in;
}

bool writable_open_possible(const std::filesystem::path& p) {
    auto card = SdCard::open(p, false, HostPaths{"/nonexistent", "/nonexistent"});
    return card && !card->read_only;
}

class NextSdSlots : public testing::Test {
protected:
    void SetUp() override {
        m = next_machine();
        make_image(dir / "a.img", 4 * kMiB, 0xA1);
        make_image(dir / "b.img", 4 * kMiB, 0xB2);
    }
    NextHardware& hw() { return m->hardware(); }

    TempDir dir;
    std::unique_ptr<SpectrumNextMachine> m;
};

TEST_F(NextSdSlots, AttachReportsStatusAndReattachingClosesTheOldImage) {
    sd_test::LogCapture log({"machines::spectrum_next::lifecycle", "machines::spectrum_next::machine"});
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    EXPECT_TRUE(log.has("info|attached SD slot 0 (read-write): " + (dir / "a.img").string()));
    EXPECT_FALSE(writable_open_possible(dir / "a.img")) << "the attached card holds the lock";
    hw().out(0x00E7, 0xFE);
    send(hw(), command(17, 1));
    read(hw(), 8);
    auto status = m->sd_status();
    ASSERT_TRUE(status[0]);
    EXPECT_FALSE(status[1]);
    EXPECT_EQ(status[0]->file_name, "a.img");
    EXPECT_EQ(status[0]->sectors_read, 1u);
    EXPECT_TRUE(status[0]->partition_valid);
    EXPECT_FALSE(status[0]->read_only);

    ASSERT_TRUE(m->attach_sd(0, dir / "b.img", true));
    EXPECT_TRUE(log.has("info|attached SD slot 0 (read-only): " + (dir / "b.img").string()));
    EXPECT_TRUE(writable_open_possible(dir / "a.img")) << "the old card's image was closed";
    status = m->sd_status();
    EXPECT_EQ(status[0]->file_name, "b.img");
    EXPECT_EQ(status[0]->sectors_read, 0u) << "counters are not carried over";

    m->eject_sd(0);
    m->eject_sd(0);
    m->eject_sd(7);
    EXPECT_FALSE(m->sd_status()[0]);
    EXPECT_TRUE(log.has("info|ejected SD slot 0"));
    EXPECT_EQ(log.text().find("ejected SD slot 7"), std::string::npos);
}

// The slot's own card holds the image's lock: attaching the same image again lets it go first, so the new
// card writes to the image instead of falling back to copy-on-write.
TEST_F(NextSdSlots, ReattachingTheSameImageKeepsItWritable) {
    sd_test::LogCapture log({"sdcard"});
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    std::filesystem::create_directories(dir / "sub");
    for (const std::filesystem::path& again : {dir / "a.img", dir / "sub" / ".." / "a.img"}) {
        ASSERT_TRUE(m->attach_sd(0, again, false));
        ASSERT_TRUE(m->sd_status()[0]);
        EXPECT_FALSE(m->sd_status()[0]->read_only) << again;
    }
    EXPECT_FALSE(log.has("in use by another process")) << log.text();
    hw().out(0x00E7, 0xFE);
    send(hw(), command(24, 1));
    read(hw(), 3);
    send(hw(), {0xFE});
    send(hw(), Bytes(512, 0x3E));
    send(hw(), {0, 0});
    EXPECT_EQ(read(hw(), 1), Bytes{0x05});
    read(hw(), 2);
    m->eject_sd(0);
    EXPECT_EQ(sd_test::read_file(dir / "a.img").at(512), 0x3E) << "the write reached the image";

    // A copy-on-write card asked for again on its image is replaced the same way, and the other slot's card on
    // that image is another holder: it keeps its lock and the new card is copy-on-write.
    ASSERT_TRUE(m->attach_sd(1, dir / "b.img", false));
    ASSERT_TRUE(m->attach_sd(0, dir / "b.img", false));
    EXPECT_TRUE(m->sd_status()[0]->read_only);
    EXPECT_FALSE(m->sd_status()[1]->read_only);
}

TEST_F(NextSdSlots, AttachFailuresLeaveTheSlotAsItWas) {
    ASSERT_TRUE(m->attach_sd(1, dir / "a.img", false));
    auto missing = m->attach_sd(1, dir / "none.img", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "opening " + (dir / "none.img").string());
    auto bad_slot = m->attach_sd(2, dir / "b.img", false);
    ASSERT_FALSE(bad_slot);
    EXPECT_EQ(bad_slot.error().message(), "invalid SD slot 2 (must be 0 or 1)");
    EXPECT_TRUE(writable_open_possible(dir / "b.img")) << "the card opened for slot 2 was dropped";
    ASSERT_TRUE(m->sd_status()[1]);
    EXPECT_EQ(m->sd_status()[1]->file_name, "a.img");
}

TEST_F(NextSdSlots, ChipSelectPortAndTheSameValueTwice) {
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    ASSERT_TRUE(m->attach_sd(1, dir / "b.img", false));
    struct Case {
        bool swap;
        uint8_t value;
        int card;  // the card a command reaches, -1 none
    };
    for (const Case& c : {Case{false, 0xFE, 0}, Case{false, 0xFD, 1}, Case{false, 0x00, -1}, Case{false, 0x03, -1},
                          Case{true, 0xFE, 1}, Case{true, 0xFD, 0}, Case{true, 0xFF, -1}}) {
        hw().nextreg_write(0x0A, c.swap ? 0x24 : 0x04);
        hw().out(0x00E7, 0xFF);
        hw().out(0x00E7, c.value);
        send(hw(), command(0, 0));
        EXPECT_EQ(hw().bus.spi.sd0->phase.kind == PhaseKind::Responding, c.card == 0) << std::hex << int{c.value};
        EXPECT_EQ(hw().bus.spi.sd1->phase.kind == PhaseKind::Responding, c.card == 1) << std::hex << int{c.value};
    }
    hw().nextreg_write(0x0A, 0x04);
    hw().out(0x00E7, 0xFE);
    send(hw(), command(55, 0));
    const uint32_t writes = hw().bus.spi.cs_writes;
    hw().out(0x00E7, 0xFE);
    hw().out(0x00E7, 0xFE);
    EXPECT_EQ(hw().bus.spi.cs_writes, writes + 2);
    EXPECT_TRUE(hw().bus.spi.sd0->app_cmd) << "the same value resets no card";
    EXPECT_EQ(hw().bus.spi.sd0->phase.kind, PhaseKind::Responding);
    hw().out(0x00E7, 0xFF);
    EXPECT_FALSE(hw().bus.spi.sd0->app_cmd);
    EXPECT_EQ(hw().bus.spi.sd0->phase.kind, PhaseKind::Idle);
}

TEST_F(NextSdSlots, CommandsReachTheHookAndTheWatch) {
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    hw().out(0x00E7, 0xFE);
    send(hw(), command(0, 0));
    read(hw(), 3);
    EXPECT_EQ(hw().bus.spi.sd0->last_command, 0) << "nobody asks: the command stays";
    m->set_hook_mask(0x08, std::nullopt);
    send(hw(), command(8, 0x1AA));
    // The first byte written reports the command left from before; the sixth, the new one.
    const auto events = m->take_debug_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 4);
    EXPECT_EQ(events[0].fields, std::vector<uint32_t>{0});
    EXPECT_EQ(events[1].fields, std::vector<uint32_t>{8});
    EXPECT_FALSE(hw().bus.spi.sd0->last_command) << "taken by the report";
    m->set_hook_mask(0, std::nullopt);

    const uint16_t id = m->add_breakpoint(kBreakSdCommand | 17 << 8, 0);
    m->set_breakpoints_enabled(true);
    read(hw(), 8);
    m->write_port(0x00EB, 0xFF);
    send(hw(), command(16, 512));
    EXPECT_EQ(m->take_breakpoint_hit().kind, kNoHit);
    read(hw(), 4);
    for (uint8_t b : command(17, 0)) m->write_port(0x00EB, b);
    EXPECT_EQ(m->take_breakpoint_hit().packed(), (BreakpointHit{kBreakSdCommand, 17, 0, id}.packed()));
}

TEST_F(NextSdSlots, RestoredCardsKeepTheLiveImageOrBecomeCopyOnWrite) {
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    hw().out(0x00E7, 0xFE);
    send(hw(), command(0, 0));
    read(hw(), 3);
    send(hw(), command(55, 0));  // saved with the answer still to be read
    const Bytes saved = m->save_state(false);

    read(hw(), 3);
    send(hw(), command(13, 0));
    ASSERT_TRUE(m->load_state(saved));
    SdCard& card = *hw().bus.spi.sd0;
    EXPECT_TRUE(card.app_cmd);
    EXPECT_EQ(card.phase.kind, PhaseKind::Responding);
    ASSERT_TRUE(card.store);
    EXPECT_EQ(m->sd_status()[0]->file_name, "a.img");
    EXPECT_FALSE(writable_open_possible(dir / "a.img")) << "the live image stays open and locked";
    read(hw(), 3);
    send(hw(), command(23, 0));  // the application command the restored CMD55 announced
    read(hw(), 3);
    send(hw(), command(17, 1));
    EXPECT_EQ(read(hw(), 8)[5], 0xA1) << "the restored card reads the live image";

    // Into a machine whose slot is empty: no image, so the card keeps its writes in memory.
    auto other = next_machine();
    ASSERT_TRUE(other->load_state(saved));
    NextHardware& h = other->hardware();
    ASSERT_TRUE(h.bus.spi.sd0);
    EXPECT_TRUE(h.bus.spi.sd0->read_only);
    read(h, 3);
    send(h, command(23, 0));
    read(h, 3);
    send(h, command(24, 9));
    read(h, 3);
    send(h, Bytes{0xFE});
    send(h, Bytes(512, 0x3C));
    send(h, Bytes{0, 0});
    EXPECT_EQ(read(h, 3), (Bytes{0x05, 0x00, 0xFF}));
    send(h, command(17, 9));
    EXPECT_EQ(read(h, 8)[5], 0x3C);
    const auto status = other->sd_status()[0];
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->unsaved_writes);
    EXPECT_TRUE(status->read_only);
    EXPECT_EQ(status->file_name, "");
}

// Every phase and pending operation of both cards comes back byte for byte.
TEST(NextSdSavestate, EveryPhaseRoundTrips) {
    auto phase = [](PhaseKind kind) {
        Phase p;
        p.kind = kind;
        p.count = 3;
        p.cmd = {0x51, 1, 2, 0, 0, 0};
        p.data = {0xFF, 0xFE, 0x12};
        p.pos = 2;
        p.sector = 77;
        p.got_token = true;
        return p;
    };
    for (PhaseKind kind : {PhaseKind::Idle, PhaseKind::Collecting, PhaseKind::Responding, PhaseKind::ReadMulti,
                           PhaseKind::WriteSingle, PhaseKind::WriteMulti}) {
        auto a = next_machine();
        SpiController& spi = a->hardware().bus.spi;
        spi.cs = 0x01;
        spi.transfers = 1234;
        for (uint8_t n = 0; n < 2; ++n) {
            SdCard& card = spi.slot(n).emplace();
            card.phase = phase(kind);
            card.pending = PendingOp{n == 0 ? PendingKind::WriteMulti : PendingKind::ReadMulti, 99};
            card.idle = false;
            card.read_only = true;  // as a card without its image comes back
            card.write_overlay[5] = Bytes(512, n);
            card.csd = make_csd(4096);
            card.last_command = 17;
        }
        const Bytes saved = a->save_state(false);
        auto b = next_machine();
        ASSERT_TRUE(b->load_state(saved)) << static_cast<int>(kind);
        EXPECT_EQ(b->save_state(false), saved) << static_cast<int>(kind);
        EXPECT_EQ(b->hardware().bus.spi.sd1->phase.data,
                  kind == PhaseKind::Idle || kind == PhaseKind::Collecting ? Bytes{} : Bytes({0xFF, 0xFE, 0x12}));
    }
}

// Each overlay entry is a sector: a damaged state with empty ones is refused at the first of them, or at
// once when the bytes left could not hold that many sectors.
TEST(NextSdSavestate, OverlayEntriesThatAreNotSectorsAreRefusedAsTheyAreRead) {
    struct Case {
        uint32_t empties;
        const char* error;
    };
    for (const Case& c : {Case{50, "decoding bus.spi.sd1.write_overlay: entry 10 holds 0 bytes, 512 expected"},
                          Case{20000, "decoding bus.spi.sd1.write_overlay: unexpected end of input"}}) {
        auto a = next_machine();
        SdCard& card = a->hardware().bus.spi.sd1.emplace();
        card.read_only = true;
        card.write_overlay[3] = Bytes(512, 0x77);
        for (uint32_t s = 10; s < 10 + c.empties; ++s) card.write_overlay[s] = Bytes{};
        auto b = next_machine();
        auto loaded = b->load_state(a->save_state(false));
        ASSERT_FALSE(loaded) << c.empties;
        EXPECT_NE(loaded.error().message().find(c.error), std::string::npos) << loaded.error().message();
        EXPECT_FALSE(b->hardware().bus.spi.sd1) << "the running machine is left as it was";
    }
}

TEST_F(NextSdSlots, CorruptRestoredCommandIsRefused) {
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    hw().out(0x00E7, 0xFE);
    send(hw(), {0x40, 0x00});  // two bytes of a command collected
    Bytes saved = m->save_state(false);
    hw().bus.spi.sd0->phase.count = 9;
    const Bytes bad = m->save_state(false);
    auto loaded = m->load_state(bad);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("SD command"), std::string::npos) << loaded.error().message();
    EXPECT_TRUE(m->load_state(saved));
}

// ---- reformatting ----------------------------------------------------------------------------------------------

uint8_t partition_type(const std::filesystem::path& p) { return sd_test::read_file(p).at(450); }

TEST_F(NextSdSlots, ReformatRefusalsLeaveTheSlot) {
    EXPECT_EQ(m->reformat_sd(0).error().message(), "SD slot 0 is empty \u2014 nothing to reformat");
    EXPECT_EQ(m->reformat_sd(3).error().message(), "SD slot 3 is empty \u2014 nothing to reformat");

    // An image the host holds on a loop device.
    const auto block = dir.path() / "sys" / "block";
    std::filesystem::create_directories(block / "loop5" / "loop");
    const std::string backing = (dir / "a.img").string() + "\n";
    sd_test::write_file(block / "loop5" / "loop" / "backing_file", Bytes(backing.begin(), backing.end()));
    const std::string mounts = "/dev/loop5p1 /mnt/next\\040card vfat rw 0 0\n";
    sd_test::write_file(dir / "mounts", Bytes(mounts.begin(), mounts.end()));
    hw().sd.host = HostPaths{block, dir / "mounts"};
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    EXPECT_TRUE(m->sd_status()[0]->read_only);
    auto mounted = m->reformat_sd(0);
    ASSERT_FALSE(mounted);
    EXPECT_NE(mounted.error().message().find("mounted by the host"), std::string::npos);
    ASSERT_TRUE(m->sd_status()[0]);
    EXPECT_EQ(partition_type(dir / "a.img"), 0x0C);
    EXPECT_EQ(sd_test::read_file(dir / "a.img").at(512), 0xA1) << "the image is untouched";

    // A compressed image.
    Bytes raw(64 * 512, 0);
    gzFile g = gzopen((dir / "c.img.gz").c_str(), "wb");
    ASSERT_NE(g, nullptr);
    gzwrite(g, raw.data(), static_cast<unsigned>(raw.size()));
    gzclose(g);
    const Bytes packed = sd_test::read_file(dir / "c.img.gz");
    ASSERT_TRUE(m->attach_sd(1, dir / "c.img.gz", false));
    auto compressed = m->reformat_sd(1);
    ASSERT_FALSE(compressed);
    EXPECT_NE(compressed.error().message().find("compressed"), std::string::npos);
    EXPECT_TRUE(m->sd_status()[1]);
    EXPECT_EQ(sd_test::read_file(dir / "c.img.gz"), packed);
}

TEST_F(NextSdSlots, ReformatSlotOneLeavesSlotZeroAlone) {
    sd_test::LogCapture log({"machines::spectrum_next::machine", "sdcard::fat"});
    ASSERT_TRUE(m->attach_sd(0, dir / "a.img", false));
    make_image(dir / "big.img", 64 * kMiB);
    sd_test::write_at(dir / "big.img", 0, sd_test::mbr(0x83, 1, 100));
    ASSERT_TRUE(m->attach_sd(1, dir / "big.img", true));
    hw().out(0x00E7, 0xFE);
    send(hw(), command(17, 1));
    read(hw(), 520);
    const SdCard* slot0 = &*hw().bus.spi.sd0;

    auto done = m->reformat_sd(1);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(log.has("info|[sdcard] reformatted image " + (dir / "big.img").string()));
    EXPECT_TRUE(log.has("info|reformatted SD slot 1 (" + (dir / "big.img").string() + ")"));
    const auto status = m->sd_status();
    ASSERT_TRUE(status[0] && status[1]);
    EXPECT_EQ(&*hw().bus.spi.sd0, slot0);
    EXPECT_EQ(status[0]->sectors_read, 1u);
    EXPECT_FALSE(status[1]->read_only) << "a copy-on-write card comes back writable";
    EXPECT_TRUE(status[1]->partition_valid);
    EXPECT_EQ(partition_type(dir / "big.img"), 0x0C);
    EXPECT_EQ(sd_test::read_file(dir / "a.img").at(512), 0xA1);
}

TEST_F(NextSdSlots, ReformatFailures) {
    // Too small for a volume: formatting has begun, so the slot stays empty.
    sd_test::make_sparse(dir / "tiny.img", kMinReformatBytes);
    ASSERT_TRUE(m->attach_sd(0, dir / "tiny.img", false));
    auto tiny = m->reformat_sd(0);
    ASSERT_FALSE(tiny);
    EXPECT_TRUE(tiny.error().message().starts_with("formatting FAT32 volume: ")) << tiny.error().message();
    EXPECT_FALSE(m->sd_status()[0]);

    // Locked by another process: nothing written, the card goes back read-only as it was.
    ASSERT_TRUE(m->attach_sd(1, dir / "b.img", true));
    const int holder = ::open((dir / "b.img").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto locked = m->reformat_sd(1);
    ::close(holder);
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().message().starts_with((dir / "b.img").string() + " is in use (locked): "));
    ASSERT_TRUE(m->sd_status()[1]);
    EXPECT_TRUE(m->sd_status()[1]->read_only);
    EXPECT_EQ(sd_test::read_file(dir / "b.img").at(512), 0xB2);
}

// ---- a program on the Next reads sector 0 ----------------------------------------------------------------------

TEST(NextSdProgram, Z80ProgramInitialisesTheCardAndReadsSectorZero) {
    TempDir dir;
    make_image(dir / "boot.img", 4 * kMiB);
    auto m = next_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);
    ASSERT_TRUE(m->attach_sd(0, dir / "boot.img", false));
    m->set_hook_mask(0x08, std::nullopt);

    const Bytes main{
        0xF3,              // 8000 DI
        0x31, 0x00, 0xC0,  // 8001 LD SP,0xC000
        0x3E, 0xFE,        // 8004 LD A,0xFE
        0xD3, 0xE7,        // 8006 OUT (0xE7),A: card 0 selected
        0x21, 0x00, 0x81,  // 8008 LD HL,cmd0
        0xCD, 0x00, 0x82,  // 800B CALL send
        0x21, 0x06, 0x81,  // 800E LD HL,cmd8
        0xCD, 0x00, 0x82,  // 8011 CALL send
        0xCD, 0x10, 0x82,  // 8014 CALL drain: the echoed argument
        0x21, 0x0C, 0x81,  // 8017 LD HL,cmd55
        0xCD, 0x00, 0x82,  // 801A CALL send
        0x21, 0x12, 0x81,  // 801D LD HL,acmd41
        0xCD, 0x00, 0x82,  // 8020 CALL send
        0xB7,              // 8023 OR A
        0x20, 0xF1,        // 8024 JR NZ,8017 until out of idle
        0x21, 0x18, 0x81,  // 8026 LD HL,cmd17
        0xCD, 0x00, 0x82,  // 8029 CALL send
        0xED, 0x78,        // 802C IN A,(C)
        0xFE, 0xFE,        // 802E CP 0xFE
        0x20, 0xFA,        // 8030 JR NZ,802C: wait for the start token
        0x21, 0x00, 0x90,  // 8032 LD HL,0x9000
        0x06, 0x00,        // 8035 LD B,0
        0xED, 0xB2,        // 8037 INIR
        0xED, 0xB2,        // 8039 INIR: 512 bytes
        0xED, 0x78,        // 803B IN A,(C)
        0xED, 0x78,        // 803D IN A,(C): the CRC
        0x3E, 0xFF,        // 803F LD A,0xFF
        0xD3, 0xE7,        // 8041 OUT (0xE7),A: deselected
        0x18, 0xFE,        // 8043 JR $
    };
    const Bytes commands{
        0x40, 0x00, 0x00, 0x00, 0x00, 0x95,  // 8100 CMD0
        0x48, 0x00, 0x00, 0x01, 0xAA, 0x87,  // 8106 CMD8
        0x77, 0x00, 0x00, 0x00, 0x00, 0x65,  // 810C CMD55
        0x69, 0x40, 0x00, 0x00, 0x00, 0x77,  // 8112 ACMD41 with HCS
        0x51, 0x00, 0x00, 0x00, 0x00, 0x55,  // 8118 CMD17 sector 0
    };
    const Bytes routines{
        0x06, 0x06,                    // 8200 send: LD B,6
        0x0E, 0xEB,                    // 8202 LD C,0xEB
        0xED, 0xB3,                    // 8204 OTIR
        0xED, 0x78,                    // 8206 IN A,(C)
        0xFE, 0xFF,                    // 8208 CP 0xFF
        0x28, 0xFA,                    // 820A JR Z,8206: A = R1
        0xC9,                          // 820C RET
        0x00, 0x00, 0x00, 0x06, 0x08,  // 8210 drain: LD B,8
        0xED, 0x78,                    // 8212 IN A,(C)
        0x10, 0xFC,                    // 8214 DJNZ 8212
        0xC9,                          // 8216 RET
    };
    m->write_memory(0x8000, main);
    m->write_memory(0x8100, commands);
    m->write_memory(0x8200, routines);
    m->write_memory(0x9000, Bytes(512, 0x00));
    m->set_register(0, 0x8000);

    for (int i = 0; i < 100000 && m->pc() != 0x8043; ++i) m->step_instruction();
    ASSERT_EQ(m->pc(), 0x8043);
    const Bytes sector = m->read_memory(0x9000, 512);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(sector[450], 0x0C);
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 446), Bytes(446, 0));
    std::vector<uint32_t> reported;
    for (const DebugEvent& e : m->take_debug_events()) {
        if (e.kind == 4) reported.push_back(e.fields.at(0));
    }
    EXPECT_EQ(reported, (std::vector<uint32_t>{0, 8, 55, 17})) << "application commands are not reported";
    EXPECT_EQ(m->sd_status()[0]->sectors_read, 1u);
    EXPECT_EQ(hw.bus.spi.cs, 3);
}

}  // namespace
