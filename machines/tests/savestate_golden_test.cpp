// Golden savestates of the five classic models running one synthetic ROM program: the payloads saved 10 and 50
// frames after power-on must stay byte for byte what the committed fixtures hold. Only create_machine, Machine and
// the savestate envelope are used, so a new machine layer is checked by the same file.
// KORVALE_RECORD_GOLDEN=<folder> writes fresh fixtures there instead of checking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_reader.h"
#include "machines/machine_builder.h"
#include "machines/savestate.h"
#include "spectrum/tests/temp_folder.h"

namespace {

// RAM the program uses; all of it lies in 0x4000-0x7FFF, the 16K's only RAM.
constexpr uint16_t kFrames = 0x7000;      // 16-bit count of interrupts taken
constexpr uint16_t kLoop = 0x7002;        // main loop passes
constexpr uint16_t kPageHigh = 0x7003;    // 0xC0 when RAM answers at 0x8000, else 0x7E (scratch RAM)
constexpr uint16_t kPagedRead = 0x7004;   // what the last pass wrote, when its bank is back at 0xC000
constexpr uint16_t kKeys = 0x7010;        // eight keyboard rows
constexpr uint16_t kFloatBus = 0x7020;    // 24 reads of port 0xFF
constexpr uint16_t kRamRoutine = 0x6000;  // the loop's HALT and screen work, in contended RAM
constexpr uint16_t kRamRoutineSource = 0x0400;
constexpr uint16_t kAyWrite = 0x0300;
constexpr uint16_t kPattern = 0x1000;  // 4 KiB of source bytes for the screen copies

constexpr uint8_t lo(uint16_t nn) { return static_cast<uint8_t>(nn); }
constexpr uint8_t hi(uint16_t nn) { return static_cast<uint8_t>(nn >> 8); }

// Z80 code assembled for the address it runs at; a forward jump is patched when its target is reached.
class Z80Code {
public:
    explicit Z80Code(uint16_t org) : org_(org) {}

