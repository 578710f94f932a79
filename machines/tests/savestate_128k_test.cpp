// Savestates of the 128K, +2A and +3: byte-identical round trips, what a load keeps and replaces, loads across
// models, the checks of restored fields, and corrupt payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/tests/roms_128k.h"
#include "machines/tests/savestate_mutation.h"
#include "spectrum/tests/temp_folder.h"

namespace {

// A busy program: border stripes, attribute writes, AY selects and writes, bank switching with a write into
// each bank, and a DD prefix on the way.
const std::initializer_list<uint8_t> kBusy = {
    0x21, 0x00, 0x58,  // LD HL,0x5800
    0x3C,              // loop: INC A
    0xE6, 0x07,        // AND 7
    0xD3, 0xFE,        // OUT (0xFE),A
    0x77,              // LD (HL),A
    0x23,              // INC HL
    0x01, 0xFD, 0xFF,  // LD BC,0xFFFD
    0xED, 0x79,        // OUT (C),A: AY select
    0x06, 0xBF,        // LD B,0xBF
    0xED, 0x79,        // OUT (C),A: AY write
    0x06, 0x7F,        // LD B,0x7F
    0xED, 0x79,        // OUT (C),A: bank A at 0xC000
    0x32, 0x00, 0xC0,  // LD (0xC000),A
    0xDD, 0x23,        // INC IX
    0xCB, 0x64,        // BIT 4,H
    0x28, 0xE3,        // JR Z,loop
    0x18, 0xDE,        // JR start
};

struct Make128K {
    using M = Spectrum128KMachine;
    static constexpr const char* kName = "Spectrum 128K";
    static std::unique_ptr<M> make(const M::Roms& roms) { return std::make_unique<M>(roms); }
};
struct MakePlus2A {
    using M = SpectrumPlus2AMachine;
    static constexpr const char* kName = "Spectrum +2A";
    static std::unique_ptr<M> make(const M::Roms& roms) { return std::make_unique<M>(roms); }
};
struct MakePlus3 {
    using M = SpectrumPlus3Machine;
    static constexpr const char* kName = "Spectrum +3";
    static std::unique_ptr<M> make(const M::Roms& roms) { return std::make_unique<M>(roms); }
};

// A TAP of one block of 300 bytes: a few seconds of real-time signal.
std::vector<uint8_t> long_tap() {
    std::vector<uint8_t> block(302, 0x5A);
    block[0] = 0xFF;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < block.size(); ++i) sum ^= block[i];
    block.back() = sum;
    std::vector<uint8_t> tap(2 + block.size());
    tap[0] = static_cast<uint8_t>(block.size());
    tap[1] = static_cast<uint8_t>(block.size() >> 8);
    std::copy(block.begin(), block.end(), tap.begin() + 2);
    return tap;
}

template <class F>
class Savestate128K : public TempFolder {};
using Makers = testing::Types<Make128K, MakePlus2A, MakePlus3>;
TYPED_TEST_SUITE(Savestate128K, Makers);

TYPED_TEST(Savestate128K, SaveLoadSaveIsByteIdenticalWithATapePlaying) {
    using M = typename TypeParam::M;
    const auto tap = this->write("tape.tap", long_tap());
    for (bool compress : {false, true}) {
        auto m = TypeParam::make(roms_with<M>(kBusy));
        ASSERT_TRUE(m->load_tape(tap));
        ASSERT_EQ(m->tape_real_time(), true);
        for (int i = 0; i < 40; ++i) m->run_frame();
        for (int i = 0; i < 23; ++i) m->step_instruction();  // mid-frame, possibly mid-prefix
        ASSERT_GT(m->tape_status()->progress, 0.0f);
        const std::vector<uint8_t> first = m->save_state(compress);
        auto other = TypeParam::make(typename M::Roms{});
        auto loaded = other->load_state(first);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(other->save_state(compress), first);
        // Both continue alike, the picture included.
        for (int i = 0; i < 3; ++i) m->run_frame(), other->run_frame();
        EXPECT_EQ(other->save_state(false), m->save_state(false));
        EXPECT_TRUE(std::ranges::equal(other->framebuffer(), m->framebuffer()));
        EXPECT_EQ(other->tape_status()->progress, m->tape_status()->progress);
    }
}

