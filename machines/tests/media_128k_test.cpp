// Tapes and snapshots on the 128K and +2A/+3: the fast-loading trap only under 48K BASIC, the deck's modes,
// and snapshots that bring the paging of the machine they describe.
#include <gtest/gtest.h>

#include <optional>

#include "machines/classic_machines.h"
#include "machines/tests/roms_128k.h"
#include "spectrum/tests/snapshot_fixtures.h"
#include "spectrum/tests/temp_folder.h"

namespace {

// A TAP of one data block (flag 0xFF) holding `data`.
std::vector<uint8_t> data_tap(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> block = {0xFF};
    block.insert(block.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : block) sum ^= b;
    block.push_back(sum);
    std::vector<uint8_t> tap(2 + block.size());
    tap[0] = static_cast<uint8_t>(block.size());
    tap[1] = static_cast<uint8_t>(block.size() >> 8);
    std::copy(block.begin(), block.end(), tap.begin() + 2);
    return tap;
}

const std::vector<uint8_t> kBlock = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// OUT 0x7FFD,v7; JR $ written to 0xC000 (bank 3); return address 0xC000 pushed; IX 0x9000, DE length and A
// 0xFF with carry set, then (optionally) OUT 0x1FFD,v1 through D, then JP 0x0556. Every ROM holds JR $ at 0x0556,
// so a trap that does not fire leaves the PC there.
std::vector<uint8_t> trap_program(uint8_t port_7ffd, std::optional<uint8_t> port_1ffd) {
    std::vector<uint8_t> code = {0x31,      0x00,
                                 0x80,  // LD SP,0x8000
                                 0x01,      0xFD,
                                 0x7F,      0x3E,
                                 port_7ffd, 0xED,
                                 0x79,  // OUT (0x7FFD),v7
                                 0x21,      0x18,
                                 0xFE,      0x22,
                                 0x00,      0xC0,  // LD HL,0xFE18; LD (0xC000),HL
                                 0x21,      0x00,
                                 0xC0,      0xE5,  // LD HL,0xC000; PUSH HL
                                 0xDD,      0x21,
                                 0x00,      0x90,  // LD IX,0x9000
                                 0x16,      port_1ffd.value_or(0),
                                 0x1E,      0x10,  // LD D,v1; LD E,0x10
                                 0x3E,      0xFF,
                                 0x37};  // LD A,0xFF; SCF
    // After an all-RAM OUT the CPU runs on through zeroed RAM, NOPs, to 0x0556.
    if (port_1ffd) code.insert(code.end(), {0x01, 0xFD, 0x1F, 0xED, 0x51});  // OUT (0x1FFD),D
    code.insert(code.end(), {0xC3, 0x56, 0x05});                             // JP 0x0556
    return code;
}

template <class M>
typename M::Roms trap_roms(uint8_t port_7ffd, std::optional<uint8_t> port_1ffd) {
    const std::vector<uint8_t> code = trap_program(port_7ffd, port_1ffd);
    typename M::Roms roms{};
    for (auto& rom : roms) {
        std::copy(code.begin(), code.end(), rom.begin());
        rom[0x0556] = 0x18;
        rom[0x0557] = 0xFE;
    }
    return roms;
}

struct TrapCase {
    bool plus2a;
    uint8_t port_7ffd;
    std::optional<uint8_t> port_1ffd;
    bool fires;
    const char* what;
};

class RomTrap128K : public TempFolder, public testing::WithParamInterface<TrapCase> {};

template <class M>
void check_trap(const TrapCase& c, const std::filesystem::path& tap) {
    M m(trap_roms<M>(c.port_7ffd, c.port_1ffd));
    ASSERT_TRUE(m.load_tape(tap));
    EXPECT_EQ(m.tape_real_time(), true) << "a TAP plays in real time on these models";
    m.set_tape_real_time(false);
    m.run_frame();
    EXPECT_EQ(m.bus().tape.blocks.empty(), c.fires) << c.what;
    EXPECT_EQ(m.pc(), c.fires ? 0xC000 : 0x0556) << c.what;
    const std::vector<uint8_t> landed = m.read_memory(0x9000, static_cast<uint16_t>(kBlock.size()));
    EXPECT_EQ(landed == kBlock, c.fires) << c.what;
    if (c.fires) {
        EXPECT_EQ(m.registers().af & 1, 1) << c.what;
    }
}

TEST_P(RomTrap128K, FiresOnlyWith48KBasicPaged) {
    const TrapCase& c = GetParam();
    const auto tap = write("block.tap", data_tap(kBlock));
    if (c.plus2a) {
        check_trap<SpectrumPlus2AMachine>(c, tap);
    } else {
        check_trap<Spectrum128KMachine>(c, tap);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, RomTrap128K,
                         testing::Values(TrapCase{false, 0x13, std::nullopt, true, "128K, ROM 1"},
                                         TrapCase{false, 0x03, std::nullopt, false, "128K, ROM 0"},
                                         TrapCase{true, 0x13, 0x04, true, "+2A, ROM 3"},
                                         TrapCase{true, 0x13, std::nullopt, false, "+2A, ROM 1"},
                                         TrapCase{true, 0x03, 0x04, false, "+2A, ROM 2"},
                                         TrapCase{true, 0x13, 0x05, true, "+2A, all-RAM paging with the ROM 3 bits"}));

using Tape128K = TempFolder;

TEST_F(Tape128K, ResetEmptiesTheQueueButKeepsThePlayer) {
    Spectrum128KMachine m(Spectrum128KMachine::Roms{});
    ASSERT_TRUE(m.load_tape(write("tape.tap", data_tap(kBlock))));
    ASSERT_EQ(m.bus().tape.blocks.size(), 1u);
    m.reset();
    EXPECT_TRUE(m.bus().tape.blocks.empty());
    ASSERT_TRUE(m.tape_status());
    EXPECT_EQ(m.tape_status()->label, "tape.tap");
    EXPECT_EQ(m.tape_status()->progress, 0.0f);
}

TEST_F(Tape128K, RealTimePlaybackFeedsTheEarInput) {
    SpectrumPlus3Machine m(SpectrumPlus2AMachine::Roms{});
    ASSERT_TRUE(m.load_tape(write("tape.tap", data_tap(kBlock))));
    int changes = 0;
    bool last = m.bus().ula_port.ear_in;
    for (int frame = 0; frame < 150; ++frame) {
        m.run_frame();
        changes += m.bus().ula_port.ear_in != last;
        last = m.bus().ula_port.ear_in;
    }
    EXPECT_GT(changes, 10);  // the pilot tone, sampled once a frame
    EXPECT_GT(m.tape_status()->progress, 0.5f);
    m.set_tape_playing(false);
    const float held = m.tape_status()->progress;
    for (int frame = 0; frame < 10; ++frame) m.run_frame();
    EXPECT_EQ(m.tape_status()->progress, held);
}

// 128K snapshots set the paging and its lock from the file; 48K snapshots page 48K BASIC and lock.
using Snapshot128K = TempFolder;

template <class M>
void expect_banks_of_sna_128k(const M& m) {
    for (unsigned b = 0; b < 8; ++b) {
        const auto expected = snapshot_fixtures::pattern_block(16384, static_cast<uint8_t>(0x10 * b));
        EXPECT_TRUE(std::ranges::equal(m.bus().memory.bank(b), expected)) << "bank " << b;
    }
}

TEST_F(Snapshot128K, A128KSnapshotBringsItsPagingEvenOverALock) {
    struct Case {
        uint8_t machine_7ffd;  // written by the running program before the load
        uint8_t file_7ffd;
        bool locked_after;
    };
    for (const Case& c : {Case{0x30, 0x0B, false}, Case{0x00, 0x2B, true}, Case{0x37, 0x2B, true}}) {
        Spectrum128KMachine m(roms_with<Spectrum128KMachine>(out_program({{0x7FFD, c.machine_7ffd}})));
        run_outs(m, 1);
        auto loaded = m.load_snapshot(write("state.sna", snapshot_fixtures::sna_128k(c.file_7ffd, 0x8123, 131103)));
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(m.bus().memory.port_7ffd, c.file_7ffd);
        EXPECT_EQ(m.bus().memory.paging_locked, c.locked_after);
        expect_banks_of_sna_128k(m);
        EXPECT_EQ(m.pc(), 0x8123);
        EXPECT_EQ(m.cpu().frame_ts, 0u);
    }
}

TEST_F(Snapshot128K, A128KSnapshotOnThePlus2ALeavesAllRamPaging) {
    SpectrumPlus3Machine m(roms_with<SpectrumPlus2AMachine>(out_program({{0x1FFD, 0x0F}})));
    run_outs(m, 1);  // all-RAM configuration 3, motor on
    ASSERT_TRUE(m.load_snapshot(write("state.sna", snapshot_fixtures::sna_128k(0x13, 0x8123, 131103))));
    // Normal paging, with the +2A/+3's 48K BASIC (ROM 3) where the file's 128K had its ROM 1; the motor stays.
    EXPECT_EQ(m.bus().memory.port_1ffd, 0x0C);
    EXPECT_EQ(m.bus().memory.port_7ffd, 0x13);
    EXPECT_EQ(m.bus().memory.rom_index(), 3);
    expect_banks_of_sna_128k(m);
    ASSERT_TRUE(m.load_snapshot(write("state0.sna", snapshot_fixtures::sna_128k(0x03, 0x8123, 131103))));
    EXPECT_EQ(m.bus().memory.rom_index(), 0);
}

std::vector<uint8_t> sna_48k_file() {
    std::vector<uint8_t> ram;
    for (uint8_t slot = 1; slot <= 3; ++slot) {
        const auto part = snapshot_fixtures::pattern_block(16384, slot);
        ram.insert(ram.end(), part.begin(), part.end());
    }
    ram[0x2000] = 0x34;  // PC 0x1234 on top of the stack at 0x6000
    ram[0x2001] = 0x12;
    return snapshot_fixtures::sna_48k(0x6000, ram);
}

// The 48 KiB image lands in banks 5, 2 and 0 under 48K BASIC with the paging locked, whatever was paged before.
template <class M>
void check_48k_snapshot(M& m, const std::vector<uint8_t>& file, const std::filesystem::path& sna, uint8_t basic_rom) {
    auto loaded = m.load_snapshot(sna);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(m.bus().memory.rom_index(), basic_rom);
    EXPECT_FALSE(m.bus().memory.special_paging());
    EXPECT_TRUE(m.bus().memory.paging_locked);
    const unsigned banks[] = {5, 2, 0};
    for (unsigned slot = 0; slot < 3; ++slot) {
        const auto image = std::span(file).subspan(27 + slot * 16384, 16384);
        EXPECT_TRUE(std::ranges::equal(m.bus().memory.bank(banks[slot]), image)) << "slot " << slot;
    }
    EXPECT_TRUE(std::ranges::all_of(m.bus().memory.bank(3), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(m.pc(), 0x1234);
    EXPECT_EQ(m.registers().sp, 0x6002);
}

TEST_F(Snapshot128K, A48KSnapshotPages48KBasicAndLocks) {
    const std::vector<uint8_t> file = sna_48k_file();
    const auto sna = write("state48.sna", file);
    // The running programs had bank 3 at 0xC000 and, on the +2A, all-RAM paging.
    Spectrum128KMachine m128(roms_with<Spectrum128KMachine>(out_program({{0x7FFD, 0x03}})));
    run_outs(m128, 1);
    check_48k_snapshot(m128, file, sna, 1);
    SpectrumPlus2AMachine m2a(roms_with<SpectrumPlus2AMachine>(out_program({{0x7FFD, 0x03}, {0x1FFD, 0x05}})));
    run_outs(m2a, 2);
    check_48k_snapshot(m2a, file, sna, 3);
}

TEST_F(Snapshot128K, AFailedLoadChangesNothing) {
    Spectrum128KMachine m(roms_with<Spectrum128KMachine>(out_program({{0x7FFD, 0x17}})));
    run_outs(m, 1);
    const std::vector<uint8_t> before = m.save_state(false);
    std::vector<uint8_t> truncated = snapshot_fixtures::sna_128k(0x00, 0x8000, 131103);
    truncated.resize(60000);
    auto loaded = m.load_snapshot(write("bad.sna", truncated));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("SNA must be exactly 49179 bytes"), std::string::npos)
        << loaded.error().message();  // the 48K reader has the last word
    EXPECT_EQ(m.save_state(false), before);
}

}  // namespace
