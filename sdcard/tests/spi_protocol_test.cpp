// The card's SPI command protocol as byte traces: what the host sends, what it reads back, and what reaches
// the sector store.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sdcard/spi_controller.h"
#include "sdcard/tests/sd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sectors in memory, with a switch that makes every write fail and counts of flushes.
class FakeStore final : public BlockStore {
public:
    FakeStore(uint64_t sectors, bool fail_writes = false) : sectors_(sectors), fail_writes_(fail_writes) {}
    bool read_sector(uint32_t s, std::span<uint8_t, kSectorSize> out) override {
        if (s >= sectors_) return false;
        auto it = data->find(s);
        for (size_t i = 0; i < kSectorSize; ++i)
            out[i] = it != data->end() ? it->second[i] : static_cast<uint8_t>(s + i);
        return true;
    }
    bool write_sector(uint32_t s, std::span<const uint8_t, kSectorSize> in) override {
        // Refused writes return before the map is touched, so `data` holds just the sectors that
        // were accepted, and tests can count them by its size.
        if (fail_writes_ || s >= sectors_) return false;
        (*data)[s].assign(in.begin(), in.end());
        return true;
    }
    void flush() override { ++*flushes; }
    uint64_t sector_count() const override { return sectors_; }
    bool is_read_only() const override { return false; }

    std::shared_ptr<std::map<uint32_t, Bytes>> data = std::make_shared<std::map<uint32_t, Bytes>>();
    std::shared_ptr<int> flushes = std::make_shared<int>(0);

private:
    uint64_t sectors_;
    bool fail_writes_;
};

// The fake's sector contents before any write: sector s byte i is s + i.
Bytes pattern(uint32_t s) {
    Bytes b(512);
    for (size_t i = 0; i < 512; ++i) b[i] = static_cast<uint8_t>(s + i);
    return b;
}

// Builds the six-byte frame with the argument high byte first: command(17, 5) is 51 00 00 00 05
// 01. The default last byte is not a computed CRC, and `ask` relies on it throughout, so the
// expected answers depend on the card not checking it.
Bytes command(uint8_t index, uint32_t arg, uint8_t crc = 0x01) {
    return {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(arg >> 24), static_cast<uint8_t>(arg >> 16),
            static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg), crc};
}

Bytes ff(size_t n) { return Bytes(n, 0xFF); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// One FF gap byte, the FE start token, the data, then its CRC16 high byte first. A 512-byte sector
// thus takes 516 bytes and a 16-byte register 20, which is where the read lengths in the tests
// come from.
Bytes packet(const Bytes& data) {
    const uint16_t c = crc16(data);
    return cat({{0xFF, 0xFE}, data, {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)}});
}

class SpiProtocol : public testing::Test {
protected:
    void SetUp() override { insert(std::make_unique<FakeStore>(64)); }
    // Replaces card 0 with a fresh one that owns the store. The reference and the sector count
    // must be taken before the move empties `store`, and `fake` must be set again because the
    // previous store goes away with the old card.
    FakeStore& insert(std::unique_ptr<FakeStore> store, bool read_only = false) {
        FakeStore& s = *store;
        spi.sd0.emplace();
        spi.sd0->csd = make_csd(store->sector_count());
        spi.sd0->read_only = read_only;
        spi.sd0->store = std::move(store);
        spi.cs = 0x02;
        fake = &s;
        return s;
    }
    // Sends the bytes and returns what came back for each.
    Bytes send(const Bytes& out) {
        Bytes in;
        for (uint8_t b : out) in.push_back(spi.transfer(b));
        return in;
    }
    // A command, then n bytes read with FF.
    Bytes ask(uint8_t index, uint32_t arg, size_t n) {
        // The bytes after the frame begin with two FF, then R1, so n is 3 for a bare R1 and 3 plus
        // the payload for anything longer.
        EXPECT_EQ(send(command(index, arg)), ff(6)) << "CMD" << int{index} << " bytes are answered FF";
        return send(ff(n));
    }
    // CMD0 enters idle, CMD55 marks the next command as an application command, and 41 then leaves
    // idle, so R1 changes from 01 to 00. Answers are dropped here; InitialisationSequence checks
    // them.
    void initialise() {
        ask(0, 0, 3);
        ask(55, 0, 3);
        ask(41, 0x40000000, 3);
    }

    SpiController spi;
    // Not owned: it points into the store held by `spi.sd0` and dangles once that card is replaced
    // or reset other than through `insert`.
    FakeStore* fake = nullptr;
};

TEST_F(SpiProtocol, Cmd0AndCmd8Answers) {
    EXPECT_EQ(send(cat({command(0, 0, 0x95), ff(4)})), cat({ff(6), {0xFF, 0xFF, 0x01, 0xFF}}));
    // After R1 come four bytes that echo the argument's low 12 bits, 0x1AA, as 00 00 01 AA.
    EXPECT_EQ(ask(8, 0x1AA, 7), (Bytes{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01, 0xAA}));
    EXPECT_EQ(spi.sd0->last_command, 8);
}

