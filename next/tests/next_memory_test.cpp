// The Next's memory map: the reset mapping and the last-RAM-byte latch, the legacy paging ports and NextRegs
// 0x8C/0x8E/0x8F, the +3 special configurations, configuration mode, the boot ROM, divMMC and Layer 2 overlays,
// the paging and memory-write debug events, the Machine memory operations and the bounds of physical accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "next/next_machine.h"

namespace {

// A byte per physical address; a run of 16 identifies its place, so a wrong mapping reads other bytes.
uint8_t pattern(uint32_t a) { return static_cast<uint8_t>(((a * 0x9E3779B1u) >> 24) ^ a); }

// Physical memory gets the pattern from end to end, ROM and overlay areas included, so an expected
// byte follows from its address alone. The loop stores into the RAM vector directly, so no paging
// or write protection gets in the way.
void fill_pattern(NextHardware& hw) {
    auto& ram = hw.bus.memory.ram;
    for (uint32_t a = 0; a < ram.size(); ++a) ram[a] = pattern(a);
}

// Sixteen opcode fetches from a: each one re-derives the overlays first, as the CPU's fetch does.
std::vector<uint8_t> fetched(NextHardware& hw, uint16_t a) {
    std::vector<uint8_t> out;
    // The cast wraps the address at 64 KiB. The highest start used here, 0xFFF0, ends exactly at
    // 0xFFFF.
    for (uint16_t i = 0; i < 16; ++i) out.push_back(hw.fetch(static_cast<uint16_t>(a + i)));
    return out;
}

// The caller must keep at + 16 inside the memory, because nothing here checks it. The bytes are
// taken as they are now, not recomputed from pattern(), so a comparison still holds after an
// earlier write has changed them.
std::vector<uint8_t> physical(const NextHardware& hw, uint32_t at) {
    const auto& ram = hw.bus.memory.ram;
    return {ram.begin() + at, ram.begin() + at + 16};
}

// The physical addresses that write(v) changes; it runs with two values, so a target already holding one of
// them still shows up.
template <class Write>
std::vector<uint32_t> changed_by(NextHardware& hw, Write&& write) {
    std::vector<uint32_t> out;
    for (uint8_t v : {uint8_t{0x5A}, uint8_t{0xA5}}) {
        // The copy is taken anew for each value, so the second pass compares against memory that
        // already holds the first. A target that held 0x5A before the call is missed in the first
        // pass and found in the second, when it turns to 0xA5. The targets keep 0xA5 afterwards,
        // so pattern() no longer describes them.
        const std::vector<uint8_t> before = hw.bus.memory.ram;
        write(v);
        const auto& after = hw.bus.memory.ram;
        EXPECT_EQ(after.size(), before.size());
        auto a = after.begin();
        auto b = before.begin();
        while (true) {
            // Each round resumes just after the last difference, so one sweep over the memory
            // finds them all. The sizes must match, which the check above the loop reports on.
            std::tie(a, b) = std::mismatch(a, after.end(), b, before.end());
            if (a == after.end() || b == before.end()) break;
            const auto at = static_cast<uint32_t>(a - after.begin());
            // A normal target differs in both passes, and this keeps it from being listed twice.
            if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
            ++a, ++b;
        }
    }
    // An address found only in the second pass is appended after higher ones, so without the sort
    // the callers' comparisons with ascending lists could fail.
    std::sort(out.begin(), out.end());
    return out;
}

// Where CPU writes to the given addresses land.
std::vector<uint32_t> cpu_writes_land_at(NextHardware& hw, std::initializer_list<uint16_t> addrs) {
    // The addresses all receive the same value within a pass, so the result tells which places
    // changed but not which address reached which place.
    return changed_by(hw, [&](uint8_t v) {
        for (uint16_t a : addrs) hw.write_mem(a, v, 0);
    });
}

// Pages are 8 KiB and banks 16 KiB, counted from the start of RAM, which lies above the ROM and
// overlay areas. Page 10 and bank 5 are the same place: 0x40000 + 10 * 0x2000 = 0x54000.
constexpr uint32_t ram_page(uint32_t p) { return kNextRamBase + p * 0x2000u; }
constexpr uint32_t ram_bank(uint32_t b) { return kNextRamBase + b * 0x4000u; }

// Each test gets a fresh machine built without a boot image, so it starts in configuration mode
// with the boot ROM inactive. A test of ordinary ROM paging has to leave that mode first, or the
// configuration window covers the ROM slots.
class NextMemory : public testing::Test {
protected:
    // The machine is already constructed when this runs, so the pattern replaces whatever
    // construction left in memory.
    void SetUp() override { fill_pattern(hw()); }
    NextHardware& hw() { return m->hardware(); }
    // This is a reference to the live array and follows later paging. A test that needs the
    // earlier state copies it, as "const auto mmu_before = mmu()" does, since auto drops the
    // reference.
    const std::array<uint8_t, 8>& mmu() { return hw().bus.memory.mmu; }
    // Configuration mode ended with machine type 3, as the boot firmware leaves a 128K/+3 machine.
    void leave_config_mode() { hw().nextreg_write(0x03, 0x03); }

    std::unique_ptr<SpectrumNextMachine> m = std::make_unique<SpectrumNextMachine>();
};

TEST_F(NextMemory, ResetMmuShowsRomBank0AndRamBanks5_2_0) {
    hw().nextreg_write(0x04, 5);  // the configuration window must not outlive configuration mode
    leave_config_mode();
    ASSERT_FALSE(hw().bus.nr_03_config_mode);
    EXPECT_EQ(hw().bus.nr_03_machine_type, 3);
    // 0xFF marks a slot as ROM, and the other entries are 8 KiB RAM pages. Bank 5 appears as pages
    // 10 and 11, bank 2 as 4 and 5, bank 0 as 0 and 1.
    EXPECT_EQ(mmu(), (std::array<uint8_t, 8>{0xFF, 0xFF, 10, 11, 4, 5, 0, 1}));
    for (uint8_t slot = 0; slot < 8; ++slot) EXPECT_EQ(hw().read_nextreg(0x50 + slot), mmu()[slot]) << int{slot};
    // The ROM slots read from physical address 0, and RAM slots from their page. For 0xA000 that
    // is slot 5 with page 5: 0x40000 + 5 * 0x2000 = 0x4A000.
    const std::pair<uint16_t, uint32_t> cases[] = {{0x0000, 0x00000}, {0x2000, 0x02000}, {0x3FF0, 0x03FF0},
                                                   {0x4000, 0x54000}, {0x6000, 0x56000}, {0x8000, 0x48000},
                                                   {0xA000, 0x4A000}, {0xC000, 0x40000}, {0xFFF0, 0x43FF0}};
    for (const auto& [addr, phys] : cases)
        EXPECT_EQ(fetched(hw(), addr), physical(hw(), phys)) << std::hex << "address 0x" << addr;
}

// A slot above 0x4000 that is marked as ROM has no memory behind it, so a read returns the byte
// that the last RAM read left in the latch. The order of the reads below is therefore part of the
// test.
TEST_F(NextMemory, RomMarkedSlotAbove0x4000ReadsTheLastRamByteAndTakesNoWrites) {
    leave_config_mode();
    ASSERT_TRUE(m->set_mmu_slot(2, 0xFF));
    // The two latch values must differ, or the later reads could not tell an updated latch from a
    // stale one.
    ASSERT_NE(pattern(0x48123), pattern(0x40777));
    // This loads the latch: 0x8123 is in slot 4 with page 4, so the byte comes from 0x48000 +
    // 0x123.
    EXPECT_EQ(hw().read_mem(0x8123), pattern(0x48123));
    EXPECT_EQ(hw().read_mem(0x4000), pattern(0x48123));
    EXPECT_EQ(hw().read_mem(0x0001), pattern(0x00001));  // a ROM read leaves the latch alone
    // The other end of the slot gives the same byte, so the address inside the slot plays no part.
    EXPECT_EQ(hw().read_mem(0x5FFF), pattern(0x48123));
    // A second RAM read, through page 0 at 0x40777, replaces the latch, and the next read of slot
    // 2 has to follow it.
    EXPECT_EQ(hw().read_mem(0xC777), pattern(0x40777));
    EXPECT_EQ(hw().read_mem(0x4ABC), pattern(0x40777));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x4000, 0x5FFF}), std::vector<uint32_t>{});
}