TYPED_TEST(Savestate128K, LoadKeepsBreakpointsAndInstallsTheSavedRoms) {
    using M = typename TypeParam::M;
    auto m = TypeParam::make(roms_with<M>(kBusy));
    m->run_frame();
    const std::vector<uint8_t> state = m->save_state(true);
    auto other = TypeParam::make(roms_with<M>({0x18, 0xFE}));  // other ROMs
    const uint16_t first = other->add_breakpoint(kBreakPc, 0x0003);
    other->set_breakpoints_enabled(true);
    other->run_frame();  // JR $: never reaches it
    ASSERT_TRUE(other->load_state(state));
    EXPECT_EQ(other->read_memory(0, 3), (std::vector<uint8_t>{0x21, 0x00, 0x58}));
    other->run_frame();
    const BreakpointHit hit = other->take_breakpoint_hit();
    EXPECT_EQ(hit.kind, kBreakPc);
    EXPECT_EQ(hit.id, first);
    EXPECT_EQ(other->add_breakpoint(kBreakPc, 0x0100), first + 1);
}

TYPED_TEST(Savestate128K, LockedPagingAndTheSecondScreenAreRestored) {
    using M = typename TypeParam::M;
    auto m = TypeParam::make(roms_with<M>(out_program({{0x7FFD, 0x2F}, {0x7FFD, 0x00}})));
    run_outs(*m, 1);
    const std::vector<uint8_t> state = m->save_state(false);
    auto other = TypeParam::make(roms_with<M>(out_program({{0x7FFD, 0x2F}, {0x7FFD, 0x00}})));
    ASSERT_TRUE(other->load_state(state));
    EXPECT_EQ(other->bus().memory.screen_bank(), 7);
    run_outs(*other, 1);  // the program's second OUT finds the paging locked
    EXPECT_EQ(other->bus().memory.port_7ffd, 0x2F);
    other->reset();
    EXPECT_FALSE(other->bus().memory.paging_locked);
}

// Corrupt files only ever give errors, and a failed load leaves the machine exactly as it was.
TYPED_TEST(Savestate128K, CorruptFilesFailCleanly) {
    using M = typename TypeParam::M;
    auto m = TypeParam::make(roms_with<M>(kBusy));
    ASSERT_TRUE(m->load_tape(this->write("tape.tap", long_tap())));
    for (int i = 0; i < 5; ++i) m->run_frame();
    const std::vector<uint8_t> good = m->save_state(false);
    const std::vector<uint8_t> good_packed = m->save_state(true);
    auto target = TypeParam::make(roms_with<M>(kBusy));
    target->run_frame();
    const std::vector<uint8_t> before = target->save_state(false);

    std::mt19937 rng(20240607);
    int refused = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::vector<uint8_t> bad = mutate_savestate(i % 2 ? good : good_packed, i, rng);
        auto loaded = target->load_state(bad);
        if (!loaded) {
            ++refused;
            ASSERT_EQ(target->save_state(false), before) << "a refused load changed the machine (case " << i << ")";
        } else {
            ASSERT_TRUE(target->load_state(before));  // a mutation that still decodes; start again
        }
    }
    EXPECT_GT(refused, 500);
}

TEST(Savestate128KModels, OtherModelsStatesAreRefusedAndChangeNothing) {
    const auto roms2 = roms_with<Spectrum128KMachine>(kBusy);
    const auto roms4 = roms_with<SpectrumPlus2AMachine>(kBusy);
    Spectrum128KMachine m128(roms2);
    SpectrumPlus2AMachine m2a(roms4);
    SpectrumPlus3Machine m3(roms4);
    for (Machine* m : std::initializer_list<Machine*>{&m128, &m2a, &m3}) m->run_frame();
    const std::pair<Machine*, Machine*> loads[] = {{&m128, &m2a}, {&m2a, &m3}, {&m3, &m2a}, {&m2a, &m128}};
    for (auto [from, into] : loads) {
        const std::vector<uint8_t> before = into->save_state(false);
        auto loaded = into->load_state(from->save_state(false));
        ASSERT_FALSE(loaded) << from->name() << " into " << into->name();
        EXPECT_NE(loaded.error().message().find("but the current machine is"), std::string::npos)
            << loaded.error().message();
        EXPECT_EQ(into->save_state(false), before);
    }
}

// Offsets into an uncompressed savestate: the envelope header, then the 57-byte CPU record of a frame boundary.
size_t payload_start(const std::vector<uint8_t>& file) { return 4 + 2 + 1 + file[6] + 1 + 1; }
constexpr size_t kCpuRecord = 57;
constexpr size_t kMemory128K = 8 + 65536 + 8 + 131072 + 3;
constexpr size_t kUlaPort = 12;
constexpr size_t kUla = 27;
constexpr size_t kUlaPlus = 66;

size_t ay_offset_128k(const std::vector<uint8_t>& file) {
    return payload_start(file) + kCpuRecord + kMemory128K + kUlaPort + kUla + kUlaPlus;
}

// A restored field that the chip or the paging could never hold is refused, naming it.
struct FieldCase {
    size_t offset;  // from the start of the Ay record, or of the memory record when in_memory
    bool in_memory;
    std::vector<uint8_t> bytes;
    const char* message;
};

