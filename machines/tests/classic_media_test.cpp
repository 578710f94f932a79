// Tapes and snapshots on the 16K and 48K: a program loaded by the real ROM through the trap and through the
// EAR input, a turbo TZX, snapshots that restore a known state, and the texts of refused tapes on every model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/tests/key_typing.h"
#include "spectrum/rom_file.h"
#include "spectrum/tests/snapshot_fixtures.h"

namespace {

namespace fs = std::filesystem;

using Rom = std::array<uint8_t, 0x4000>;

const fs::path kRom48 = fs::path(KORVALE_SHARED_DIR) / "roms" / "48.rom";

class RemoveAtExit : public testing::Environment {
public:
    explicit RemoveAtExit(fs::path dir) : dir_(std::move(dir)) {}
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

// One folder per test process, so tests running in parallel never share a file; removed when the run ends.
fs::path scratch_dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("korvale_media_test_" + std::to_string(::getpid()));
        fs::create_directories(d);
        testing::AddGlobalTestEnvironment(new RemoveAtExit(d));
        return d;
    }();
    return dir;
}

fs::path write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = scratch_dir() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
}

// One block of a tape: flag, data and the XOR checksum.
std::vector<uint8_t> block_bytes(uint8_t flag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(data.size() + 2);
    b[0] = flag;
    std::copy(data.begin(), data.end(), b.begin() + 1);
    uint8_t sum = flag;
    for (uint8_t x : data) sum ^= x;
    b.back() = sum;
    return b;
}

// 10 LOAD ""CODE: RANDOMIZE USR 28672, a BASIC program that starts itself at line 10, then the code it loads:
// LD A,42; LD (0x7100),A; RET. 0x7000 is free RAM on the 16K and the 48K alike.
std::vector<uint8_t> basic_program() {
    const std::vector<uint8_t> body = {0xEF, '"', '"',  0xAF, ':', 0xF9, 0xC0, '2', '8', '6',
                                       '7',  '2', 0x0E, 0,    0,   0,    0x70, 0,   0x0D};
    std::vector<uint8_t> program(4 + body.size());
    program[1] = 10;  // the line number is big-endian, its length little-endian
    program[2] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), program.begin() + 4);
    return program;
}

const std::vector<uint8_t> kCode = {0x3E, 42, 0x32, 0x00, 0x71, 0xC9};
constexpr uint16_t kCodeEffect = 0x7100;

// A tape header: type (0 program, 3 code), ten-character name, length and the two parameters.
std::vector<uint8_t> header(uint8_t type, uint16_t length, uint16_t param1, uint16_t param2) {
    std::vector<uint8_t> h = {type, 't', 'e', 's', 't', ' ', ' ', ' ', ' ', ' ', ' '};
    for (uint16_t v : {length, param1, param2}) h.push_back(v & 0xFF), h.push_back(static_cast<uint8_t>(v >> 8));
    return h;
}

// Program header and data, then code header and data.
std::vector<std::vector<uint8_t>> program_blocks() {
    const uint16_t length = static_cast<uint16_t>(basic_program().size());
    return {block_bytes(0x00, header(0, length, 10, length)), block_bytes(0xFF, basic_program()),
            block_bytes(0x00, header(3, static_cast<uint16_t>(kCode.size()), 0x7000, 0x8000)),
            block_bytes(0xFF, kCode)};
}

std::vector<uint8_t> program_tap() {
    std::vector<uint8_t> tap;
    for (const auto& block : program_blocks()) {
        const size_t at = tap.size();
        tap.resize(at + 2 + block.size());
        tap[at] = block.size() & 0xFF;
        tap[at + 1] = static_cast<uint8_t>(block.size() >> 8);
        std::copy(block.begin(), block.end(), tap.begin() + static_cast<long>(at) + 2);
    }
    return tap;
}