TEST_F(NextMemory, Port7ffdPagesTheTopBankTheRomAndTheShadowScreen) {
    leave_config_mode();
    // 0x17 is bank 7 in bits 2-0 plus the ROM bit, 0x10, with the screen bit, 0x08, clear. Bank 7
    // becomes pages 14 and 15.
    hw().out(0x7FFD, 0x17);
    EXPECT_EQ(mmu()[6], 14);
    EXPECT_EQ(mmu()[7], 15);
    EXPECT_EQ(hw().read_nextreg(0x56), 14);
    EXPECT_EQ(hw().read_nextreg(0x57), 15);
    // The ROM bit changes the ROM bank behind slots 0 and 1, while their MMU entries stay at the
    // ROM marker. The fetch from 0x0000 below shows the change, from physical 0x4000.
    EXPECT_EQ(mmu()[0], 0xFF);
    EXPECT_EQ(mmu()[1], 0xFF);
    EXPECT_TRUE(hw().bus.port_7ffd_rom_bit);
    EXPECT_EQ(hw().bus.memory.rom_bank, 1);
    EXPECT_FALSE(hw().bus.shadow_screen);
    EXPECT_EQ(fetched(hw(), 0xC000), physical(hw(), ram_bank(7)));
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x4000));

    // 0x0A is bank 2 with the screen bit set and the ROM bit clear, so slot 6 gets page 4 and the
    // ROM goes back to bank 0.
    hw().out(0x7FFD, 0x0A);
    EXPECT_EQ(mmu()[6], 4);
    EXPECT_EQ(hw().bus.memory.rom_bank, 0);
    EXPECT_TRUE(hw().bus.shadow_screen);
}

// One write tried after paging has been locked. The first two fields set the mapping mode that
// decides whether the lock counts, and the predicate tells from the bus state whether the write
// was taken.
struct LockCase {
    uint8_t nr8f;
    uint8_t eff7;
    uint16_t port;
    uint8_t value;
    // Each port keeps its value in a different bus field, so the case brings its own check. The
    // predicates must be false before the write, or a refused write would look accepted.
    bool (*took)(const SpectrumNextBus&);
    bool accepted;
    const char* what;
};

bool bank_lo_is_3(const SpectrumNextBus& b) { return b.port_7ffd_bank_lo == 3; }
bool dffd_is_1(const SpectrumNextBus& b) { return b.port_dffd_bank_hi == 1; }
bool plus3_rom_bit(const SpectrumNextBus& b) { return b.port_1ffd_rom_bit; }
bool eff7_bit_3(const SpectrumNextBus& b) { return b.port_eff7_reg_3; }

class NextPagingLock : public NextMemory, public testing::WithParamInterface<LockCase> {};

TEST_P(NextPagingLock, RefusesLegacyPagingUntilAReset) {
    const LockCase& c = GetParam();
    leave_config_mode();
    // The mode registers are set before the lock, so the lock is in force for nothing but the
    // write under test.
    hw().nextreg_write(0x8F, c.nr8f);
    hw().out(0xEFF7, c.eff7);
    // Bit 5 sets the lock, and the zero bank and ROM bits leave the predicates false. The lock
    // flag is set in mapping mode 3 as well; that mode ignores it when a port is written.
    hw().out(0x7FFD, 0x20);
    ASSERT_TRUE(hw().bus.port_7ffd_locked);
    const auto mmu_before = mmu();
    const uint8_t rom_before = hw().bus.memory.rom_bank;
    hw().out(c.port, c.value);
    EXPECT_EQ(c.took(hw().bus), c.accepted) << c.what;
    // An accepted write may move pages or change the ROM bank, so the unchanged map is required of
    // refused writes alone.
    if (!c.accepted) {
        EXPECT_EQ(mmu(), mmu_before) << c.what;
        EXPECT_EQ(hw().bus.memory.rom_bank, rom_before) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, NextPagingLock,
    testing::Values(LockCase{0, 0, 0x7FFD, 0x03, bank_lo_is_3, false, "0x7FFD locked"},
                    LockCase{0, 0, 0xDFFD, 0x01, dffd_is_1, false, "0xDFFD locked"},
                    LockCase{0, 0, 0x1FFD, 0x04, plus3_rom_bit, false, "0x1FFD locked"},
                    LockCase{2, 0, 0x7FFD, 0x03, bank_lo_is_3, false, "mapping mode 2 keeps the lock"},
                    LockCase{3, 0x04, 0x7FFD, 0x03, bank_lo_is_3, false, "mode 3 with 0xEFF7 bit 2 keeps the lock"},
                    LockCase{3, 0, 0x7FFD, 0x03, bank_lo_is_3, true, "mode 3: 0x7FFD ignores the lock"},
                    LockCase{3, 0, 0xDFFD, 0x01, dffd_is_1, true, "mode 3: 0xDFFD ignores the lock"},
                    LockCase{3, 0, 0x1FFD, 0x04, plus3_rom_bit, true, "mode 3: 0x1FFD ignores the lock"},
                    LockCase{0, 0, 0xEFF7, 0x08, eff7_bit_3, true, "0xEFF7 is never locked"}));

TEST_F(NextMemory, ResetsClearThePagingLock) {
    for (uint8_t action : {uint8_t{0}, uint8_t{1}}) {
        leave_config_mode();
        // 0x27 selects bank 7 and locks in the same write. The following 0x01 is refused, so slot
        // 6 still shows page 14 rather than page 2.
        hw().out(0x7FFD, 0x27);
        hw().out(0x7FFD, 0x01);
        ASSERT_EQ(mmu()[6], 14) << "locked before reset " << int{action};
        m->machine_action(action);
        EXPECT_FALSE(hw().bus.port_7ffd_locked);
        EXPECT_EQ(mmu()[6], 0);
        // The steps before the reset are repeated so that the same 0x01 write now goes through and
        // gives bank 1, page 2. The loop then uses the same machine for the second reset action.
        leave_config_mode();
        hw().out(0x7FFD, 0x01);
        EXPECT_EQ(mmu()[6], 2) << "after reset " << int{action};
    }
}

// One all-RAM configuration in both of its encodings. Port 0x1FFD turns it on with bit 0 and
// numbers it in bits 2-1; NextReg 0x8E uses bit 2 and bits 1-0. Configuration 2 is thus 0x05 on
// the port and 0x06 in the register, and both give pages 8 to 13, then 6 and 7.
struct SpecialCase {
    uint8_t port_1ffd;
    uint8_t nr8e;
    std::array<uint8_t, 8> mmu;
};

class NextSpecialPaging : public NextMemory, public testing::WithParamInterface<SpecialCase> {
protected:
    void expect_all_ram() {
        const SpecialCase& c = GetParam();
        EXPECT_EQ(mmu(), c.mmu);
        for (uint8_t slot = 0; slot < 8; ++slot) EXPECT_EQ(hw().read_nextreg(0x50 + slot), c.mmu[slot]);
        // The two lowest slots are fetched because they show ROM in the normal map. A wrong
        // pattern here means that ROM or an overlay still covers the RAM page.
        EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), ram_page(c.mmu[0])));
        EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), ram_page(c.mmu[1])));
    }
    // Expects ROM in the lower two slots, banks 5 and 2 in the middle and the given bank at the
    // top. Bank 3, for instance, has to show as pages 6 and 7.
    void expect_normal_map(uint8_t top_bank) {
        const auto top = static_cast<uint8_t>(2 * top_bank);
        EXPECT_EQ(mmu(), (std::array<uint8_t, 8>{0xFF, 0xFF, 10, 11, 4, 5, top, static_cast<uint8_t>(top + 1)}))
            << "0x7FFD bank " << int{top_bank};
        EXPECT_EQ(fetched(hw(), 0x4000), physical(hw(), ram_bank(5)));
        EXPECT_EQ(fetched(hw(), 0x8000), physical(hw(), ram_bank(2)));
        EXPECT_EQ(fetched(hw(), 0xC000), physical(hw(), ram_bank(top_bank)));
    }
};

