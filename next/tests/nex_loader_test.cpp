// Programs loaded into the Next: NEX files built here byte by byte, and classic SNA and Z80 snapshots run in the 48K
// and 128K layouts, checked through memory, paging, registers, debug events and the load log.
#include "next/nex_loader.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "next/next_machine.h"
#include "next/tests/nex_fixtures.h"
#include "spectrum/tests/snapshot_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using nex_fixtures::NexFile;
using snapshot_fixtures::pattern_block;

// Loads files built in memory and written to a temporary folder through load_snapshot, then checks
// the state the machine is left in. ProgramLoad gives each test a fresh machine, the folder and a
// captured log. After a successful load the tests compare RAM banks with the patterns put in the
// file and look at paging, registers and queued events; after a refusal they compare saved states
// or look at the configuration-mode flag, which a load clears. Event hooks have to be set before
// the load whose events are read.
constexpr const char* kLifecycle = "machines::spectrum_next::lifecycle";
// Bank b starts at kRamBase + b * 0x4000 in memory.ram, so bank 5 is at 0x54000.
constexpr uint32_t kRamBase = 0x40000;

class ProgramLoad : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char pattern[] = "/tmp/korvale_nex_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Info messages must pass the filter, or the load message would never reach the sink that
        // the tests read.
        set_log_filter(parse_log_filter("info").filter);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%v");
        logger(kLifecycle)->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The logger outlives the test and would go on writing through the sink into a destroyed
        // log_, so the sink is taken off here.
        std::erase(logger(kLifecycle)->sinks(), sink_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path write(const std::string& name, const Bytes& bytes) {
        const fs::path p = dir_ / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path reaches the loader.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // The 16 KiB bank b of the Next's physical memory.
    Bytes bank(unsigned b) const {
        const auto& ram = m_->bus().memory.ram;
        const auto from = ram.begin() + kRamBase + b * 0x4000;
        return Bytes(from, from + 0x4000);
    }
    std::string log_text() const { return log_.str(); }

    std::unique_ptr<SpectrumNextMachine> m_ = std::make_unique<SpectrumNextMachine>();
    fs::path dir_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Eight 8 KiB slots from address 0, two pages to a bank: ROM (0xFF), then bank 5 as pages 10 and
// 11, bank 2 as 4 and 5, and bank 0 as 0 and 1. A NEX file with entry bank 0 and a 48K snapshot
// both end in this layout.
const std::array<uint8_t, 8> kProgramMmu{0xFF, 0xFF, 0x0A, 0x0B, 0x04, 0x05, 0x00, 0x01};

// ---- NEX files

struct OffsetCase {
    uint8_t flags;
    size_t offset;
};

class NexBankOffset : public ProgramLoad, public testing::WithParamInterface<OffsetCase> {};

TEST_P(NexBankOffset, BankDataStartsAfterThePaletteAndTheScreens) {
    const OffsetCase& c = GetParam();
    EXPECT_EQ(nex_bank_data_offset(c.flags), c.offset);
    // Bank 5 sits at the expected offset with 0xEE filler between it and the header, so a loader
    // using another offset would copy filler or shifted data.
    NexFile nex{.flags = c.flags, .data_offset = c.offset};
    ASSERT_TRUE(m_->load_snapshot(write("p.nex", nex.bytes())));
    EXPECT_EQ(bank(5), pattern_block(0x4000, 5));
}

// Bit 0 adds 49,152 bytes, bit 1 adds 6,912, and bits 2, 3 and 4 add 12,288 each. Bit 0 or 2 also
// brings a 512-byte palette unless bit 7 is set, so 0x81 gives 49,664 and 0x04 gives 13,312.
INSTANTIATE_TEST_SUITE_P(Flags, NexBankOffset,
                         testing::Values(OffsetCase{0x00, 512}, OffsetCase{0x03, 512 + 512 + 49152 + 6912},  // 57,088
                                         OffsetCase{0x82, 512 + 6912},  // no palette: 7,424
                                         OffsetCase{0x02, 512 + 6912},  // no palette without Layer 2 or LoRes
                                         OffsetCase{0x81, 512 + 49152}, OffsetCase{0x04, 512 + 512 + 12288},
                                         OffsetCase{0x18, 512 + 2 * 12288},
                                         OffsetCase{0x60, 512}));  // bits 5 and 6 add nothing

TEST_F(ProgramLoad, NexSetsUpTheMachineAndLogsTheBanksInAscendingOrder) {
    NextHardware& hw = m_->hardware();
    // State a NEX load must replace.
    hw.nextreg_write(0x12, 0x20);
    hw.nextreg_write(0x4B, 0x01);
    hw.nextreg_write(0x15, 0x80);  // LoRes on
    ASSERT_TRUE(m_->set_mmu_slot(2, 50));
    m_->set_register(3, 0x1234);  // BC
    m_->set_register(4, 0x5678);  // DE
    // Checked first so that the flag being false after the load means something.
    ASSERT_TRUE(hw.bus.nr_03_config_mode);

    // Border 0x0B has a bit above the three colour bits and must come out as 3. The banks are out
    // of number order to tell the file's order from the logged one.
    NexFile nex{.border = 0x0B, .sp = 0x7FFE, .pc = 0x8123, .port_ff = 0x06, .entry_bank = 0, .banks = {5, 0}};
    ASSERT_TRUE(m_->load_snapshot(write("game.nex", nex.bytes())));

    // Bank 5 comes first in the file, bank 0 second.
    EXPECT_EQ(bank(5), pattern_block(0x4000, 5));
    EXPECT_EQ(bank(0), pattern_block(0x4000, 0));
    // This reads through the CPU's address space, so it covers the mapping of bank 0 at 0xC000 as
    // well as its contents.
    EXPECT_EQ(m_->read_memory(0xC000, 4), Bytes(pattern_block(4, 0)));
    EXPECT_EQ(hw.bus.memory.mmu, kProgramMmu);

    const RegisterSnapshot r = m_->registers();
    EXPECT_EQ(r.pc, 0x8123);
    EXPECT_EQ(r.sp, 0x7FFE);
    // The load gives registers fixed start values in place of those set above, and BC's is not
    // zero like DE's.
    EXPECT_EQ(r.bc, 0x00FF);
    EXPECT_EQ(r.de, 0);
    EXPECT_EQ(r.af, 0xFFFF);
    EXPECT_EQ(r.af_alt, 0xFFFF);
    EXPECT_EQ(r.iff, 0);
    EXPECT_EQ(r.im, 0);

    EXPECT_FALSE(hw.bus.nr_03_config_mode);
    EXPECT_FALSE(hw.bus.bootrom_active);
    EXPECT_EQ(hw.bus.border, 3);
    EXPECT_EQ(hw.bus.port_ff, 0x06);
    const uint8_t* regs = hw.bus.next_regs.regs.data();
    EXPECT_EQ(regs[0x12], 0x09);
    EXPECT_EQ(regs[0x13], 0x0C);
    EXPECT_EQ(regs[0x42], 0x0F);
    EXPECT_EQ(regs[0x4A], 0x00);
    EXPECT_EQ(regs[0x4B], 0xE3);
    EXPECT_EQ(hw.bus.sprites.transparent_index, 0xE3);  // the write's side effect, not only the store
    EXPECT_FALSE(hw.bus.lores.enabled);
    EXPECT_NE(log_text().find(".nex loaded: PC=8123 SP=7FFE entry_bank=0 border=3 screen=00 banks=[0, 5]"),
              std::string::npos)
        << log_text();
}

TEST_F(ProgramLoad, NexEntryBankIsMappedAtC000WithItsPagingEvents) {
    // Mask 0x81 queues NextReg writes (kind 0) and paging changes (kind 8); the snapshot tests use
    // 0x80 for paging alone.
    m_->set_hook_mask(0x81, std::nullopt);
    NexFile nex{.entry_bank = 7, .banks = {5, 2, 7}};
    ASSERT_TRUE(m_->load_snapshot(write("p.nex", nex.bytes())));
    EXPECT_EQ(m_->ram_page_at(0xC000), std::optional<uint8_t>(14));
    EXPECT_EQ(m_->ram_page_at(0xE000), std::optional<uint8_t>(15));
    const Bytes bank7 = pattern_block(0x4000, 7);
    // 0xE000 is the second 8 KiB of the bank, hence the offset 0x2000.
    EXPECT_EQ(m_->read_memory(0xE000, 3), Bytes(bank7.begin() + 0x2000, bank7.begin() + 0x2003));
    // Only the two entry-bank writes are reported: the loader's video set-up queues no NextReg events.
    std::vector<std::vector<uint32_t>> seen;
    for (const DebugEvent& e : m_->take_debug_events()) {
        seen.push_back({e.kind, e.fields[0], e.fields[1]});
        if (e.kind == 8) {
            EXPECT_EQ(e.fields[2], 0u) << "a paging event from the register path";
        }
    }
    // A register write, as register and value, is followed by the paging change it caused, as slot
    // and page: bank 7 is pages 14 and 15, and 0x56 and 0x57 set slots 6 and 7.
    const std::vector<std::vector<uint32_t>> expected = {{0, 0x56, 14}, {8, 6, 14}, {0, 0x57, 15}, {8, 7, 15}};
    EXPECT_EQ(seen, expected);
}

TEST_F(ProgramLoad, NexHeaderPcZeroLeavesPcAtZero) {
    // Register 0 is PC. It is moved off zero first, so the zero seen afterwards must come from the
    // load.
    m_->set_register(0, 0x1234);
    NexFile nex{.pc = 0};
    ASSERT_TRUE(m_->load_snapshot(write("p.nex", nex.bytes())));
    EXPECT_EQ(m_->pc(), 0);
    EXPECT_EQ(m_->registers().sp, 0xBFF0);
    EXPECT_EQ(bank(5), pattern_block(0x4000, 5));
}

TEST_F(ProgramLoad, TruncatedNexChangesNothing) {
    m_->set_register(0, 0x4321);
    // Bank 5 is complete in the file, so a loader that copied banks as it went would have changed
    // RAM before finding bank 2 short. Comparing the whole saved state catches that.
    const Bytes before = m_->save_state(false);
    NexFile nex{.banks = {5, 2}};
    Bytes file = nex.bytes();
    file.pop_back();  // one byte short of bank 2
    const auto loaded = m_->load_snapshot(write("cut.nex", file));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), ".nex truncated: bank 2 extends past the end of file");
    EXPECT_EQ(m_->save_state(false), before);
    EXPECT_EQ(log_text().find(".nex loaded"), std::string::npos);
}