// The same blocks as TZX turbo-data blocks with their own pulse lengths.
std::vector<uint8_t> program_tzx_turbo() {
    std::vector<uint8_t> tzx = {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 1, 20};
    const auto put16 = [&](uint16_t v) { tzx.push_back(v & 0xFF), tzx.push_back(static_cast<uint8_t>(v >> 8)); };
    for (const auto& block : program_blocks()) {
        tzx.push_back(0x11);
        put16(2100);                            // pilot pulse
        put16(640);                             // first sync
        put16(700);                             // second sync
        put16(800);                             // zero bit
        put16(1600);                            // one bit
        put16(block[0] == 0x00 ? 4000 : 2500);  // pilot pulses
        tzx.push_back(8);                       // bits used in the last byte
        put16(1000);                            // pause after, ms
        tzx.push_back(block.size() & 0xFF);     // 24-bit data length
        tzx.push_back(static_cast<uint8_t>(block.size() >> 8));
        tzx.push_back(0);
        const size_t at = tzx.size();
        tzx.resize(at + block.size());
        std::copy(block.begin(), block.end(), tzx.begin() + static_cast<long>(at));
    }
    return tzx;
}

// LOAD "" typed on a booted machine: J is LOAD in keyword mode, SYMBOL SHIFT + P is a quote.
template <class M>
void type_load(M& m) {
    for (int i = 0; i < 100; ++i) m.run_frame();
    type_key(m, 6, 3);
    type_key(m, 5, 0, true);
    type_key(m, 5, 0, true);
    type_key(m, 6, 0);
}

template <class M>
bool runs_until_poked(M& m, int frames) {
    for (int i = 0; i < frames; ++i) {
        m.run_frame();
        if (m.read_memory(kCodeEffect, 1)[0] == 42) return true;
    }
    return false;
}

TEST(ClassicTape, TapLoadsThroughTheRomTrap) {
    auto rom = read_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    Spectrum48KMachine m(*rom);
    ASSERT_TRUE(m.load_tape(write_file("program.tap", program_tap())));
    EXPECT_EQ(m.tape_real_time(), false);
    type_load(m);
    EXPECT_TRUE(runs_until_poked(m, 50));
    EXPECT_TRUE(m.bus().tape.blocks.empty());
}

TEST(ClassicTape, SixteenKLoadsTheSameTapThroughTheTrap) {
    auto rom = read_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    Spectrum16KMachine m(*rom);
    ASSERT_TRUE(m.load_tape(write_file("program16.tap", program_tap())));
    EXPECT_EQ(m.tape_real_time(), std::nullopt);
    type_load(m);
    EXPECT_TRUE(runs_until_poked(m, 50));
    EXPECT_TRUE(m.bus().tape.blocks.empty());
}

TEST(ClassicTape, TapLoadsInRealTimeThroughTheEarInput) {
    auto rom = read_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    Spectrum48KMachine m(*rom);
    ASSERT_TRUE(m.load_tape(write_file("program_rt.tap", program_tap())));
    m.set_tape_real_time(true);
    type_load(m);
    m.set_tape_playing(true);
    // Four standard blocks with their pilots and one-second gaps: about 18 seconds of tape.
    EXPECT_TRUE(runs_until_poked(m, 1200));
    // The trap never fired: the blocks are still queued, and the player consumed its edges.
    EXPECT_EQ(m.bus().tape.blocks.size(), 4u);
    ASSERT_TRUE(m.tape_status());
    EXPECT_GT(m.tape_status()->progress, 0.9f);
}

TEST(ClassicTape, TurboTzxLoadsInRealTime) {
    auto rom = read_rom(kRom48);
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + kRom48.string());
    Spectrum48KMachine m(*rom);
    ASSERT_TRUE(m.load_tape(write_file("program.tzx", program_tzx_turbo())));
    EXPECT_EQ(m.tape_real_time(), true);
    m.set_tape_playing(false);  // hold the tape until LOAD "" is typed
    type_load(m);
    m.set_tape_playing(true);
    EXPECT_TRUE(runs_until_poked(m, 600));
}