TEST_P(NextSpecialPaging, ByPort1ffd) {
    leave_config_mode();
    hw().out(0x1FFD, GetParam().port_1ffd);
    expect_all_ram();
    hw().out(0x1FFD, 0x00);  // back to ROM at the bottom, banks 5 and 2, and the 0x7FFD bank at the top
    expect_normal_map(0);
    // Paging through 0x7FFD has to work again once the special configuration is off, so a plain
    // bank change follows.
    hw().out(0x7FFD, 0x03);
    expect_normal_map(3);
}

TEST_P(NextSpecialPaging, ByNextReg8e) {
    leave_config_mode();
    hw().nextreg_write(0x8E, GetParam().nr8e);
    expect_all_ram();
    // With bit 2 clear the special configuration ends. Bit 3 is clear too, so the bank is not
    // taken from this value; it is still 0 from the reset.
    hw().nextreg_write(0x8E, 0x00);
    expect_normal_map(0);
}

INSTANTIATE_TEST_SUITE_P(Configurations, NextSpecialPaging,
                         testing::Values(SpecialCase{0x01, 0x04, {0, 1, 2, 3, 4, 5, 6, 7}},
                                         SpecialCase{0x03, 0x05, {8, 9, 10, 11, 12, 13, 14, 15}},
                                         SpecialCase{0x05, 0x06, {8, 9, 10, 11, 12, 13, 6, 7}},
                                         SpecialCase{0x07, 0x07, {8, 9, 14, 15, 12, 13, 6, 7}}));

// The values of the paging registers and the 16 KiB bank they should combine to. The bank is
// checked as two 8 KiB pages, 2 * bank and 2 * bank + 1.
struct TopBankCase {
    uint8_t nr8f;
    uint8_t eff7;
    uint8_t dffd;
    uint8_t v7ffd;
    unsigned bank;
    const char* what;
};

class NextTopBank : public NextMemory, public testing::WithParamInterface<TopBankCase> {};

// NextReg 0x8F comes last, so its own refresh has to bring the bank in.
TEST_P(NextTopBank, FollowsTheMappingMode) {
    const TopBankCase& c = GetParam();
    leave_config_mode();
    hw().out(0xEFF7, c.eff7);
    hw().out(0xDFFD, c.dffd);
    // This port comes after 0xDFFD because 0x63 also sets the lock bit while the mapping mode is
    // still 0. A later 0xDFFD write would be refused.
    hw().out(0x7FFD, c.v7ffd);
    hw().nextreg_write(0x8F, c.nr8f);
    EXPECT_EQ(mmu()[6], 2 * c.bank) << c.what;
    EXPECT_EQ(mmu()[7], 2 * c.bank + 1) << c.what;
    EXPECT_EQ(hw().read_nextreg(0x56), 2 * c.bank) << c.what;
    EXPECT_EQ(fetched(hw(), 0xC000), physical(hw(), ram_bank(c.bank))) << c.what;
}

// The sums behind the banks: 3 * 8 + 5 = 29 and 13 * 8 + 7 = 111, whose pages 222 and 223 are the
// last RAM pages. 0xC2 has 3 in bits 7-6, so Pentagon 512 gives 3 * 8 + 2 = 26. 0x63 has bit 5 set
// and 1 in bits 7-6, so Pentagon 1024 gives 32 + 8 + 3 = 43.
INSTANTIATE_TEST_SUITE_P(
    Modes, NextTopBank,
    testing::Values(TopBankCase{0, 0, 0x03, 0x05, 29, "0xDFFD x 8 + 0x7FFD bits 2-0"},
                    TopBankCase{0, 0, 0x0D, 0x07, 111, "the highest bank below the ROM marker"},
                    TopBankCase{1, 0, 0x01, 0xC2, 10, "mode 1 as mode 0: 0x7FFD bits 7-6 unused"},
                    TopBankCase{2, 0, 0x01, 0xC2, 26, "Pentagon 512: 0x7FFD bits 7-6 x 8, 0xDFFD unused"},
                    TopBankCase{3, 0, 0x01, 0x63, 43, "Pentagon 1024: bit 5 x 32 + bits 7-6 x 8"},
                    TopBankCase{3, 0x04, 0x01, 0x63, 11, "mode 3 with 0xEFF7 bit 2: the 0xDFFD formula"}));

TEST_F(NextMemory, PortEff7Bit3PutsRam0And1UnderTheRom) {
    leave_config_mode();
    hw().out(0xEFF7, 0x08);
    EXPECT_EQ(mmu()[0], 0);
    EXPECT_EQ(mmu()[1], 1);
    EXPECT_EQ(hw().read_nextreg(0x51), 1);
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), ram_page(0)));
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), ram_page(1)));
    // The pages are ordinary RAM and take writes at 0x0010, unlike the ROM they replace.
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0010}), std::vector<uint32_t>{ram_page(0) + 0x10});
    hw().out(0xEFF7, 0x00);
    EXPECT_EQ(mmu()[0], 0xFF);
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x0000));
}