// The 1 MiB configuration has RAM up to bank 53; a file that needs more is refused before anything changes.
TEST_F(ProgramLoad, NexRefusesBanksBeyondTheInstalledRam) {
    struct Case {
        MemoryConfig config;
        uint8_t bank;
        bool loads;
    };
    // Bank 111 ends at 0x40000 + 112 * 0x4000 = 0x200000, exactly 2 MiB. Banks 53 and 54 lie on
    // either side of the smaller configuration's limit.
    for (const Case& c : {Case{MemoryConfig::OneMb, 53, true}, Case{MemoryConfig::OneMb, 54, false},
                          Case{MemoryConfig::OneMb, 111, false}, Case{MemoryConfig::TwoMb, 54, true},
                          Case{MemoryConfig::TwoMb, 111, true}}) {
        // A load that succeeds changes RAM, so each case gets a new machine. The configuration is
        // set before the state is saved and so does not count as a difference.
        m_ = std::make_unique<SpectrumNextMachine>();
        m_->hardware().bus.memory.config = c.config;
        const Bytes before = m_->save_state(false);
        const auto loaded = m_->load_snapshot(write("banks.nex", NexFile{.banks = {5, c.bank}}.bytes()));
        ASSERT_EQ(static_cast<bool>(loaded), c.loads) << "bank " << int{c.bank};
        if (c.loads) {
            EXPECT_EQ(bank(c.bank), pattern_block(0x4000, c.bank)) << "bank " << int{c.bank};
        } else {
            EXPECT_EQ(loaded.error().message(), fmt::format(".nex needs bank {}, beyond the RAM of this machine's "
                                                            "memory configuration",
                                                            c.bank));
            EXPECT_EQ(m_->save_state(false), before) << "bank " << int{c.bank};
        }
    }
}