TEST(ClassicTape, BreakpointStopMovesTheTapeOnlyByWhatRan) {
    Spectrum48KMachine m(Rom{0x00, 0x00, 0x18, 0xFE});  // NOP; NOP; JR $
    ASSERT_TRUE(m.load_tape(write_file("stop.tzx", program_tzx_turbo())));
    m.add_breakpoint(kBreakPc, 0x0002);
    m.set_breakpoints_enabled(true);
    m.run_frame();  // stops after the two NOPs
    ASSERT_EQ(m.take_breakpoint_hit().kind, kBreakPc);
    m.set_breakpoints_enabled(false);
    const std::vector<uint8_t> early = m.save_state(false);
    Spectrum48KMachine other(Rom{0x00, 0x00, 0x18, 0xFE});
    ASSERT_TRUE(other.load_state(early));
    // The deck's clock sits at the end of the saved payload: 8 T-states ran, not a whole frame.
    uint64_t clock = 0, start = 0;
    for (int i = 0; i < 8; ++i) clock |= uint64_t{early[early.size() - 16 + i]} << (8 * i);
    for (int i = 0; i < 8; ++i) start |= uint64_t{early[early.size() - 8 + i]} << (8 * i);
    EXPECT_EQ(clock, 8u);
    EXPECT_EQ(start, 0u);  // the deck was playing, so tape time moved with it
}

TEST(ClassicTape, RefusedContentsKeepTheTapeButNameTheNewFile) {
    Spectrum48KMachine m(Rom{});
    ASSERT_TRUE(m.load_tape(write_file("good.tap", program_tap())));
    ASSERT_TRUE(m.tape_status());
    EXPECT_EQ(m.tape_status()->label, "good.tap");
    EXPECT_FALSE(m.load_tape(scratch_dir() / "absent.tap"));
    EXPECT_EQ(m.tape_status()->label, "good.tap") << "a file that cannot be read is not remembered";
    EXPECT_FALSE(m.load_tape(write_file("sound.WAV", {1, 2, 3})));
    EXPECT_EQ(m.tape_status()->label, "sound.WAV");
    const fs::path broken = write_file("broken.tap", {5, 0, 1});
    EXPECT_FALSE(m.load_tape(broken));
    EXPECT_EQ(m.tape_status()->label, "broken.tap");
    EXPECT_EQ(m.bus().tape.blocks.size(), 4u) << "the queue still holds the good tape";
    EXPECT_EQ(m.tape_real_time(), false);
    EXPECT_FALSE(m.rewind_tape()) << "rewind retries the remembered, broken file";
}

// What a refused tape says on each classic model. The deck models return a read failure as the system's
// text alone and judge the extension only once the file is read; the 16K reads every file as TAP and names it.
struct TapeErrorCase {
    const char* name;
    std::optional<std::vector<uint8_t>> bytes;  // none: the file does not exist
    std::string error;
    std::string error_16k;  // empty: the read error, wrapped with the path
};

void PrintTo(const TapeErrorCase& c, std::ostream* os) { *os << c.name; }

class TapeLoadErrors : public testing::TestWithParam<TapeErrorCase> {};

TEST_P(TapeLoadErrors, NameTheFault) {
    const TapeErrorCase& c = GetParam();
    const fs::path path = c.bytes ? write_file(c.name, *c.bytes) : scratch_dir() / c.name;
    const std::pair<const char*, std::function<std::unique_ptr<Machine>()>> models[] = {
        {"48K", [] { return std::make_unique<Spectrum48KMachine>(Rom{}); }},
        {"128K", [] { return std::make_unique<Spectrum128KMachine>(Spectrum128KMachine::Roms{}); }},
        {"+2A", [] { return std::make_unique<SpectrumPlus2AMachine>(SpectrumPlus2AMachine::Roms{}); }},
        {"+3", [] { return std::make_unique<SpectrumPlus3Machine>(SpectrumPlus3Machine::Roms{}); }},
    };
    for (const auto& [model, make] : models) {
        const auto loaded = make()->load_tape(path);
        ASSERT_FALSE(loaded) << model;
        EXPECT_EQ(loaded.error().message(), c.error) << model << ", " << c.name;
    }
    const auto loaded = Spectrum16KMachine(Rom{}).load_tape(path);
    ASSERT_FALSE(loaded);
    const std::string wrapped = "failed to read TAP: " + path.string() + ": " + c.error;
    EXPECT_EQ(loaded.error().message(), c.error_16k.empty() ? wrapped : c.error_16k) << "16K, " << c.name;
}

const std::string kMissing = std::generic_category().message(ENOENT);