TEST_F(NextMemory, NextReg8eSetsThe128KAndPlus3PagingAtOnce) {
    leave_config_mode();
    // 0xD9 is 1101 1001 in binary: bit 7 is the 0xDFFD bit, bits 6-4 hold 5, bit 3 allows the bank
    // change and bit 0 is the ROM bit. The bank is 8 + 5 = 13, pages 26 and 27.
    hw().nextreg_write(0x8E, 0xD9);  // bank 5 + 0xDFFD bit 0, 128K ROM bit set
    EXPECT_EQ(mmu()[6], 26);
    EXPECT_EQ(mmu()[7], 27);
    EXPECT_EQ(hw().bus.memory.rom_bank, 1);
    EXPECT_EQ(hw().read_nextreg(0x8E), 0xD9);
    EXPECT_EQ(fetched(hw(), 0xC000), physical(hw(), ram_bank(13)));

    // The ROM bank becomes 2 because bit 1 is set and bit 0 is clear. The register reads back
    // 0xDA: the kept bank in the upper bits, bit 3 as 1, and the new ROM bits.
    hw().nextreg_write(0x8E, 0x02);  // bit 3 clear: the bank stays; the ROM bits are taken
    EXPECT_EQ(mmu()[6], 26);
    EXPECT_EQ(hw().bus.memory.rom_bank, 2);
    EXPECT_EQ(hw().read_nextreg(0x8E), 0xDA);
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x8000));

    // Bits 1-0 now number the configuration, here 1, whose first page is 8. If bit 0 were still
    // taken as the ROM bit, the flag checked below would be set.
    hw().nextreg_write(0x8E, 0x05);  // bit 2 set: special paging, and the 128K ROM bit is not touched
    EXPECT_FALSE(hw().bus.port_7ffd_rom_bit);
    EXPECT_EQ(mmu()[0], 8);
}

struct RomBankCase {
    uint8_t v7ffd;
    uint8_t v1ffd;
    uint8_t nr8c;
    uint8_t rom_bank;
};

// Without an override the ROM bank is twice bit 2 of 0x1FFD plus bit 4 of 0x7FFD, so 0x04 and 0x10
// give 3. When bits 5-4 of NextReg 0x8C are not both 0 they replace that number, so 0x20 turns the
// same port values into bank 2.
TEST_F(NextMemory, NextReg8cBits5And4OverrideTheRomBank) {
    const RomBankCase cases[] = {{0x10, 0x00, 0x00, 1}, {0x10, 0x04, 0x00, 3}, {0x00, 0x04, 0x00, 2},
                                 {0x00, 0x00, 0x10, 1}, {0x10, 0x00, 0x20, 2}, {0x00, 0x00, 0x30, 3},
                                 {0x10, 0x04, 0x20, 2}};
    for (const RomBankCase& c : cases) {
        // The cases share one machine, so a reset has to clear the ports and the override of the
        // case before.
        m->reset();
        leave_config_mode();
        hw().out(0x7FFD, c.v7ffd);
        hw().out(0x1FFD, c.v1ffd);
        hw().nextreg_write(0x8C, c.nr8c);
        EXPECT_EQ(hw().bus.memory.rom_bank, c.rom_bank) << "0x8C = " << int{c.nr8c};
        EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), c.rom_bank * 0x4000u)) << "0x8C = " << int{c.nr8c};
    }
}

// One setting of NextReg 0x8C with the 128K ROM bit. Reads and writes are listed apart because the
// register maps the alternate ROM for one or the other, not for both.
struct AltRomCase {
    uint8_t nr8c;
    uint8_t v7ffd;
    uint32_t read_at;                 // what 0x0000 shows; 0x2000 shows the next 8 KiB
    std::vector<uint32_t> writes_at;  // where CPU writes of 0x0100 and 0x2100 land
    const char* what;
};

class NextAltRom : public NextMemory, public testing::WithParamInterface<AltRomCase> {};

TEST_P(NextAltRom, ReadsAndWritesTheAlternateRom) {
    const AltRomCase& c = GetParam();
    leave_config_mode();
    hw().out(0x7FFD, c.v7ffd);
    hw().nextreg_write(0x8C, c.nr8c);
    EXPECT_EQ(hw().bus.altrom_en, (c.nr8c & 0x80) != 0) << c.what;
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), c.read_at)) << c.what;
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), c.read_at + 0x2000)) << c.what;
    // Offsets 0x0100 and 0x2100 test both 8 KiB halves. An empty list means that the write is
    // dropped, as for ROM; it must not reach the alternate ROM through its read mapping.
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0100, 0x2100}), c.writes_at) << c.what;
}

// Bit 7 enables the alternate ROM and bit 6 turns it from reads to writes. ROM 0 is at 0x18000 and
// ROM 1 at 0x1C000. In the last case 0xF0 has 3 in bits 5-4, so reads come from ROM bank 3 at
// 0xC000, while bit 5 sends the writes to ROM 1.
INSTANTIATE_TEST_SUITE_P(
    NextReg8c, NextAltRom,
    testing::Values(AltRomCase{0x80, 0x00, 0x18000, {}, "read mapping, 128K ROM bit clear: ROM 0"},
                    AltRomCase{0x80, 0x10, 0x1C000, {}, "read mapping, 128K ROM bit set: ROM 1"},
                    AltRomCase{0x90, 0x10, 0x18000, {}, "bits 5-4 not both 0: bit 5 picks ROM 0"},
                    AltRomCase{0xA0, 0x00, 0x1C000, {}, "bit 5 picks ROM 1"},
                    AltRomCase{0x40, 0x00, 0x0000, {}, "bit 6 without bit 7 maps nothing"},
                    AltRomCase{0xC0, 0x00, 0x0000, {0x18100, 0x1A100}, "write mapping: reads stay on ROM bank 0"},
                    AltRomCase{0xC0, 0x10, 0x4000, {0x1C100, 0x1E100}, "write mapping, ROM bit set"},
                    AltRomCase{0xF0, 0x00, 0xC000, {0x1C100, 0x1E100}, "write mapping, bit 5 picks ROM 1"}));

TEST_F(NextMemory, AlternateRomOnlyCoversRomSlots) {
    leave_config_mode();
    hw().nextreg_write(0x8C, 0x80);
    // Slot 0 becomes RAM while slot 1 stays ROM, so the overlay has to be decided per slot. Slot 1
    // shows the upper half of alternate ROM 0, 0x18000 + 0x2000.
    ASSERT_TRUE(m->set_mmu_slot(0, 20));
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), ram_page(20)));
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x1A000));
}

struct ConfigCase {
    MemoryConfig config;
    uint8_t page;
    bool writes;
};