class Restored128KFields : public testing::TestWithParam<FieldCase> {};

TEST_P(Restored128KFields, AreChecked) {
    const FieldCase& c = GetParam();
    Spectrum128KMachine m(roms_with<Spectrum128KMachine>(kBusy));
    m.run_frame();
    std::vector<uint8_t> state = m.save_state(false);
    const size_t base = c.in_memory ? payload_start(state) + kCpuRecord : ay_offset_128k(state);
    std::copy(c.bytes.begin(), c.bytes.end(), state.begin() + static_cast<long>(base + c.offset));
    const std::vector<uint8_t> before = m.save_state(false);
    auto loaded = m.load_state(state);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find(c.message), std::string::npos) << loaded.error().message();
    EXPECT_EQ(m.save_state(false), before);
}

std::vector<uint8_t> f64_bytes(double v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Restored128KFields,
    testing::Values(FieldCase{16, false, {16}, "AY register select 16"},
                    FieldCase{1, false, {0x10}, "AY register 1 holds 0x10"},
                    FieldCase{17, false, {0x00, 0x10}, "AY tone counter 4096"},
                    FieldCase{28, false, {0, 0, 0, 0}, "AY noise register 0x0"},
                    FieldCase{37, false, {32}, "AY envelope step 32"},
                    FieldCase{42, false, f64_bytes(0.0), "AY sample period 0"},
                    FieldCase{42, false, f64_bytes(std::nan("")), "AY sample period nan"},
                    FieldCase{50, false, f64_bytes(1e9), "AY accumulated time"},
                    FieldCase{58, false, f64_bytes(1.5), "AY tick fractions 1.5"},
                    FieldCase{kMemory128K - 1, true, {0x01}, "pages the 128K through port 0x1FFD"},
                    FieldCase{0, true, {0x00, 0x80, 0, 0, 0, 0, 0, 0}, "expected 65536 elements, got 32768"}));

TEST(SavestatePlus3, PayloadFlagMustAgreeWithTheEnvelope) {
    const auto roms = roms_with<SpectrumPlus2AMachine>(kBusy);
    SpectrumPlus2AMachine plus2a(roms);
    std::vector<uint8_t> state = plus2a.save_state(false);
    state[payload_start(state) - 2] = 5;  // the envelope's marker now says +3; the payload's flag says +2A
    SpectrumPlus3Machine plus3(roms);
    const std::vector<uint8_t> before = plus3.save_state(false);
    auto loaded = plus3.load_state(state);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("payload is for a Spectrum +2A"), std::string::npos)
        << loaded.error().message();
    EXPECT_EQ(plus3.save_state(false), before);
}

// The AY is restored with the sample rate it was saved with; against a beeper at another rate the mix neither
// stalls nor holds back samples without bound.
TEST(Savestate128KAudio, AnAyRestoredAtAnotherRateKeepsTheRingFed) {
    const auto roms =
        roms_with<Spectrum128KMachine>(out_program({{0xFFFD, 7}, {0xBFFD, 0x3F}, {0xFFFD, 8}, {0xBFFD, 15}}));
    Spectrum128KMachine saved(roms);
    AudioConsumer unused = saved.attach_audio(8000);
    saved.run_frame();
    Spectrum128KMachine m(roms);
    AudioConsumer sound = m.attach_audio(48000);
    ASSERT_TRUE(m.load_state(saved.save_state(false)));
    std::vector<float> chunk(8192);
    size_t total = 0;
    for (int frame = 0; frame < 50; ++frame) {
        m.run_frame();
        total += sound.pop(chunk.data(), chunk.size());
    }
    EXPECT_NEAR(static_cast<double>(total), 50 * 48000.0 * 70908 / 3546900, 300.0);
}

TEST(Savestate128KRealRom, MidBootRoundTripRunsOnAlike) {
    std::string missing;
    const auto roms = real_roms<Spectrum128KMachine>(missing);
    if (!roms) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + missing);
    Spectrum128KMachine m(*roms);
    AudioConsumer sound = m.attach_audio(44100);
    for (int i = 0; i < 60; ++i) m.run_frame();
    for (int i = 0; i < 1000; ++i) m.step_instruction();
    const std::vector<uint8_t> state = m.save_state(true);
    Spectrum128KMachine other(*roms);
    ASSERT_TRUE(other.load_state(state));
    EXPECT_EQ(other.save_state(true), state);
    for (int i = 0; i < 100; ++i) m.run_frame(), other.run_frame();
    EXPECT_TRUE(std::ranges::equal(m.framebuffer(), other.framebuffer()));
}

}  // namespace