TEST_F(SpiProtocol, InitialisationSequence) {
    EXPECT_EQ(ask(0, 0, 3), (Bytes{0xFF, 0xFF, 0x01}));
    EXPECT_EQ(ask(58, 0, 7), (Bytes{0xFF, 0xFF, 0x01, 0x40, 0, 0, 0})) << "still idle: power-up bit clear";
    EXPECT_EQ(ask(8, 0x1AA, 7), (Bytes{0xFF, 0xFF, 0x01, 0x00, 0x00, 0x01, 0xAA}));
    EXPECT_EQ(ask(55, 0, 3), (Bytes{0xFF, 0xFF, 0x01}));
    EXPECT_TRUE(spi.sd0->app_cmd);
    EXPECT_EQ(ask(41, 0x40000000, 3), (Bytes{0xFF, 0xFF, 0x00}));
    EXPECT_TRUE(spi.sd0->init_complete);
    EXPECT_EQ(spi.sd0->last_command, 55) << "application commands leave the last command alone";
    EXPECT_EQ(ask(58, 0, 7), (Bytes{0xFF, 0xFF, 0x00, 0xC0, 0, 0, 0}));
    EXPECT_EQ(ask(0, 0, 3), (Bytes{0xFF, 0xFF, 0x01})) << "CMD0 goes back to idle";
}

TEST_F(SpiProtocol, RegistersComeAsPackets) {
    const CardRegister& csd = spi.sd0->csd;
    // 24 bytes are 3 up to R1, 20 of packet and one FF showing that nothing follows. R1 is 01
    // because no initialisation ran, so the registers must be readable while idle.
    EXPECT_EQ(ask(9, 0, 24), cat({{0xFF, 0xFF, 0x01}, packet(Bytes(csd.begin(), csd.end())), {0xFF}}));
    EXPECT_EQ(ask(10, 0, 24), cat({{0xFF, 0xFF, 0x01}, packet(Bytes(card_cid().begin(), card_cid().end())), {0xFF}}));
}

TEST_F(SpiProtocol, SingleReadAndReadPastTheEnd) {
    initialise();
    EXPECT_EQ(ask(17, 5, 519), cat({{0xFF, 0xFF, 0x00}, packet(pattern(5))}));
    // Sector 64 is the first one outside the 64-sector store. The card still answers R1 00 and a
    // normal packet, filled with FF, and counts it as a sector read.
    EXPECT_EQ(ask(17, 64, 519), cat({{0xFF, 0xFF, 0x00}, packet(ff(512))}));
    EXPECT_EQ(spi.sd0->sectors_read, 2u);
    EXPECT_EQ(spi.sd0->phase.kind, PhaseKind::Idle);
}

TEST_F(SpiProtocol, ReadPastTheEndEndsInTheCrcOfOnes) {
    const Bytes got = ask(17, 1000, 519);
    EXPECT_EQ(got[2], 0x01);
    // `packet` uses the same crc16 as the code under test, so this pins the value for 512 FF bytes
    // as literals. The CRC starts at 3 + 2 + 512 = 517.
    EXPECT_EQ(got[517], 0x7F);
    EXPECT_EQ(got[518], 0xA1);
}