// The configured size limits which pages take writes, though the memory vector keeps its full
// length. With 1 MB, page 107 is the last one writable and 108 is refused; the larger settings
// take page 110 as well.
TEST_F(NextMemory, WritesThroughTheMmuStopAtTheConfiguredMemory) {
    const ConfigCase cases[] = {{MemoryConfig::OneMb, 107, true},  {MemoryConfig::OneMb, 108, false},
                                {MemoryConfig::OneMb, 110, false}, {MemoryConfig::TwoMb, 110, true},
                                {MemoryConfig::FourMb, 110, true}, {MemoryConfig::FourMb, 223, true}};
    for (const ConfigCase& c : cases) {
        hw().bus.memory.config = c.config;
        ASSERT_TRUE(m->set_mmu_slot(3, c.page));
        // The Machine writes the first two bytes of the slot and the CPU its last byte, so both
        // write paths and both ends of the page are covered.
        const auto by_machine = changed_by(hw(), [&](uint8_t v) { m->write_memory(0x6000, std::vector{v, v}); });
        const auto by_cpu = cpu_writes_land_at(hw(), {0x7FFF});
        const uint32_t at = ram_page(c.page);
        EXPECT_EQ(by_machine, (c.writes ? std::vector<uint32_t>{at, at + 1} : std::vector<uint32_t>{}))
            << "page " << int{c.page};
        EXPECT_EQ(by_cpu, c.writes ? std::vector<uint32_t>{at + 0x1FFF} : std::vector<uint32_t>{})
            << "page " << int{c.page};
    }
}

TEST_F(NextMemory, MachineMemoryOperationsTakeTheMmuRuleAloneAndWrap) {
    // Memory-write events are on for the whole address space, so the empty event list below shows
    // that Machine writes raise none.
    m->set_hook_mask(0x04, std::pair<uint16_t, uint16_t>{0x0000, 0xFFFF});
    ASSERT_TRUE(hw().bus.nr_03_config_mode);
    // Slot 0 is marked as ROM, so the MMU rule drops this write. A CPU write to the same address
    // would land in the configuration window, which is still open.
    const auto by_machine = changed_by(hw(), [&](uint8_t v) { m->write_memory(0x0100, std::vector{v}); });
    EXPECT_TRUE(by_machine.empty()) << "the configuration window is a CPU overlay";
    EXPECT_TRUE(m->take_debug_events().empty());

    ASSERT_TRUE(m->set_mmu_slot(0, 20));
    // The second byte wraps from 0xFFFF to 0x0000. It lands at the start of page 20 in slot 0, and
    // the first at the end of page 1 in slot 7.
    const auto wrapped = changed_by(hw(), [&](uint8_t v) { m->write_memory(0xFFFF, std::vector{v, v}); });
    EXPECT_EQ(wrapped, (std::vector<uint32_t>{ram_page(1) + 0x1FFF, ram_page(20)}));
    // physical() returns 16 bytes, of which the last 8 belong to page 2 and are cut off. The first
    // 8 bytes of page 20 take their place, as a read that wraps at 0xFFFF should give.
    std::vector<uint8_t> want = physical(hw(), ram_page(1) + 0x1FF8);
    want.resize(8);
    const std::vector<uint8_t> low = physical(hw(), ram_page(20));
    want.insert(want.end(), low.begin(), low.begin() + 8);
    EXPECT_EQ(m->read_memory(0xFFF8, 16), want);
}

TEST_F(NextMemory, SetMmuSlotChangesTheSlotAndItsNextRegOnly) {
    // Paging events are switched on so that the empty list at the end means something:
    // set_mmu_slot changes a page without reporting it.
    m->set_hook_mask(0x80, std::nullopt);
    const auto regs = hw().bus.next_regs.regs;
    const auto mmu_before = mmu();
    // There are eight slots, so 8 is the first invalid number. A refused call has to leave both
    // the MMU and the registers as they were.
    EXPECT_FALSE(m->set_mmu_slot(8, 0));
    EXPECT_FALSE(m->set_mmu_slot(255, 0));
    EXPECT_EQ(mmu(), mmu_before);
    EXPECT_EQ(hw().bus.next_regs.regs, regs);

    EXPECT_TRUE(m->set_mmu_slot(3, 20));
    // Comparing the whole register file with one changed entry, 0x50 + 3, catches a write to any
    // other register.
    auto want_regs = regs;
    want_regs[0x53] = 20;
    auto want_mmu = mmu_before;
    want_mmu[3] = 20;
    EXPECT_EQ(mmu(), want_mmu);
    EXPECT_EQ(hw().bus.next_regs.regs, want_regs);
    EXPECT_EQ(hw().read_nextreg(0x53), 20);
    EXPECT_TRUE(m->take_debug_events().empty());
    EXPECT_EQ(fetched(hw(), 0x6000), physical(hw(), ram_page(20)));
}

TEST_F(NextMemory, RamPageAtNamesRamSlotsOnly) {
    // Page 223 is the last RAM page and 224 the first number past it, so the two slots sit on
    // either side of the limit. Slot 1 still has the ROM marker and gives no page either.
    ASSERT_TRUE(m->set_mmu_slot(0, 223));
    ASSERT_TRUE(m->set_mmu_slot(5, 224));
    const std::pair<uint16_t, std::optional<uint8_t>> cases[] = {{0x0000, 223}, {0x1FFF, 223}, {0x2000, std::nullopt},
                                                                 {0x4000, 10},  {0x8000, 4},   {0xA000, std::nullopt},
                                                                 {0xFFFF, 1}};
    for (const auto& [addr, page] : cases) EXPECT_EQ(m->ram_page_at(addr), page) << std::hex << addr;
}

struct WriteBankCase {
    uint8_t page;
    size_t size;
    bool ok;
};

TEST_F(NextMemory, WriteBankTakesWholeRamPagesOnly) {
    const WriteBankCase cases[] = {{20, 0x2000, true},  {223, 0x2000, true}, {224, 0x2000, false}, {255, 0x2000, false},
                                   {20, 0x1FFF, false}, {20, 0x2001, false}, {20, 0, false}};
    for (const WriteBankCase& c : cases) {
        // An accepted case leaves its data in memory, so the pattern is restored before the next
        // one. Otherwise a repeated write to page 20 would not be seen as a change.
        fill_pattern(hw());
        std::vector<uint8_t> data(c.size);
        // The inverted pattern differs from the present byte at each position, so even a partial
        // write is noticed. For pages 224 and 255 the address is just a number here, and no memory
        // is read at it.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(~pattern(ram_page(c.page) + i));
        const std::vector<uint8_t> before = hw().bus.memory.ram;
        EXPECT_EQ(m->write_bank(c.page, data), c.ok) << "page " << int{c.page} << ", " << c.size << " bytes";
        if (c.ok) {
            const auto& ram = hw().bus.memory.ram;
            EXPECT_TRUE(std::equal(data.begin(), data.end(), ram.begin() + ram_page(c.page)));
        } else {
            // A refused call must change nothing anywhere, so the whole memory is compared and not
            // just the named page.
            EXPECT_EQ(hw().bus.memory.ram, before) << "page " << int{c.page} << ", " << c.size << " bytes";
        }
    }
}

struct WindowCase {
    uint8_t nr04;
    uint16_t addr;
    uint32_t phys;
};