TEST_F(ProgramLoad, BadNexFilesGiveTheirErrors) {
    Bytes wrong_magic = NexFile{}.bytes();
    wrong_magic[0] = 'n';
    // One byte short of the 512-byte header: the file is refused though it begins with the right
    // letters, with the same message as a wrong magic.
    Bytes short_next(511, 0);
    std::copy_n("Next", 4, short_next.begin());
    // Linux lets a directory be opened for reading and fails at the first read, which gives an
    // error different from the missing file's.
    fs::create_directory(dir_ / "folder.nex");
    struct Case {
        fs::path path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {write("magic.nex", wrong_magic), (dir_ / "magic.nex").string() + " is not a .nex file (bad magic)"},
        {write("short.nex", short_next), (dir_ / "short.nex").string() + " is not a .nex file (bad magic)"},
        {dir_ / "missing.nex", "reading " + (dir_ / "missing.nex").string() + ": No such file or directory"},
        {dir_ / "folder.nex", "reading " + (dir_ / "folder.nex").string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        auto loaded = m_->load_snapshot(c.path);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().message(), c.error);
    }
    EXPECT_TRUE(m_->bus().nr_03_config_mode) << "a refused file changed the machine";
}

struct NameCase {
    const char* name;
    bool as_nex;
};

class NexByName : public ProgramLoad, public testing::WithParamInterface<NameCase> {};