INSTANTIATE_TEST_SUITE_P(
    Files, TapeLoadErrors,
    testing::Values(TapeErrorCase{"missing.tap", std::nullopt, kMissing, ""},
                    TapeErrorCase{"missing.tzx", std::nullopt, kMissing, ""},
                    TapeErrorCase{"missing.wav", std::nullopt, kMissing, ""},
                    TapeErrorCase{"sound.wav", std::vector<uint8_t>{1, 2, 3}, "unsupported tape format: .wav",
                                  "TAP block at offset 0 truncated (need 513 bytes, have 1)"},
                    TapeErrorCase{"broken.tap", std::vector<uint8_t>{5, 0, 1},
                                  "TAP block at offset 0 truncated (need 5 bytes, have 1)",
                                  "TAP block at offset 0 truncated (need 5 bytes, have 1)"},
                    TapeErrorCase{"broken.tzx", std::vector<uint8_t>{'Z', 'X', 'T', 'a', 'p', 'e', '?', 0x1A, 1, 20},
                                  "not a TZX file: missing 'ZXTape!' signature",
                                  "TAP block at offset 0 truncated (need 22618 bytes, have 8)"}));

TEST(ClassicTape, RewindReloadsAndStopsTheDeck) {
    Spectrum48KMachine m(Rom{});
    const fs::path path = write_file("rewind.tzx", program_tzx_turbo());
    ASSERT_TRUE(m.load_tape(path));
    for (int i = 0; i < 20; ++i) m.run_frame();
    ASSERT_TRUE(m.rewind_tape());
    EXPECT_EQ(m.tape_status()->progress, 0.0f);
    fs::remove(path);
    m.set_tape_playing(true);
    EXPECT_FALSE(m.rewind_tape());  // the file is gone: its read error, the deck as it was
}

// LD SP,0x8000; LD IX,ix; LD DE,0x1B00; LD A,flag; SCF; CALL 0x0556; JR $ — the ROM's load call, trapped.
Rom trap_caller(uint16_t ix, uint8_t flag) {
    Rom rom{};
    const uint8_t program[] = {0x31,
                               0x00,
                               0x80,
                               0xDD,
                               0x21,
                               static_cast<uint8_t>(ix),
                               static_cast<uint8_t>(ix >> 8),
                               0x11,
                               0x00,
                               0x1B,
                               0x3E,
                               flag,
                               0x37,
                               0xCD,
                               0x56,
                               0x05,
                               0x18,
                               0xFE};
    std::copy(std::begin(program), std::end(program), rom.begin());
    return rom;
}

std::vector<uint8_t> screen_tap() {
    const std::vector<uint8_t> block = block_bytes(0xFF, std::vector<uint8_t>(6912, 0xAB));
    std::vector<uint8_t> tap(block.size() + 2);
    tap[0] = block.size() & 0xFF;
    tap[1] = static_cast<uint8_t>(block.size() >> 8);
    std::copy(block.begin(), block.end(), tap.begin() + 2);
    return tap;
}

template <class M>
class RomTrap : public testing::Test {};
using Models = testing::Types<Spectrum16KMachine, Spectrum48KMachine>;
TYPED_TEST_SUITE(RomTrap, Models);

TYPED_TEST(RomTrap, LoadsIntoRamOnlyAndSetsCarry) {
    TypeParam m(trap_caller(0xFFFF, 0xFF));
    ASSERT_TRUE(m.load_tape(write_file("screen.tap", screen_tap())));
    m.run_frame();
    EXPECT_EQ(m.pc(), 0x0010);  // returned to the caller's JR $
    EXPECT_EQ(m.registers().af & 1, 1);
    // The first byte lands at 0xFFFF on the 48K; the rest would be ROM and is dropped. The 16K has no RAM there.
    const uint8_t top = std::is_same_v<TypeParam, Spectrum48KMachine> ? 0xAB : 0xFF;
    EXPECT_EQ(m.read_memory(0xFFFF, 2), (std::vector<uint8_t>{top, 0x31}));
    EXPECT_TRUE(m.bus().tape.blocks.empty());
}

TYPED_TEST(RomTrap, WrongFlagClearsCarryAndDropsTheBlock) {
    TypeParam m(trap_caller(0x8000, 0x00));  // expects a header
    ASSERT_TRUE(m.load_tape(write_file("screen2.tap", screen_tap())));
    m.run_frame();
    EXPECT_EQ(m.registers().af & 1, 0);
    EXPECT_TRUE(m.bus().tape.blocks.empty());
}