TEST_F(NextMemory, ConfigurationModeWindowShowsTheNr04BankFromAddressZero) {
    ASSERT_TRUE(hw().bus.nr_03_config_mode);
    // The physical address is NextReg 0x04 * 0x4000 plus the CPU address. Bank 5 at 0x2000 gives
    // 0x14000 + 0x2000 = 0x16000, and 0xFF at 0x2000 gives 0x3FC000 + 0x2000 = 0x3FE000.
    const WindowCase cases[] = {{0, 0x0000, 0x00000}, {5, 0x0000, 0x14000},     {5, 0x2000, 0x16000},
                                {5, 0x3FE0, 0x17FE0}, {0x85, 0x0100, 0x214100}, {0xFF, 0x2000, 0x3FE000}};
    for (const WindowCase& c : cases) {
        hw().nextreg_write(0x04, c.nr04);
        EXPECT_EQ(fetched(hw(), c.addr), physical(hw(), c.phys)) << "NR04 " << int{c.nr04};
        // Unlike ROM, the window takes CPU writes, and they land in the same bank that reads show.
        EXPECT_EQ(cpu_writes_land_at(hw(), {static_cast<uint16_t>(c.addr + 3)}), std::vector<uint32_t>{c.phys + 3})
            << "NR04 " << int{c.nr04};
    }
    hw().nextreg_write(0x03, 0x07);  // machine type 7 keeps configuration mode
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x3FE000));
}

TEST_F(NextMemory, ConfigurationModeWindowLeavesRamSlotsAndOneMbMasksTheBank) {
    hw().nextreg_write(0x04, 5);
    // With RAM in slot 0, the window is left with slot 1, where it shows the upper half of bank 5.
    // Reads and writes of slot 0 go to page 20.
    ASSERT_TRUE(m->set_mmu_slot(0, 20));
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), ram_page(20)));
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x16000));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0100}), std::vector<uint32_t>{ram_page(20) + 0x100});

    hw().bus.memory.config = MemoryConfig::OneMb;
    // With 1 MB configured the top bit of the bank is dropped, so 0x85 is stored as 5 and shows
    // the same memory as before.
    hw().nextreg_write(0x04, 0x85);
    EXPECT_EQ(hw().bus.nr_04_romram_bank, 5);
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x16000));
}

std::vector<uint8_t> boot_image(size_t n) {
    std::vector<uint8_t> image(n);
    // Since 7 * 256 is a multiple of 256, i * 7 alone would repeat every 256 bytes; adding i >> 8
    // shifts each block by one. The first byte is 0x3C and must not be 0xFF, which would make the
    // image count as absent.
    for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>(0x3C + i * 7 + (i >> 8));
    return image;
}

TEST(NextBootRom, OverlaysTheLower16KMirroredAt0x2000AndTakesNoWrites) {
    const std::vector<uint8_t> image = boot_image(kBootRomSize);
    auto m = std::make_unique<SpectrumNextMachine>(image);
    NextHardware& hw = m->hardware();
    // The fill overwrites physical memory but not the boot image, which is kept apart from it, as
    // the fetches below show.
    fill_pattern(hw);
    ASSERT_TRUE(hw.bus.bootrom_active);
    const std::vector<uint8_t> head(image.begin(), image.begin() + 16);
    const std::vector<uint8_t> tail(image.end() - 16, image.end());
    EXPECT_EQ(fetched(hw, 0x0000), head);
    EXPECT_EQ(fetched(hw, 0x2000), head);
    // The end of the image appears at the top of the 16 KiB, so the second half is a full repeat
    // of the image.
    EXPECT_EQ(fetched(hw, 0x3FF0), tail);
    EXPECT_EQ(fetched(hw, 0x4000), physical(hw, 0x54000));
    EXPECT_EQ(cpu_writes_land_at(hw, {0x0100, 0x2100}), std::vector<uint32_t>{}) << "configuration window";
    hw.bus.layer2.map_wr_en = true;
    // Segment 3 would also cover 0x4100. That write has to reach page 10 through the MMU, and the
    // one to 0x0100 has to vanish.
    hw.bus.layer2.segment = 3;
    EXPECT_EQ(cpu_writes_land_at(hw, {0x0100, 0x4100}), std::vector<uint32_t>{ram_page(10) + 0x100})
        << "the Layer 2 write mapping stands aside while the boot ROM runs";
    hw.bus.layer2.map_wr_en = false;

    hw.nextreg_write(0x03, 0x07);  // any NextReg 0x03 write ends the boot ROM; type 7 keeps configuration mode
    EXPECT_FALSE(hw.bus.bootrom_active);
    // With the boot ROM gone, the configuration window is the next overlay down. It shows bank 0,
    // and the write at 0x0100 below lands there.
    EXPECT_EQ(fetched(hw, 0x2000), physical(hw, 0x2000));
    EXPECT_EQ(cpu_writes_land_at(hw, {0x0100}), std::vector<uint32_t>{0x0100});
}

TEST(NextBootRom, ShortImageReadsFFPastItsEndAndAnFFImageIsAbsent) {
    {
        const std::vector<uint8_t> image = boot_image(8);
        auto m = std::make_unique<SpectrumNextMachine>(image);
        std::vector<uint8_t> want(image);
        // The 16 fetches run 8 bytes past the end of the image, and those places must read 0xFF.
        want.resize(16, 0xFF);
        EXPECT_EQ(fetched(m->hardware(), 0x0000), want);
    }
    std::vector<uint8_t> image = boot_image(kBootRomSize);
    // The first byte alone decides here: the rest of the image is valid, yet the boot ROM stays
    // inactive and the configuration window shows.
    image[0] = 0xFF;
    auto m = std::make_unique<SpectrumNextMachine>(image);
    NextHardware& hw = m->hardware();
    fill_pattern(hw);
    EXPECT_FALSE(hw.bus.bootrom_active);
    EXPECT_EQ(fetched(hw, 0x0000), physical(hw, 0x0000));
}

// Each step turns the highest overlay still on off; the lower 16 KiB then shows the next one down.
TEST(NextOverlays, TakePrecedenceInTheirOrder) {
    const std::vector<uint8_t> image = boot_image(kBootRomSize);
    auto m = std::make_unique<SpectrumNextMachine>(image);
    NextHardware& hw = m->hardware();
    fill_pattern(hw);
    SpectrumNextBus& b = hw.bus;
    // The overlays are switched on through their state fields, so no port or NextReg write can end
    // one of them as a side effect. A fetch derives the overlays anew and picks the changes up.
    b.multiface.mf_enable = true;
    b.divmmc.conmem = true;
    b.layer2.map_rd_en = true;
    // Bank 9 puts the window at 0x24000, which no other step shows. Bank 5 would fall on 0x14000,
    // where the Multiface ROM is read.
    b.nr_04_romram_bank = 9;
    b.next_regs.regs[0x8C] = 0x80;
    ASSERT_TRUE(b.bootrom_active && b.nr_03_config_mode);
    EXPECT_EQ(fetched(hw, 0x0000), std::vector<uint8_t>(image.begin(), image.begin() + 16));

    // A step names the state to turn off and what the two 8 KiB halves show afterwards. The
    // lambdas capture nothing, so they convert to the plain function pointer.
    struct Step {
        void (*turn_off)(SpectrumNextBus&);
        uint32_t at_0000;
        uint32_t at_2000;
        const char* what;
    };
    // The steps add up, so the rows must stay in order of precedence. Turning off an overlay below
    // the top one would leave the visible memory unchanged and fail the next check.
    const Step steps[] = {
        {[](SpectrumNextBus& s) { s.bootrom_active = false; }, 0x14000, 0x16000, "Multiface ROM and RAM"},
        {[](SpectrumNextBus& s) { s.multiface.mf_enable = false; }, 0x10000, 0x20000, "divMMC ROM and bank 0"},
        {[](SpectrumNextBus& s) { s.divmmc.conmem = false; }, ram_bank(8), ram_bank(8) + 0x2000, "Layer 2"},
        {[](SpectrumNextBus& s) { s.layer2.map_rd_en = false; }, 0x24000, 0x26000, "configuration window"},
        {[](SpectrumNextBus& s) { s.nr_03_config_mode = false; }, 0x18000, 0x1A000, "alternate ROM"},
        {[](SpectrumNextBus& s) { s.next_regs.regs[0x8C] = 0; }, 0x0000, 0x2000, "ROM bank 0"},
    };
    for (const Step& s : steps) {
        s.turn_off(b);
        EXPECT_EQ(fetched(hw, 0x0000), physical(hw, s.at_0000)) << s.what;
        EXPECT_EQ(fetched(hw, 0x2000), physical(hw, s.at_2000)) << s.what;
    }
}