TEST_P(NexByName, OnlyARealExtensionNamesANexFile) {
    // The contents are a valid NEX file whatever the name, so the name alone decides.
    const auto loaded = m_->load_snapshot(write(GetParam().name, NexFile{}.bytes()));
    EXPECT_EQ(loaded.ok(), GetParam().as_nex) << GetParam().name;
    if (GetParam().as_nex) {
        EXPECT_EQ(bank(5), pattern_block(0x4000, 5));
    } else {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "unsupported snapshot extension: ");
        EXPECT_TRUE(m_->bus().nr_03_config_mode);
    }
}

// Case does not matter, and the last dot counts. For std::filesystem neither nex nor .nex has an
// extension, since a leading dot belongs to the name, so the error ends with an empty one.
INSTANTIATE_TEST_SUITE_P(Names, NexByName,
                         testing::Values(NameCase{"GAME.NEX", true}, NameCase{"a.b.Nex", true}, NameCase{"nex", false},
                                         NameCase{".nex", false}));

// ---- classic snapshots

TEST_F(ProgramLoad, Snapshot48KRunsIn48KBasicLayoutLocked) {
    const Bytes ram = pattern_block(3 * 0x4000, 0x48);
    // A 48K SNA is a 27-byte header followed by the RAM from 0x4000 up, so its three 16 KiB parts
    // belong in banks 5, 2 and 0.
    Bytes sna = snapshot_fixtures::sna_48k(0x8000, ram);
    sna[26] = 5;  // border
    m_->set_hook_mask(0x80, std::nullopt);
    ASSERT_TRUE(m_->load_snapshot(write("x.sna", sna)));
    const NextHardware& hw = m_->hardware();
    EXPECT_EQ(bank(5), Bytes(ram.begin(), ram.begin() + 0x4000));
    EXPECT_EQ(bank(2), Bytes(ram.begin() + 0x4000, ram.begin() + 0x8000));
    EXPECT_EQ(bank(0), Bytes(ram.begin() + 0x8000, ram.end()));
    EXPECT_EQ(hw.bus.memory.rom_bank, 3);
    EXPECT_EQ(hw.bus.memory.mmu, kProgramMmu);
    EXPECT_TRUE(hw.bus.port_7ffd_locked);
    EXPECT_FALSE(hw.bus.nr_03_config_mode);
    EXPECT_EQ(hw.bus.border, 5);
    EXPECT_TRUE(m_->take_debug_events().empty()) << "bank 0 was already at 0xC000";
    // The SNA's stack holds the PC.
    const uint16_t pc = static_cast<uint16_t>(ram[0x4000] | ram[0x4001] << 8);
    EXPECT_EQ(m_->pc(), pc);
    EXPECT_EQ(m_->registers().sp, 0x8002);
    // Locked: a 128K-style paging write leaves bank 0 and the 48K ROM in place.
    m_->write_port(0x7FFD, 0x07);
    EXPECT_EQ(m_->ram_page_at(0xC000), std::optional<uint8_t>(0));
    EXPECT_EQ(hw.bus.memory.rom_bank, 3);
}

// A 48K program that pages by accident (or probes for a 128K) must see a 48K: both 48K formats lock the paging.
TEST_F(ProgramLoad, Z80Snapshot48KLocksThePagingToo) {
    Bytes z80 = snapshot_fixtures::z80_v23(54, 0, 0x8000);
    // In a 48K Z80 file, pages 8, 4 and 5 stand for 0x4000, 0x8000 and 0xC000, so page 5 must land
    // in bank 0; in a 128K file it would be bank 2.
    for (const auto& [page, fill] : {std::pair{8, 0x58}, std::pair{4, 0x54}, std::pair{5, 0x55}})
        snapshot_fixtures::add_block(z80, static_cast<uint8_t>(page), Bytes(0x4000, static_cast<uint8_t>(fill)), true);
    ASSERT_TRUE(m_->load_snapshot(write("x.z80", z80)));
    const NextHardware& hw = m_->hardware();
    EXPECT_EQ(bank(0), Bytes(0x4000, 0x55));
    EXPECT_TRUE(hw.bus.port_7ffd_locked);
    m_->write_port(0x7FFD, 0x07);
    EXPECT_EQ(m_->ram_page_at(0xC000), std::optional<uint8_t>(0));
    EXPECT_EQ(m_->pc(), 0x8000);
}