TEST(RomTrap48K, NeverFiresInRealTimeMode) {
    Spectrum48KMachine m(trap_caller(0x8000, 0xFF));
    ASSERT_TRUE(m.load_tape(write_file("screen3.tap", screen_tap())));
    m.set_tape_real_time(true);
    m.run_frame();
    EXPECT_EQ(m.bus().tape.blocks.size(), 1u);
}

// A machine state that exercises every field a snapshot carries.
Snapshot48K known_state() {
    Snapshot48K s;
    for (size_t i = 0; i < s.ram.size(); ++i) s.ram[i] = snapshot_fixtures::pattern(0x4000 + i, 7);
    s.af = 0x1234, s.bc = 0x2345, s.de = 0x3456, s.hl = 0x4567, s.ix = 0x5678, s.iy = 0x6789;
    s.sp = 0x8000, s.pc = 0x9ABC, s.af_alt = 0xA1B2, s.bc_alt = 0xB2C3, s.de_alt = 0xC3D4, s.hl_alt = 0xD4E5;
    s.i = 0x3F, s.r = 0x85, s.border = 5, s.im = 2, s.iff1 = true, s.iff2 = true;
    // The PC just below SP, where an SNA keeps it; the other formats simply carry the same RAM.
    s.ram[s.sp - 2 - 0x4000] = s.pc & 0xFF;
    s.ram[s.sp - 1 - 0x4000] = static_cast<uint8_t>(s.pc >> 8);
    return s;
}

template <class M>
void expect_state(M& m, const Snapshot48K& s, size_t ram_bytes) {
    const RegisterSnapshot r = m.registers();
    EXPECT_EQ(r.af, s.af);
    EXPECT_EQ(r.bc, s.bc);
    EXPECT_EQ(r.hl_alt, s.hl_alt);
    EXPECT_EQ(r.ix, s.ix);
    EXPECT_EQ(r.sp, s.sp);
    EXPECT_EQ(r.pc, s.pc);
    EXPECT_EQ(r.i, s.i);
    EXPECT_EQ(r.r, s.r);
    EXPECT_EQ(r.im, s.im);
    EXPECT_EQ(r.iff, 3);
    EXPECT_EQ(m.bus().ula_port.border, s.border);
    EXPECT_TRUE(std::equal(s.ram.begin(), s.ram.begin() + static_cast<long>(ram_bytes), m.bus().memory.ram.begin()));
}

std::vector<uint8_t> sna_of(const Snapshot48K& s) {
    const std::vector<uint8_t> ram(s.ram.begin(), s.ram.end());
    std::vector<uint8_t> f = snapshot_fixtures::sna_48k(static_cast<uint16_t>(s.sp - 2), ram);
    f[0] = s.i;
    snapshot_fixtures::put16(f, 1, s.hl_alt), snapshot_fixtures::put16(f, 3, s.de_alt);
    snapshot_fixtures::put16(f, 5, s.bc_alt), snapshot_fixtures::put16(f, 7, s.af_alt);
    snapshot_fixtures::put16(f, 9, s.hl), snapshot_fixtures::put16(f, 11, s.de), snapshot_fixtures::put16(f, 13, s.bc);
    snapshot_fixtures::put16(f, 15, s.iy), snapshot_fixtures::put16(f, 17, s.ix);
    f[19] = 0x05;  // IFF1 and IFF2
    f[20] = s.r;
    snapshot_fixtures::put16(f, 21, s.af);
    f[25] = s.im;
    f[26] = s.border;
    return f;
}