    uint16_t here() const { return static_cast<uint16_t>(org_ + bytes_.size()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    void emit(std::initializer_list<uint8_t> b) { bytes_.insert(bytes_.end(), b); }
    // The opcode bytes, then nn low byte first.
    void emit_nn(std::initializer_list<uint8_t> op, uint16_t nn) {
        emit(op);
        emit({lo(nn), hi(nn)});
    }
    void jr(uint8_t op, uint16_t target) {
        const int offset = target - (here() + 2);
        if (offset < -128 || offset > 127) throw std::out_of_range("relative jump out of range");
        emit({op, static_cast<uint8_t>(offset)});
    }
    size_t jr_forward(uint8_t op) {
        emit({op, 0});
        return bytes_.size() - 1;
    }
    void land(size_t offset_at) {
        const size_t distance = bytes_.size() - (offset_at + 1);
        if (distance > 127) throw std::out_of_range("relative jump out of range");
        bytes_[offset_at] = static_cast<uint8_t>(distance);
    }

private:
    uint16_t org_;
    std::vector<uint8_t> bytes_;
};

constexpr uint8_t kDjnz = 0x10, kJrNz = 0x20, kJrZ = 0x28, kJrC = 0x38;

// Interrupt routine: counts the frame and changes the border, then spends over 500 T-states before EI so the
// interrupt pulse of every model has long ended.
Z80Code interrupt_routine() {
    Z80Code c(0x0038);
    c.emit({0xF5, 0xC5, 0xE5});  // PUSH AF; PUSH BC; PUSH HL
    c.emit_nn({0x2A}, kFrames);  // LD HL,(kFrames)
    c.emit({0x23});              // INC HL
    c.emit_nn({0x22}, kFrames);  // LD (kFrames),HL
    c.emit({0x7D, 0xE6, 0x07});  // LD A,L; AND 7
    c.emit({0xD3, 0xFE});        // OUT (0xFE),A
    c.emit({0x06, 40});          // LD B,40
    c.jr(kDjnz, c.here());       // DJNZ $
    c.emit({0xE1, 0xC1, 0xF1});  // POP HL; POP BC; POP AF
    c.emit({0xFB, 0xC9});        // EI; RET
    return c;
}

// Runs at kRamRoutine: HALT, four border and EAR changes, then 768 pattern bytes into the pixels and 256 into
// the attributes at offsets that move with the loop count.
Z80Code ram_routine() {
    Z80Code c(kRamRoutine);
    c.emit({0x76});            // HALT
    c.emit_nn({0x3A}, kLoop);  // LD A,(kLoop)
    c.emit({0x57, 0x1E, 4});   // LD D,A; LD E,4
    const uint16_t border = c.here();
    c.emit({0x7A, 0x83, 0xE6, 0x17});  // LD A,D; ADD A,E; AND 0x17
    c.emit({0xD3, 0xFE});              // OUT (0xFE),A
    c.emit({0x06, 20});                // LD B,20
    c.jr(kDjnz, c.here());             // DJNZ $
    c.emit({0x1D});                    // DEC E
    c.jr(kJrNz, border);
    c.emit_nn({0x3A}, kLoop);                    // LD A,(kLoop)
    c.emit({0xE6, 0x0F, 0xC6, 0x40, 0x57});      // AND 0x0F; ADD A,0x40; LD D,A
    c.emit({0x1E, 0x00});                        // LD E,0
    c.emit_nn({0x3A}, kLoop);                    // LD A,(kLoop)
    c.emit({0x6F, 0x26, hi(kPattern)});          // LD L,A; LD H,pattern
    c.emit_nn({0x01}, 0x0300);                   // LD BC,0x300
    c.emit({0xED, 0xB0});                        // LDIR
    c.emit_nn({0x3A}, kLoop);                    // LD A,(kLoop)
    c.emit({0xE6, 0x03, 0xC6, 0x58, 0x57});      // AND 3; ADD A,0x58; LD D,A
    c.emit({0x1E, 0x00});                        // LD E,0
    c.emit_nn({0x3A}, kLoop);                    // LD A,(kLoop)
    c.emit({0x6F, 0x26, hi(kPattern + 0x800)});  // LD L,A; LD H,pattern + 0x800
    c.emit_nn({0x01}, 0x0100);                   // LD BC,0x100
    c.emit({0xED, 0xB0});                        // LDIR
    c.emit({0xC9});                              // RET
    return c;
}

// Register D of the AY gets value E.
Z80Code ay_write() {
    Z80Code c(kAyWrite);
    c.emit_nn({0x01}, 0xFFFD);   // LD BC,0xFFFD
    c.emit({0xED, 0x51});        // OUT (C),D
    c.emit({0x06, 0xBF});        // LD B,0xBF
    c.emit({0xED, 0x59, 0xC9});  // OUT (C),E; RET
    return c;
}

// Power-on setup, then the loop: the RAM routine (HALT and screen), then keyboard, floating bus, paging and the
// AY from ROM. The 0x1FFD, 0x7FFD and AY ports are odd, so the 16K and 48K ignore them.
Z80Code setup_and_main_loop(size_t ram_routine_size) {
    Z80Code c(0x0100);
    c.emit_nn({0x21}, kRamRoutineSource);                        // LD HL,source
    c.emit_nn({0x11}, kRamRoutine);                              // LD DE,kRamRoutine
    c.emit_nn({0x01}, static_cast<uint16_t>(ram_routine_size));  // LD BC,size
    c.emit({0xED, 0xB0});                                        // LDIR
    c.emit_nn({0x21}, kFrames);                                  // LD HL,kFrames
    c.emit_nn({0x11}, kFrames + 1);                              // LD DE,kFrames+1
    c.emit_nn({0x01}, 0x00FF);                                   // LD BC,0xFF
    c.emit({0x36, 0x00, 0xED, 0xB0});                            // LD (HL),0; LDIR
    // The 16K has no RAM at 0x8000; it gets its paged writes in scratch RAM instead.
    c.emit_nn({0x21}, 0x8000);               // LD HL,0x8000
    c.emit({0x36, 0x5A, 0x7E, 0xFE, 0x5A});  // LD (HL),0x5A; LD A,(HL); CP 0x5A
    c.emit({0x3E, 0xC0});                    // LD A,0xC0
    const size_t has_ram = c.jr_forward(kJrZ);
    c.emit({0x3E, 0x7E});  // LD A,0x7E
    c.land(has_ram);
    c.emit_nn({0x32}, kPageHigh);  // LD (kPageHigh),A
    c.emit({0xFB});                // EI

    const uint16_t main_loop = c.here();
    c.emit_nn({0xCD}, kRamRoutine);  // CALL kRamRoutine
    c.emit_nn({0x21}, kKeys);        // LD HL,kKeys
    c.emit({0x1E, 0xFE});            // LD E,0xFE
    const uint16_t keys = c.here();
    c.emit({0x7B, 0xDB, 0xFE, 0x77, 0x23});  // LD A,E; IN A,(0xFE); LD (HL),A; INC HL
    c.emit({0xCB, 0x03});                    // RLC E
    c.jr(kJrC, keys);                        // eight rows, until the 0 bit comes round
    // Ports 0x18FF down to 0x01FF, about a third of a line apart, during the picture.
    c.emit_nn({0x21}, kFloatBus);  // LD HL,kFloatBus
    c.emit_nn({0x01}, 0x18FF);     // LD BC,0x18FF
    const uint16_t floating = c.here();
    c.emit({0xED, 0xA2, 0xE5, 0xE3, 0xE1});  // INI; PUSH HL; EX (SP),HL; POP HL
    c.jr(kJrNz, floating);
    c.emit_nn({0x21}, kLoop);  // LD HL,kLoop
    c.emit({0x34});            // INC (HL)
    // 0x1FFD: ROM high bit and printer strobe only; special paging and the motor stay off. The 128K takes it
    // as a 0x7FFD write too, so bit 5 (the lock) stays clear.
    c.emit_nn({0x3A}, kLoop);   // LD A,(kLoop)
    c.emit({0xE6, 0x14});       // AND 0x14
    c.emit_nn({0x01}, 0x1FFD);  // LD BC,0x1FFD
    c.emit({0xED, 0x79});       // OUT (C),A
    // 0x7FFD: bank at 0xC000, screen bank and ROM from the count; never the lock.
    c.emit_nn({0x3A}, kLoop);                      // LD A,(kLoop)
    c.emit({0xE6, 0x1F, 0x06, 0x7F, 0xED, 0x79});  // AND 0x1F; LD B,0x7F; OUT (C),A
    // In the bank just paged in, read the byte the last pass wrote to its bank, then write one.
    c.emit_nn({0x3A}, kPageHigh);      // LD A,(kPageHigh)
    c.emit({0x67});                    // LD H,A
    c.emit_nn({0x3A}, kLoop);          // LD A,(kLoop)
    c.emit({0x6F, 0x2D, 0x7E, 0x2C});  // LD L,A; DEC L; LD A,(HL); INC L
    c.emit_nn({0x32}, kPagedRead);     // LD (kPagedRead),A
    c.emit({0x7D, 0x77});              // LD A,L; LD (HL),A
    // AY registers 0-6 (tone periods, noise) from the count in steps of 0x11.
    c.emit_nn({0x3A}, kLoop);    // LD A,(kLoop)
    c.emit({0x5F, 0x16, 0x00});  // LD E,A; LD D,0
    const uint16_t tones = c.here();
    c.emit_nn({0xCD}, kAyWrite);       // CALL ay_write
    c.emit({0x7B, 0xC6, 0x11, 0x5F});  // LD A,E; ADD A,0x11; LD E,A
    c.emit({0x14, 0x7A, 0xFE, 0x07});  // INC D; LD A,D; CP 7
    c.jr(kJrNz, tones);
    const auto reg_from_loop = [&](std::initializer_list<uint8_t> compute) {
        c.emit_nn({0x3A}, kLoop);  // LD A,(kLoop)
        c.emit(compute);
        c.emit({0x5F});               // LD E,A
        c.emit_nn({0xCD}, kAyWrite);  // CALL ay_write
        c.emit({0x14});               // INC D
    };
    reg_from_loop({0xE6, 0x3F});              // 7 mixer: AND 0x3F
    reg_from_loop({0xE6, 0x0F});              // 8 fixed volume: AND 0x0F
    reg_from_loop({0xE6, 0x00, 0xF6, 0x10});  // 9 envelope: AND 0; OR 0x10
    reg_from_loop({0xE6, 0x10, 0xF6, 0x09});  // 10 envelope on every other 16: AND 0x10; OR 9
    reg_from_loop({0x87});                    // 11 envelope period fine: ADD A,A
    reg_from_loop({0xE6, 0x03});              // 12 envelope period coarse: AND 3
    // Register 13 restarts the envelope, so its shape changes only every fourth pass.
    c.emit_nn({0x3A}, kLoop);  // LD A,(kLoop)
    c.emit({0xE6, 0x03});      // AND 3
    const size_t no_shape = c.jr_forward(kJrNz);
    c.emit_nn({0x3A}, kLoop);                // LD A,(kLoop)
    c.emit({0x0F, 0x0F, 0xE6, 0x0F, 0x5F});  // RRCA; RRCA; AND 0x0F; LD E,A
    c.emit_nn({0xCD}, kAyWrite);             // CALL ay_write
    c.land(no_shape);
    c.emit_nn({0xC3}, main_loop);  // JP main_loop
    return c;
}

std::vector<uint8_t> synthetic_rom() {
    std::vector<uint8_t> rom(0x4000, 0);
    const auto place = [&rom](uint16_t at, const Z80Code& code) {
        std::copy(code.bytes().begin(), code.bytes().end(), rom.begin() + at);
    };
    Z80Code start(0x0000);
    start.emit({0xF3});             // DI
    start.emit_nn({0x31}, 0x8000);  // LD SP,0x8000
    start.emit({0xED, 0x56});       // IM 1
    start.emit_nn({0xC3}, 0x0100);  // JP setup
    const Z80Code ram = ram_routine();
    place(0x0000, start);
    place(0x0038, interrupt_routine());
    place(0x0100, setup_and_main_loop(ram.bytes().size()));
    place(kAyWrite, ay_write());
    place(kRamRoutineSource, ram);
    for (size_t i = 0; i < 0x1000; ++i) rom[kPattern + i] = static_cast<uint8_t>(i * 73 + (i >> 7));
    return rom;
}

struct GoldenModel {
    MachineKind kind;
    uint8_t marker;
    const char* name;
};

void PrintTo(const GoldenModel& model, std::ostream* os) { *os << model.name; }

const GoldenModel kModels[] = {
    {MachineKind::Spectrum16K, kSavestateMarker16K, "16k"},
    {MachineKind::Spectrum48K, kSavestateMarker48K, "48k"},
    {MachineKind::Spectrum128K, kSavestateMarker128K, "128k"},
    {MachineKind::SpectrumPlus2A, kSavestateMarkerPlus2A, "plus2a"},
    {MachineKind::SpectrumPlus3, kSavestateMarkerPlus3, "plus3"},
};

constexpr int kFramesToA = 10;
constexpr int kFramesAToB = 40;

std::optional<std::filesystem::path> record_dir() {
    const char* dir = std::getenv("KORVALE_RECORD_GOLDEN");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return std::filesystem::path(dir);
}

Result<std::vector<uint8_t>> read_fixture(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, uint64_t{1} << 20,
                                   [](uint64_t size) { return Error::make("{} bytes is too large", size); });
    if (!bytes) return bytes.error().context("reading fixture {}", path.string());
    return bytes;
}

// Compares payloads only: the envelope's creator text changes with every version.
testing::AssertionResult same_payload(std::span<const uint8_t> saved, std::span<const uint8_t> fixture,
                                      uint8_t marker) {
    auto got = read_savestate_envelope(saved, marker);
    if (!got) return testing::AssertionFailure() << "saved state: " << got.error().message();
    auto want = read_savestate_envelope(fixture, marker);
    if (!want) return testing::AssertionFailure() << "fixture: " << want.error().message();
    const auto [g, w] = std::mismatch(got->begin(), got->end(), want->begin(), want->end());
    if (g == got->end() && w == want->end()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "payloads differ from byte " << (g - got->begin()) << " (saved "
                                       << got->size() << " bytes, fixture " << want->size() << ")";
}

class SavestateGolden : public TempFolder, public testing::WithParamInterface<GoldenModel> {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // Every ROM image holds the program, so paging the ROM never moves the code under the CPU.
        const std::vector<uint8_t> rom = synthetic_rom();
        for (const char* name :
             {"48.rom", "128-0.rom", "128-1.rom", "plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"})
            write(name, rom);
    }

    std::unique_ptr<Machine> power_on() {
        auto built = create_machine(GetParam().kind, dir_);
        if (!built) {
            ADD_FAILURE() << built.error().message();
            return nullptr;
        }
        return std::move(*built);
    }

    std::filesystem::path fixture(const char* which) const {
        return std::filesystem::path(KORVALE_GOLDEN_DIR) / (std::string(GetParam().name) + "-" + which + ".kvst");
    }
};

// Each frame must end with the CPU halted in the RAM routine and one loop pass per interrupt taken, or the
// fixtures would record a program that went astray.
testing::AssertionResult run_frames(Machine& m, int frames) {
    for (int i = 0; i < frames; ++i) {
        m.run_frame();
        if (m.pc() != kRamRoutine && m.pc() != kRamRoutine + 1)
            return testing::AssertionFailure() << "frame ended at PC " << m.pc() << ", not at the HALT";
        const std::vector<uint8_t> interrupts = m.read_memory(kFrames, 1), passes = m.read_memory(kLoop, 1);
        if (interrupts[0] != passes[0])
            return testing::AssertionFailure()
                   << int{interrupts[0]} << " interrupts but " << int{passes[0]} << " loop passes";
    }
    return testing::AssertionSuccess();
}

TEST_P(SavestateGolden, FreshRunSavesTheRecordedPayloads) {
    auto m = power_on();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(run_frames(*m, kFramesToA));
    const std::vector<uint8_t> a = m->save_state(true);
    ASSERT_TRUE(run_frames(*m, kFramesAToB));
    const std::vector<uint8_t> b = m->save_state(true);
    // The first frame only sets up; each one after it takes one interrupt.
    EXPECT_EQ(m->read_memory(kLoop, 1)[0], kFramesToA + kFramesAToB - 1);

    if (auto dir = record_dir()) {
        for (auto [which, bytes] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
            const auto path = *dir / (std::string(GetParam().name) + "-" + which + ".kvst");
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
            ASSERT_TRUE(out.good()) << "writing " << path;
        }
        return;
    }
    auto fixture_a = read_fixture(fixture("a"));
    ASSERT_TRUE(fixture_a) << fixture_a.error().message();
    auto fixture_b = read_fixture(fixture("b"));
    ASSERT_TRUE(fixture_b) << fixture_b.error().message();
    EXPECT_TRUE(same_payload(a, *fixture_a, GetParam().marker)) << "after " << kFramesToA << " frames";
    EXPECT_TRUE(same_payload(b, *fixture_b, GetParam().marker)) << "after " << kFramesToA + kFramesAToB << " frames";
}

TEST_P(SavestateGolden, RestoredStateSavesItselfAndRunsOnToTheRecordedPayload) {
    if (record_dir()) GTEST_SKIP() << "recording fixtures";
    auto fixture_a = read_fixture(fixture("a"));
    ASSERT_TRUE(fixture_a) << fixture_a.error().message();
    auto fixture_b = read_fixture(fixture("b"));
    ASSERT_TRUE(fixture_b) << fixture_b.error().message();
    auto m = power_on();
    ASSERT_NE(m, nullptr);
    auto loaded = m->load_state(*fixture_a);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(same_payload(m->save_state(true), *fixture_a, GetParam().marker)) << "saved straight after loading";
    ASSERT_TRUE(run_frames(*m, kFramesAToB));
    EXPECT_TRUE(same_payload(m->save_state(true), *fixture_b, GetParam().marker))
        << kFramesAToB << " frames after loading";
}

INSTANTIATE_TEST_SUITE_P(Models, SavestateGolden, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<GoldenModel>& info) { return std::string(info.param.name); });

}  // namespace