struct PagingCase {
    uint8_t port_7ffd;
    uint8_t nr_8f;  // memory-mapping mode
    uint8_t rom_bank;
    uint8_t top_bank;
    bool shadow;
    bool locked;
};

class Snapshot128KPaging : public ProgramLoad, public testing::WithParamInterface<PagingCase> {};

TEST_P(Snapshot128KPaging, BanksAndPagingComeFromTheSnapshot) {
    const PagingCase& c = GetParam();
    NextHardware& hw = m_->hardware();
    // The mapping mode belongs to the machine and not to the SNA file, so it has to be in place
    // before the load applies the paging byte.
    hw.nextreg_write(0x8F, c.nr_8f);
    m_->set_hook_mask(0x80, std::nullopt);
    // 131,103 bytes are the 27-byte header, 48 KiB, 4 bytes with PC and paging, and five more
    // banks of 16 KiB.
    ASSERT_TRUE(m_->load_snapshot(write("x.sna", snapshot_fixtures::sna_128k(c.port_7ffd, 0x8123, 131103))));
    // The data goes to banks 0 to 7 whatever is mapped on top: for 0xC6 in mode 2, bank 6 gets its
    // bytes while 0xC000 shows bank 30.
    for (unsigned b = 0; b < 8; ++b)
        EXPECT_EQ(bank(b), pattern_block(0x4000, static_cast<uint8_t>(0x10 * b))) << "bank " << b;
    EXPECT_EQ(hw.bus.memory.rom_bank, c.rom_bank);
    EXPECT_EQ(m_->ram_page_at(0xC000), std::optional<uint8_t>(c.top_bank * 2));
    EXPECT_EQ(m_->ram_page_at(0xE000), std::optional<uint8_t>(c.top_bank * 2 + 1));
    EXPECT_EQ(m_->ram_page_at(0x4000), std::optional<uint8_t>(10));
    EXPECT_EQ(m_->ram_page_at(0x8000), std::optional<uint8_t>(4));
    EXPECT_EQ(hw.bus.shadow_screen, c.shadow);
    EXPECT_EQ(hw.bus.port_7ffd_locked, c.locked);
    EXPECT_FALSE(hw.bus.port_1ffd_rom_bit);
    EXPECT_EQ(m_->pc(), 0x8123);
    // PC has its own field in this format, so nothing is popped and SP is not raised by two as in
    // the 48K test.
    EXPECT_EQ(m_->registers().sp, 0x8123);
    std::vector<std::vector<uint32_t>> paging;
    for (const DebugEvent& e : m_->take_debug_events())
        paging.push_back({e.kind, e.fields[0], e.fields[1], e.fields[2]});
    std::vector<std::vector<uint32_t>> expected;
    // Bank 0 is already at 0xC000, so paging it in queues nothing. Another bank gives one event
    // for slot 6 and one for slot 7. The last field is 1 here, where the NextReg writes of the NEX
    // test gave 0.
    if (c.top_bank != 0) {
        expected = {{8, 6, c.top_bank * 2u, 1}, {8, 7, c.top_bank * 2u + 1, 1}};
    }
    EXPECT_EQ(paging, expected);
}

// Bits 0 to 2 pick the bank, bit 3 the shadow screen, bit 4 the ROM and bit 5 the lock. In mode 2,
// bits 6 and 7 add 8 and 16, so 0xC6 is 6 + 8 + 16 = 30. In mode 3, bit 5 also adds 32, so 0x66 is
// 6 + 8 + 32 = 46 and still locks.
INSTANTIATE_TEST_SUITE_P(
    Ports, Snapshot128KPaging,
    testing::Values(PagingCase{0x03, 0, 0, 3, false, false}, PagingCase{0x13, 0, 1, 3, false, false},
                    PagingCase{0x10, 0, 1, 0, false, false}, PagingCase{0x2F, 0, 0, 7, true, true},
                    // Mode 2 widens the bank with the paging byte's top bits; mode 3 also with its lock bit.
                    PagingCase{0xC6, 2, 0, 30, false, false}, PagingCase{0x66, 3, 0, 46, false, true},
                    PagingCase{0xC6, 0, 0, 6, false, false}));

}  // namespace