// Version 1 with compressed RAM; the header's byte 12 carries R bit 7, the border and the compression flag.
std::vector<uint8_t> z80_v1_of(const Snapshot48K& s) {
    std::vector<uint8_t> f(30, 0);
    f[0] = static_cast<uint8_t>(s.af >> 8), f[1] = s.af & 0xFF;
    snapshot_fixtures::put16(f, 2, s.bc), snapshot_fixtures::put16(f, 4, s.hl), snapshot_fixtures::put16(f, 6, s.pc);
    snapshot_fixtures::put16(f, 8, s.sp);
    f[10] = s.i, f[11] = s.r & 0x7F;
    f[12] = static_cast<uint8_t>((s.r >> 7) | (s.border << 1) | 0x20);
    snapshot_fixtures::put16(f, 13, s.de), snapshot_fixtures::put16(f, 15, s.bc_alt);
    snapshot_fixtures::put16(f, 17, s.de_alt), snapshot_fixtures::put16(f, 19, s.hl_alt);
    f[21] = static_cast<uint8_t>(s.af_alt >> 8), f[22] = s.af_alt & 0xFF;
    snapshot_fixtures::put16(f, 23, s.iy), snapshot_fixtures::put16(f, 25, s.ix);
    f[27] = 1, f[28] = 1, f[29] = s.im;
    const std::vector<uint8_t> packed = snapshot_fixtures::z80_compress(s.ram);
    f.insert(f.end(), packed.begin(), packed.end());
    f.insert(f.end(), {0x00, 0xED, 0xED, 0x00});
    return f;
}

// Version 3, pages 8, 4 and 5 (0x4000, 0x8000, 0xC000) uncompressed.
std::vector<uint8_t> z80_v3_of(const Snapshot48K& s) {
    std::vector<uint8_t> f = z80_v1_of(s);
    f.resize(30);
    snapshot_fixtures::put16(f, 6, 0);
    f[12] &= 0x1F;
    f.resize(32 + 54, 0);
    snapshot_fixtures::put16(f, 30, 54);
    snapshot_fixtures::put16(f, 32, s.pc);
    const std::pair<uint8_t, size_t> pages[] = {{8, 0x0000}, {4, 0x4000}, {5, 0x8000}};
    for (auto [page, offset] : pages) {
        snapshot_fixtures::add_block(f, page, std::span(s.ram).subspan(offset, 0x4000), false);
    }
    return f;
}

TEST(ClassicSnapshot, SnaAndZ80RestoreAKnownStateAndRunOn) {
    const Snapshot48K s = known_state();
    for (const auto& [name, bytes] : {std::pair{"state.sna", sna_of(s)}, std::pair{"state.z80", z80_v1_of(s)},
                                      std::pair{"state3.z80", z80_v3_of(s)}}) {
        Spectrum48KMachine m(Rom{});
        m.step_instruction();  // not at the start of a frame
        auto loaded = m.load_snapshot(write_file(name, bytes));
        ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
        SCOPED_TRACE(name);
        expect_state(m, s, 0xC000);
        EXPECT_EQ(m.cpu().frame_ts, 0u);
        m.run_frame();  // and runs on
        EXPECT_EQ(m.frame_counter(), 1u);
    }
}

TEST(ClassicSnapshot, SixteenKTakesTheFirst16KAndRefusesSna) {
    const Snapshot48K s = known_state();
    Spectrum16KMachine m(Rom{});
    auto sna = m.load_snapshot(write_file("x.sna", sna_of(s)));
    ASSERT_FALSE(sna);
    EXPECT_EQ(sna.error().message(),
              "SNA snapshots are not supported on the 16K Spectrum (format always contains 48K of RAM)");
    ASSERT_TRUE(m.load_snapshot(write_file("x.snx", sna_of(s))));
    expect_state(m, s, 0x4000);
}

TEST(ClassicSnapshot, SnapshotClearsHaltAndAFailedLoadChangesNothing) {
    Spectrum48KMachine m(Rom{0x76});  // HALT
    m.step_instruction();
    m.step_instruction();
    ASSERT_EQ(m.pc(), 0);  // halted on the HALT opcode
    Snapshot48K s = known_state();
    s.ram[s.pc - 0x4000] = 0x00;  // NOP
    ASSERT_TRUE(m.load_snapshot(write_file("ok.z80", z80_v1_of(s))));
    m.step_instruction();
    EXPECT_EQ(m.pc(), s.pc + 1);  // a snapshot leaves no HALT behind
    std::vector<uint8_t> bad = z80_v1_of(known_state());
    bad.resize(40);
    const std::vector<uint8_t> before = m.save_state(false);
    EXPECT_FALSE(m.load_snapshot(write_file("bad.z80", bad)));
    EXPECT_EQ(m.save_state(false), before);
}

}  // namespace