TEST_F(SpiProtocol, MultiBlockReadStreamsUntilCmd12) {
    initialise();
    const Bytes got = ask(18, 7, 3 + 2 * 516);
    EXPECT_EQ(got, cat({{0xFF, 0xFF, 0x00}, packet(pattern(7)), packet(pattern(8))}));
    // `ask` also expects FF for each of CMD12's six bytes, so the stream has to stop at once:
    // otherwise the start token of sector 9 would show up as the second byte. The second 00 in the
    // answer is a busy byte after R1.
    EXPECT_EQ(ask(12, 0, 5), (Bytes{0xFF, 0xFF, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(send(ff(2)), ff(2));
    EXPECT_EQ(spi.sd0->phase.kind, PhaseKind::Idle);
    EXPECT_EQ(*fake->flushes, 1) << "CMD12 flushes";
}

TEST_F(SpiProtocol, MultiBlockWriteTakesBlocksUntilTheStopToken) {
    initialise();
    EXPECT_EQ(ask(25, 10, 3), (Bytes{0xFF, 0xFF, 0x00}));
    const Bytes a(512, 0xA5), b(512, 0x5A);
    for (const Bytes* block : {&a, &b}) {
        // Multi-block writes start each block with FC, not FE. Both blocks carry the same made-up
        // CRC 12 34 and are accepted, so the card must not verify it.
        EXPECT_EQ(send(cat({{0xFF, 0xFC}, *block, {0x12, 0x34}})), ff(516));
        // 05 means the block was accepted, 00 is one busy byte and FF is ready again.
        EXPECT_EQ(send(ff(3)), (Bytes{0x05, 0x00, 0xFF}));
        // CMD12 bytes while the next token is awaited are ignored.
        EXPECT_EQ(send(command(12, 0)), ff(6));
        EXPECT_EQ(spi.sd0->phase.kind, PhaseKind::WriteMulti);
    }
    EXPECT_EQ(send({0xFD, 0xFF, 0xFF, 0xFF}), (Bytes{0xFF, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ((*fake->data)[10], a);
    EXPECT_EQ((*fake->data)[11], b);
    // Two entries show that the ignored CMD12 bytes and the stop token stored nothing extra.
    EXPECT_EQ(fake->data->size(), 2u);
    EXPECT_EQ(*fake->flushes, 1);
    EXPECT_EQ(spi.sd0->sectors_written, 2u);
}

TEST_F(SpiProtocol, SingleWriteThenReadBack) {
    initialise();
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ask(24, 3, 3);
    EXPECT_EQ(send(cat({{0xFF, 0xFE}, data, {0, 0}})), ff(516));
    EXPECT_EQ(send(ff(4)), (Bytes{0x05, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(ask(17, 3, 519), cat({{0xFF, 0xFF, 0x00}, packet(data)}));
}

TEST_F(SpiProtocol, FailedHostWriteAnswersWriteError) {
    insert(std::make_unique<FakeStore>(64, true));
    initialise();
    ask(24, 3, 3);
    send(cat({{0xFE}, ff(514)}));
    EXPECT_EQ(send(ff(3)), (Bytes{0x0D, 0x00, 0xFF}));
    // The counter goes up even though the store refused the sector.
    EXPECT_EQ(spi.sd0->sectors_written, 1u);
}

// A card is as large as its image: a write past the last sector is refused, and neither the image nor the
// overlay grows.
TEST_F(SpiProtocol, WritesPastTheLastSectorAnswerWriteErrorAndLeaveTheImage) {
    sd_test::TempDir dir;
    const Bytes original(64 * 512, 0x3C);  // 32 KiB: sectors 0 to 63
    struct Case {
        uint32_t sector;
        uint8_t token;
    };
    // 63 is the last valid sector and 64 the first invalid one. 0xFFFFFFFF would wrap to 0 in a
    // bounds check that adds 1 in 32 bits.
    const Case cases[] = {{63, 0x05}, {64, 0x0D}, {65, 0x0D}, {0x00FFFFFF, 0x0D}, {0xFFFFFFFF, 0x0D}};
    for (const bool copy_on_write : {false, true}) {
        // Written anew for each mode, since the write-through round changes sector 63 in the file.
        sd_test::write_file(dir / "small.img", original);
        auto card = SdCard::open(dir / "small.img", copy_on_write);
        ASSERT_TRUE(card) << card.error().message();
        // This destroys the fixture's FakeStore, so `fake` must not be used from here on.
        spi.sd0 = std::move(*card);
        initialise();
        for (const Case& c : cases) {
            ask(24, c.sector, 3);
            send(cat({{0xFE}, Bytes(512, 0xA7), {0, 0}}));
            EXPECT_EQ(send(ff(3)), (Bytes{c.token, 0x00, 0xFF})) << "sector " << c.sector << " cow " << copy_on_write;
        }
        const Bytes block(512, 0xA7);
        // Calls the store directly, so a bounds check higher up in the card cannot hide a store
        // that would grow the file.
        EXPECT_FALSE(spi.sd0->store->write_sector(64, std::span<const uint8_t, 512>(block.data(), 512)))
            << "the store itself refuses it";
        spi.sd0->flush_store();
        EXPECT_EQ(std::filesystem::file_size(dir / "small.img"), original.size()) << "cow " << copy_on_write;
        EXPECT_EQ(spi.sd0->write_overlay.size(), copy_on_write ? 1u : 0u) << "only sector 63 is kept";
        // The card is destroyed before the image is read, so anything written on closing is
        // compared too.
        spi.sd0.reset();
        const Bytes after = sd_test::read_file(dir / "small.img");
        ASSERT_EQ(after.size(), original.size());
        const Bytes head(after.begin(), after.end() - 512);
        EXPECT_EQ(head, Bytes(original.begin(), original.end() - 512));
        // With copy-on-write the accepted write to sector 63 stays out of the file, which keeps
        // 3C; without it the file holds A7.
        EXPECT_EQ(Bytes(after.end() - 512, after.end()), copy_on_write ? Bytes(512, 0x3C) : Bytes(512, 0xA7));
    }
}

TEST_F(SpiProtocol, WriteThroughDropsTheOverlayCopy) {
    spi.sd0->write_overlay[4] = Bytes(512, 0x11);
    EXPECT_EQ(ask(17, 4, 519), cat({{0xFF, 0xFF, 0x01}, packet(Bytes(512, 0x11))})) << "the overlay is read first";
    ask(24, 4, 3);
    send(cat({{0xFE}, Bytes(512, 0x22), {0, 0}}));
    EXPECT_EQ(send(ff(3)), (Bytes{0x05, 0x00, 0xFF}));
    // Reads look in the overlay first, so an entry left behind would keep returning 11 after 22
    // was written to the store.
    EXPECT_TRUE(spi.sd0->write_overlay.empty());
    EXPECT_EQ(ask(17, 4, 519), cat({{0xFF, 0xFF, 0x01}, packet(Bytes(512, 0x22))}));
}

TEST_F(SpiProtocol, EveryThousandTwentyFourthWriteFlushes) {
    SdCard& card = *spi.sd0;
    const Bytes data(512, 1);
    // The same sector is written each time: the flush counts writes, not distinct sectors.
    for (int i = 0; i < 1023; ++i) card.write_block(1, std::span<const uint8_t, 512>(data.data(), 512));
    EXPECT_EQ(*fake->flushes, 0);
    card.write_block(1, std::span<const uint8_t, 512>(data.data(), 512));
    EXPECT_EQ(*fake->flushes, 1);
    EXPECT_EQ(card.writes_since_flush, 0u);
    // Makes the count non-zero again, as otherwise the check after CMD12 would pass without any
    // reset.
    card.write_block(1, std::span<const uint8_t, 512>(data.data(), 512));
    ask(12, 0, 5);
    EXPECT_EQ(card.writes_since_flush, 0u) << "CMD12 resets the count";
}

TEST_F(SpiProtocol, UnknownCommandsAnswerIllegal) {
    sd_test::LogCapture log({"sdcard::protocol"});
    // The expected R1 is exactly 04, without the idle bit 01, although this card was not
    // initialised.
    EXPECT_EQ(ask(5, 0x1234, 3), (Bytes{0xFF, 0xFF, 0x04}));
    EXPECT_TRUE(log.has("warning|[sdcard] unimplemented CMD5 arg=$00001234"));
    EXPECT_EQ(spi.sd0->last_command, 5);
    ask(55, 0, 3);
    EXPECT_EQ(ask(6, 2, 3), (Bytes{0xFF, 0xFF, 0x04}));
    EXPECT_TRUE(log.has("warning|[sdcard] unimplemented ACMD6 arg=$00000002"));
    EXPECT_TRUE(log.has("debug|[sdcard] ACMD6 arg=$00000002 \u2192 R1=$04"));
}

TEST_F(SpiProtocol, ChipSelectPicksTheCard) {
    spi.sd1.emplace();
    struct Case {
        uint8_t cs;
        int card;  // -1 none
    };
    // Select lines are active low: bit 0 clear picks card 0, bit 1 clear picks card 1. With both
    // clear card 0 wins, and with both set neither card answers.
    for (const Case c : {Case{0x02, 0}, Case{0x00, 0}, Case{0x01, 1}, Case{0x03, -1}}) {
        spi.cs = c.cs;
        // Clears the Responding phase left by the previous case. The phase has to tell the cards
        // apart, because the command bytes return FF in every case.
        spi.sd0->phase = {};
        spi.sd1->phase = {};
        const uint32_t before = spi.transfers;
        EXPECT_EQ(send(command(0, 0)), ff(6));
        EXPECT_EQ(spi.transfers, before + 6);
        EXPECT_EQ(spi.sd0->phase.kind == PhaseKind::Responding, c.card == 0) << "cs " << int{c.cs};
        EXPECT_EQ(spi.sd1->phase.kind == PhaseKind::Responding, c.card == 1) << "cs " << int{c.cs};
    }
}

TEST_F(SpiProtocol, DeselectDropsTheTransferButNothingElse) {
    spi.set_chip_select(0x02);
    ask(55, 0, 1);  // CMD55 sent, its answer half read
    // An arbitrary marker, to show that deselecting leaves the counters alone.
    spi.sd0->sectors_read = 9;
    spi.set_chip_select(0x02);
    EXPECT_EQ(spi.cs_writes, 2u);
    EXPECT_EQ(spi.sd0->phase.kind, PhaseKind::Responding) << "the same value resets nothing";
    EXPECT_TRUE(spi.sd0->app_cmd);
    spi.set_chip_select(0x03);
    EXPECT_EQ(spi.sd0->phase.kind, PhaseKind::Idle);
    EXPECT_FALSE(spi.sd0->app_cmd);
    EXPECT_EQ(spi.sd0->sectors_read, 9u);
    EXPECT_EQ(spi.cs, 0x03);
}

}  // namespace