TEST_F(NextMemory, DivmmcOverlayMapsItsRomAndRamBanks) {
    leave_config_mode();
    DivMMC& d = hw().bus.divmmc;
    d.conmem = true;
    // RAM bank 5 is at 0x20000 + 5 * 0x2000 = 0x2A000 and appears at 0x2000, above the divMMC ROM.
    d.ram_bank = 5;
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x10000));
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x2A000));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0100, 0x2100}), std::vector<uint32_t>{0x2A100}) << "its ROM takes none";

    d.mapram = true;  // bank 3 stands in for the ROM, and is then read-only
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x26000));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x2100}), std::vector<uint32_t>{0x2A100});
    // Bank 3 now shows in both halves, and the write protection follows the bank, so the upper
    // half refuses writes too. Clearing mapram makes the same bank writable again.
    d.ram_bank = 3;
    EXPECT_EQ(fetched(hw(), 0x2000), physical(hw(), 0x26000));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0100, 0x2100}), std::vector<uint32_t>{});
    d.mapram = false;
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x2100}), std::vector<uint32_t>{0x26100});

    d.conmem = false;
    // Automap brings in the same overlay as conmem. With both off, the lower slots go back to ROM
    // bank 0.
    d.automap = true;
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x10000));
    d.automap = false;
    EXPECT_EQ(fetched(hw(), 0x0000), physical(hw(), 0x00000));
}

struct Layer2Case {
    uint8_t segment;
    uint8_t offset;
    bool shadow;
    uint8_t nr12;
    uint16_t addr;
    uint32_t phys;
    const char* what;
};

class NextLayer2Mapping : public NextMemory, public testing::WithParamInterface<Layer2Case> {};

TEST_P(NextLayer2Mapping, ReadsAndWritesTheLayer2Banks) {
    const Layer2Case& c = GetParam();
    leave_config_mode();
    hw().nextreg_write(0x12, c.nr12);
    // The shadow register gets a bank far from the one in 0x12, so a case that reads the wrong
    // register gets other bytes.
    hw().nextreg_write(0x13, 20);
    Layer2& l2 = hw().bus.layer2;
    l2.segment = c.segment;
    l2.paging_offset = c.offset;
    l2.map_shadow = c.shadow;
    l2.map_rd_en = true;
    EXPECT_EQ(fetched(hw(), c.addr), physical(hw(), c.phys)) << c.what;
    // Reading is turned off before writing is turned on, so the write mapping has to work by
    // itself.
    l2.map_rd_en = false;
    l2.map_wr_en = true;
    EXPECT_EQ(cpu_writes_land_at(hw(), {c.addr}), std::vector<uint32_t>{c.phys}) << c.what;
}

// The bank is the register's bank plus the segment plus the offset: 8 + 2 + 1 = 11 for segment 2
// with offset 1. Segment 3 covers 0x0000 to 0xBFFF and takes the number from the address instead,
// so 0xA100 with offset 2 gives 8 + 2 + 2 = 12, at 0x2100 inside the bank.
INSTANTIATE_TEST_SUITE_P(
    Segments, NextLayer2Mapping,
    testing::Values(Layer2Case{0, 0, false, 8, 0x0000, ram_bank(8), "segment 0"},
                    Layer2Case{0, 0, false, 8, 0x2345, ram_bank(8) + 0x2345, "segment 0, upper half"},
                    Layer2Case{1, 0, false, 8, 0x0100, ram_bank(9) + 0x100, "segment 1"},
                    Layer2Case{2, 1, false, 8, 0x2100, ram_bank(11) + 0x2100, "segment 2 with offset 1"},
                    Layer2Case{0, 0, true, 8, 0x0000, ram_bank(20), "shadow bank register 0x13"},
                    Layer2Case{0, 0, false, 0x88, 0x0010, ram_bank(8) + 0x10, "bank register bit 7 unused"},
                    Layer2Case{0, 0, false, 8, 0x4000, ram_page(10), "segment 0 leaves 0x4000 up to the MMU"},
                    Layer2Case{3, 0, false, 8, 0x0000, ram_bank(8), "segment 3 at 0x0000"},
                    Layer2Case{3, 0, false, 8, 0x4000, ram_bank(9), "segment 3 at 0x4000"},
                    Layer2Case{3, 0, false, 8, 0x6100, ram_bank(9) + 0x2100, "segment 3 at 0x6000"},
                    Layer2Case{3, 2, false, 8, 0xA100, ram_bank(12) + 0x2100, "segment 3 at 0xA000, offset 2"},
                    Layer2Case{3, 0, true, 8, 0x8000, ram_bank(22), "segment 3, shadow"},
                    Layer2Case{3, 0, false, 8, 0xC000, ram_page(0), "segment 3 leaves 0xC000 up to the MMU"}));

TEST_F(NextMemory, PagingEventsCarrySlotPageSourcePcAndLine) {
    leave_config_mode();
    m->set_hook_mask(0x80, std::nullopt);
    // The fetch address and the frame time are set by hand because no instruction runs here. The
    // line must not be 0, or an event that left it out could pass.
    hw().memory_map.set_fetch_pc(0x8123);
    hw().bus.frame_ts = 228 * 100;
    const uint32_t pc = 0x8123;
    const uint32_t line = hw().event_line();
    ASSERT_NE(line, 0u);

    hw().nextreg_write(0x52, 20);
    hw().nextreg_write(0x52, 20);  // no change, no event
    hw().out(0x7FFD, 0x17);
    hw().out(0x7FFD, 0x17);
    hw().out(0x1FFD, 0x07);
    m->set_mmu_slot(3, 30);
    // The fields are slot, page, source, PC and line, where source 0 is a NextReg, 1 is port
    // 0x7FFD and 2 is port 0x1FFD. The ROM bit in 0x17 adds no event, since slots 0 and 1 keep
    // their marker. 0x07 selects configuration 3, which changes all eight slots. The last call, to
    // set_mmu_slot, reports nothing.
    const std::vector<DebugEvent> want{{8, {2, 20, 0, pc, line}}, {8, {6, 14, 1, pc, line}}, {8, {7, 15, 1, pc, line}},
                                       {8, {0, 8, 2, pc, line}},  {8, {1, 9, 2, pc, line}},  {8, {2, 14, 2, pc, line}},
                                       {8, {3, 15, 2, pc, line}}, {8, {4, 12, 2, pc, line}}, {8, {5, 13, 2, pc, line}},
                                       {8, {6, 6, 2, pc, line}},  {8, {7, 7, 2, pc, line}}};
    EXPECT_EQ(m->take_debug_events(), want);

    // The mask bit is not the event's code: paging uses bit 7 and code 8, memory writes bit 2 and
    // code 3. The write below still changes slot 2, but reports the register and its value alone.
    m->set_hook_mask(0x01, std::nullopt);  // paging off, NextReg writes on
    hw().nextreg_write(0x52, 21);
    const std::vector<DebugEvent> nextreg_only{{0, {0x52, 21, line}}};
    EXPECT_EQ(m->take_debug_events(), nextreg_only);
}

TEST_F(NextMemory, MemoryWriteEventsOnlyInsideTheWatchRange) {
    leave_config_mode();
    const std::vector<uint8_t> program{
        0x3E, 0x42,        // 8100 LD A,0x42
        0x32, 0xFF, 0x7F,  // 8102 LD (0x7FFF),A
        0x32, 0x00, 0x80,  // 8105 LD (0x8000),A
        0x32, 0x03, 0x80,  // 8108 LD (0x8003),A
        0x32, 0x04, 0x80,  // 810B LD (0x8004),A
    };
    // The program is stored before the hook is set. Its four stores go just below the range, to
    // both ends of it and just above.
    m->write_memory(0x8100, program);
    m->set_register(0, 0x8100);
    m->set_hook_mask(0x04, std::pair<uint16_t, uint16_t>{0x8000, 0x8003});
    std::vector<DebugEvent> got;
    std::vector<uint32_t> lines;
    for (int i = 0; i < 5; ++i) {
        m->step_instruction();
        // The line is recorded after each step because time advances as the program runs, so the
        // expected events need the line of their own instruction.
        lines.push_back(hw().event_line());
        for (DebugEvent& e : m->take_debug_events()) got.push_back(std::move(e));
    }
    // Both ends of the range count. The PC is that of the storing instruction, so the store to
    // 0x8000, the third one run, carries 0x8105 and lines[2].
    const std::vector<DebugEvent> want{{3, {0x42, 0x8000, 0x8105, lines[2]}}, {3, {0x42, 0x8003, 0x8108, lines[3]}}};
    EXPECT_EQ(got, want);
    // A write outside the range raises no event but still reaches memory.
    EXPECT_EQ(hw().bus.memory.ram[ram_page(4) + 0x0004], 0x42);

    m->set_hook_mask(0x04, std::nullopt);  // no range, no events
    hw().write_mem(0x8000, 0x11, 0);
    m->set_hook_mask(0x80, std::pair<uint16_t, uint16_t>{0x8000, 0x8003});  // range, but bit 2 clear
    hw().write_mem(0x8000, 0x12, 0);
    EXPECT_TRUE(m->take_debug_events().empty());
}

TEST_F(NextMemory, PhysicalPagesAndBanksStopAtTheEndOfMemory) {
    MemoryNext& mem = hw().bus.memory;
    const uint32_t pages = static_cast<uint32_t>(kNextMemorySize / kNextPageSize);
    EXPECT_EQ(mem.page8(0).data(), mem.ram.data());
    EXPECT_EQ(mem.page8(pages - 1).size(), kNextPageSize);
    EXPECT_EQ(mem.page8(pages - 1).data(), mem.ram.data() + kNextMemorySize - kNextPageSize);
    EXPECT_TRUE(mem.page8(pages).empty());
    // The largest index tests the limit against wrap-around, since adding 1 to it in 32 bits gives
    // 0.
    EXPECT_TRUE(mem.page8(0xFFFFFFFF).empty());
    // The argument counts 8 KiB pages, not banks, so the last valid start is two pages before the
    // end. The last page alone is half a bank and gives an empty result.
    EXPECT_EQ(mem.bank16(pages - 2).size(), 2 * kNextPageSize);
    EXPECT_TRUE(mem.bank16(pages - 1).empty());
    EXPECT_TRUE(mem.bank16(0xFFFFFFFF).empty());
    EXPECT_EQ(mem.read_phys(static_cast<uint32_t>(kNextMemorySize)), 0xFF);
}

// A memory of 1 MiB: the MMU, the overlays and the Machine operations can all name places beyond it.
TEST_F(NextMemory, AccessesBeyondASmallerMemoryReadFFAndWriteNothing) {
    leave_config_mode();
    MemoryNext& mem = hw().bus.memory;
    // Page 95 ends exactly here: 0x40000 + 96 * 0x2000 = 0x100000. Page 100, used below, would
    // start at 0x108000.
    mem.ram.resize(0x100000);  // RAM pages 0-95
    ASSERT_TRUE(m->set_mmu_slot(2, 0xFF));
    ASSERT_TRUE(m->set_mmu_slot(4, 100));
    // The latch has to hold something other than 0xFF first, or the later 0xFF could be an old
    // value.
    ASSERT_NE(pattern(ram_page(0)), 0xFF);
    EXPECT_EQ(hw().read_mem(0xC000), pattern(ram_page(0)));
    EXPECT_EQ(hw().read_mem(0x4000), pattern(ram_page(0)));
    EXPECT_EQ(hw().read_mem(0x8000), 0xFF);
    EXPECT_EQ(hw().read_mem(0x4000), 0xFF) << "a read beyond the memory leaves 0xFF in the latch";
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x8000, 0x9FFF}), std::vector<uint32_t>{});
    EXPECT_EQ(changed_by(hw(), [&](uint8_t v) { m->write_memory(0x8000, std::vector{v}); }), std::vector<uint32_t>{});
    // Page 96 is a valid RAM page number, so the refusal comes from the actual length of the
    // memory.
    EXPECT_FALSE(m->write_bank(96, std::vector<uint8_t>(kNextPageSize, 1)));
    EXPECT_TRUE(m->write_bank(95, std::vector<uint8_t>(kNextPageSize, 1)));

    hw().nextreg_write(0x12, 0x7F);  // Layer 2 bank 127 lies beyond
    hw().bus.layer2.map_rd_en = true;
    EXPECT_EQ(fetched(hw(), 0x0000), std::vector<uint8_t>(16, 0xFF));
    hw().bus.layer2.map_rd_en = false;
    hw().bus.layer2.map_wr_en = true;
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0000, 0x2000}), std::vector<uint32_t>{});
    // Layer 2 ranks above the configuration window, so both of its mappings must be off before the
    // window is tested.
    hw().bus.layer2.map_wr_en = false;

    hw().bus.nr_03_config_mode = true;
    hw().nextreg_write(0x04, 0x7F);  // the configuration window at 0x1FC000
    EXPECT_EQ(fetched(hw(), 0x2000), std::vector<uint8_t>(16, 0xFF));
    EXPECT_EQ(cpu_writes_land_at(hw(), {0x0000, 0x3FFF}), std::vector<uint32_t>{});
    // The dropped writes must not have made the vector grow either.
    EXPECT_EQ(mem.ram.size(), 0x100000u);
}

}  // namespace
