// The disassembler's lines, and its lengths against the bytes the real core consumes.
#include "debugger/disassembler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "z80/cpu_core_api.h"
#include "z80/tests/flat_bus.h"
#include "z80/z80_codec.h"

// Readable failure messages; found by argument lookup, so it sits beside DisasmLine.
static void PrintTo(const DisasmLine& l, std::ostream* os) {
    *os << fmt::format("{{\"{}\", length {}, bytes \"{}\"}}", l.text, l.length, l.bytes);
}

namespace {

struct LineCase {
    std::vector<uint8_t> bytes;  // passed as they stand: the callers' 4-byte window, or shorter
    std::vector<bool> next;      // the z80n settings the line holds for
    std::string text;
    uint8_t length;
    std::string hex;
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.text; }

const std::vector<bool> kEither{false, true};
const std::vector<bool> kNextOnly{true};
const std::vector<bool> kClassicOnly{false};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, HasItsTextLengthAndBytes) {
    const LineCase& c = GetParam();
    for (bool next : c.next) {
        DisasmLine expected;
        expected.text = c.text;
        expected.length = c.length;
        expected.bytes = c.hex;
        EXPECT_EQ(disassemble_one(c.bytes, next), expected) << "next " << next;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Line,
    testing::Values(LineCase{{0x00, 0x00, 0x00, 0x00}, kEither, "NOP", 1, "00"},
                    LineCase{{0xDD, 0x21, 0x00, 0x80}, kEither, "LD IX, 0x8000", 4, "DD 21 00 80"},
                    LineCase{{0xDD, 0x36, 0xFE, 0x7F}, kEither, "LD (IX + 0xfe), 0x7f", 4, "DD 36 FE 7F"},
                    LineCase{{0xFD, 0xCB, 0x05, 0x06}, kEither, "RLC (IY + 0x05)", 4, "FD CB 05 06"},
                    LineCase{{0xFD, 0xCB, 0x05, 0x00}, kEither, "RLC (IY + 0x05), B", 4, "FD CB 05 00"},
                    LineCase{{0xFD, 0xCB, 0x05, 0x46}, kEither, "BIT 0, (IY + 0x05)", 4, "FD CB 05 46"},
                    LineCase{{0x18, 0xFE, 0x00, 0x00}, kEither, "JR 0xfe", 2, "18 FE"},
                    LineCase{{0x20, 0x05, 0x00, 0x00}, kEither, "JR NZ, 0x05", 2, "20 05"},
                    LineCase{{0xED, 0x91, 0x07, 0x03}, kNextOnly, "NEXTREG $07, $03", 4, "ED 91 07 03"},
                    LineCase{{0xED, 0x91, 0x07, 0x03}, kClassicOnly, ";ED 91", 2, "ED 91"},
                    LineCase{{0xED, 0x8A, 0x12, 0x34}, kNextOnly, "PUSH $1234", 4, "ED 8A 12 34"},
                    LineCase{{0xDD, 0xDD, 0x21, 0x00}, kEither, "DB $DD", 1, "DD"},
                    LineCase{{0xDD, 0x00, 0x00, 0x00}, kEither, "NOP ;invalid prefix: DD", 2, "DD 00"},
                    LineCase{{0xC7, 0x00, 0x00, 0x00}, kEither, "RST 0x00", 1, "C7"},
                    LineCase{{0xED, 0x5E, 0x00, 0x00}, kEither, "IM 2", 2, "ED 5E"},
                    LineCase{{0xED, 0x71, 0x00, 0x00}, kEither, "OUT (C), 0", 2, "ED 71"},
                    LineCase{{0xED}, kNextOnly, "DB $ED", 1, "ED"}, LineCase{{}, kEither, "", 1, ""},
                    // A Z80N instruction cut short keeps its length but shows only the bytes it has.
                    LineCase{{0xED, 0x91, 0x07}, kNextOnly, "NEXTREG $07, $00", 4, "ED 91 07"}));

// The forms the instruction syntax is described by, each in a 4-byte window.
INSTANTIATE_TEST_SUITE_P(
    SyntaxExamples, Line,
    testing::Values(LineCase{{0xDD, 0x44, 0x00, 0x00}, kEither, "LD B, IXH", 2, "DD 44"},
                    LineCase{{0x08, 0x00, 0x00, 0x00}, kEither, "EX AF, AF'", 1, "08"},
                    LineCase{{0x3E, 0x3F, 0x00, 0x00}, kEither, "LD A, 0x3f", 2, "3E 3F"},
                    LineCase{{0x21, 0x00, 0x40, 0x00}, kEither, "LD HL, 0x4000", 3, "21 00 40"},
                    LineCase{{0x3A, 0x3A, 0x5C, 0x00}, kEither, "LD A, (0x5c3a)", 3, "3A 3A 5C"},
                    LineCase{{0x7E, 0x00, 0x00, 0x00}, kEither, "LD A, (HL)", 1, "7E"},
                    LineCase{{0xDD, 0xE3, 0x00, 0x00}, kEither, "EX (SP), IX", 2, "DD E3"},
                    LineCase{{0xFD, 0x36, 0x05, 0x12}, kEither, "LD (IY + 0x05), 0x12", 4, "FD 36 05 12"},
                    LineCase{{0xDD, 0xCB, 0x05, 0x00}, kEither, "RLC (IX + 0x05), B", 4, "DD CB 05 00"},
                    LineCase{{0xDB, 0xFE, 0x00, 0x00}, kEither, "IN A, (0xfe)", 2, "DB FE"},
                    LineCase{{0xED, 0x79, 0x00, 0x00}, kEither, "OUT (C), A", 2, "ED 79"},
                    LineCase{{0x10, 0x10, 0x00, 0x00}, kEither, "DJNZ 0x10", 2, "10 10"},
                    LineCase{{0xCB, 0x7E, 0x00, 0x00}, kEither, "BIT 7, (HL)", 2, "CB 7E"},
                    LineCase{{0xDD, 0xCB, 0x02, 0xC7}, kEither, "SET 0, (IX + 0x02), A", 4, "DD CB 02 C7"},
                    LineCase{{0xC2, 0x34, 0x12, 0x00}, kEither, "JP NZ, 0x1234", 3, "C2 34 12"},
                    LineCase{{0x38, 0x05, 0x00, 0x00}, kEither, "JR C, 0x05", 2, "38 05"},
                    LineCase{{0xEC, 0x00, 0x80, 0x00}, kEither, "CALL PE, 0x8000", 3, "EC 00 80"},
                    LineCase{{0xF8, 0x00, 0x00, 0x00}, kEither, "RET M", 1, "F8"},
                    LineCase{{0xE9, 0x00, 0x00, 0x00}, kEither, "JP (HL)", 1, "E9"},
                    LineCase{{0xDD, 0xE9, 0x00, 0x00}, kEither, "JP (IX)", 2, "DD E9"},
                    LineCase{{0xFD, 0xE9, 0x00, 0x00}, kEither, "JP (IY)", 2, "FD E9"},
                    LineCase{{0xFF, 0x00, 0x00, 0x00}, kEither, "RST 0x38", 1, "FF"},
                    LineCase{{0xED, 0x70, 0x00, 0x00}, kEither, "IN (C)", 2, "ED 70"},
                    LineCase{{0xDD, 0x66, 0x05, 0x00}, kEither, "LD H, (IX + 0x05)", 3, "DD 66 05"},
                    LineCase{{0xED, 0x77, 0x00, 0x00}, kEither, ";ED 77", 2, "ED 77"},
                    LineCase{{0xDD, 0xED, 0x00, 0x00}, kEither, ";DD ED 00", 3, "DD ED 00"}));

constexpr uint16_t kOrigin = 0x8000;

// The page whose opcode the swept byte is.
enum class Page { Base, Cb, Ed, IndexCb };

struct SweepPage {
    const char* name;
    std::vector<uint8_t> lead;  // the bytes before the swept opcode
    Page page;
};

struct SweepCase {
    SweepPage page;
    bool z80n;
};

std::ostream& operator<<(std::ostream& os, const SweepCase& c) { return os << c.page.name << (c.z80n ? " z80n" : ""); }

constexpr std::array<uint8_t, 30> kZ80nOpcodes{0x23, 0x24, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x30, 0x31,
                                               0x32, 0x33, 0x34, 0x35, 0x36, 0x8A, 0x90, 0x91, 0x92, 0x93,
                                               0x94, 0x95, 0x98, 0xA4, 0xA5, 0xAC, 0xB4, 0xB6, 0xB7, 0xBC};

bool is_z80n_opcode(uint8_t op) {
    return std::find(kZ80nOpcodes.begin(), kZ80nOpcodes.end(), op) != kZ80nOpcodes.end();
}

// Why the core's next PC says nothing about the length, or nothing when it does.
std::optional<const char*> excluded(const SweepPage& page, uint8_t op, bool z80n) {
    if (page.page == Page::Base) {
        if (op == 0xC3 || op == 0xCD) return "JP and CALL go to their operand";
        if (op == 0xC9 || op == 0xE9) return "RET and JP (HL) go to a register's address";
        if ((op & 0xC7) == 0xC7) return "RST goes to its vector";
        if (op == 0x76) return "HALT leaves PC on itself";
    }
    if (page.page == Page::Ed) {
        if ((op & 0xC7) == 0x45) return "RETN and RETI pop their return address";
        if (z80n && op == 0x98) return "JP (C) goes to a port-selected address";
        if (z80n && !page.lead.empty() && page.lead[0] != 0xED && is_z80n_opcode(op))
            return "the Z80N table is looked up only for an ED at the window's start, the core runs it after a prefix";
    }
    return std::nullopt;
}

// Registers that make every conditional branch and block repeat fall through to the next instruction.
Z80 fall_through_state(const SweepPage& page, uint8_t op) {
    Z80 s{};
    s.pc = kOrigin;
    s.sp = 0xF000;
    std::optional<int> cc;
    if (page.page == Page::Base && ((op & 0xC7) == 0xC0 || (op & 0xC7) == 0xC2 || (op & 0xC7) == 0xC4))
        cc = (op >> 3) & 7;
    if (page.page == Page::Base && (op & 0xE7) == 0x20) cc = (op >> 3) & 3;
    // NZ, NC, PO and P fail with Z, C, P/V and S set; Z, C, PE and M with them clear.
    s.af = cc && *cc % 2 == 0 ? 0x00FF : 0x0000;
    // LDIR and CPIR stop when BC reaches 0; INIR and OTIR when B does. DJNZ's zero displacement lands next.
    const bool io_repeat = page.page == Page::Ed && (op & 0xF4) == 0xB0 && (op & 2) != 0;
    s.regs.bc = io_repeat ? 0x0101 : 0x0001;
    return s;
}

class LengthAgainstCore : public testing::TestWithParam<SweepCase> {
protected:
    static void SetUpTestSuite() {
        const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        auto bound = bind_cpu_core(exe_dir / "libcpucore.so");
        if (!bound) {
            bind_error_ = bound.error().message();
            return;
        }
        api_ = *bound;
    }

    // Runs the window's first instruction, prefix steps included; returns how far PC moved.
    unsigned core_length(std::span<const uint8_t> window, const Z80& state, bool z80n) {
        std::fill(bus_.mem.begin(), bus_.mem.end(), 0x00);
        std::copy(window.begin(), window.end(), bus_.mem.begin() + kOrigin);
        const std::vector<uint8_t> blob = encode_z80_blob(state);
        api_->load_state(core_, blob.data(), blob.size());
        api_->set_z80n(core_, z80n);
        for (int step = 0; step < 8; ++step) {
            api_->execute_next(core_, &bus_.table, 0, 0);
            if (!prefix_pending()) break;
        }
        return static_cast<uint16_t>(api_->pc(core_) - kOrigin);
    }

    bool prefix_pending() {
        std::array<uint8_t, 512> buf;
        const size_t n = api_->save_state(core_, buf.data(), buf.size());
        auto state = decode_z80_blob(std::span<const uint8_t>(buf.data(), std::min(n, buf.size())));
        EXPECT_TRUE(state) << state.error().message();
        return state && state->prefix != kNoPrefix;
    }

    void SetUp() override {
        ASSERT_TRUE(api_) << bind_error_;
        core_ = api_->new_core();
        ASSERT_NE(core_, nullptr);
    }
    void TearDown() override {
        if (core_) api_->free_core(core_);
    }

    static inline std::optional<CpuCoreApi> api_;
    static inline std::string bind_error_;
    void* core_ = nullptr;
    FlatBus bus_;
};

TEST_P(LengthAgainstCore, EveryOpcodeDecodesToTheBytesTheCoreRuns) {
    const auto& [page, z80n] = GetParam();
    int compared = 0;
    for (int op = 0; op < 256; ++op) {
        std::array<uint8_t, 4> window{};
        std::copy(page.lead.begin(), page.lead.end(), window.begin());
        window[page.lead.size()] = static_cast<uint8_t>(op);
        const DisasmLine line = disassemble_one(window, z80n);
        const std::string where = fmt::format("{:02X} -> {}", fmt::join(window, " "), line.text);
        const unsigned length = line.length;
        ASSERT_GE(length, 1u) << where;
        ASSERT_LE(length, 4u) << where;
        ASSERT_FALSE(line.text.empty()) << where;

        if (excluded(page, op, z80n)) continue;
        const unsigned consumed = core_length(window, fall_through_state(page, op), z80n);
        if (consumed > window.size()) {
            // The window ends inside the instruction; the core's first step took the leading prefix alone.
            EXPECT_EQ(line.text, fmt::format("DB ${:02X}", window[0])) << where << ", core " << consumed;
            EXPECT_EQ(length, 1u) << where;
        } else {
            EXPECT_EQ(length, consumed) << where;
        }
        ++compared;
    }
    EXPECT_GT(compared, 200) << "the exclusions should leave most of the page compared";
}

std::vector<SweepCase> sweep_cases() {
    const std::vector<SweepPage> pages{
        {"unprefixed", {}, Page::Base},
        {"CB", {0xCB}, Page::Cb},
        {"ED", {0xED}, Page::Ed},
        {"DD", {0xDD}, Page::Base},
        {"FD", {0xFD}, Page::Base},
        {"DD CB", {0xDD, 0xCB, 0x05}, Page::IndexCb},
        {"FD CB", {0xFD, 0xCB, 0xFE}, Page::IndexCb},
        {"DD ED", {0xDD, 0xED}, Page::Ed},
    };
    std::vector<SweepCase> cases;
    for (const SweepPage& p : pages) {
        for (bool z80n : {false, true}) cases.push_back({p, z80n});
    }
    return cases;
}

std::string sweep_name(const testing::TestParamInfo<SweepCase>& info) {
    std::string name = info.param.page.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + (info.param.z80n ? "_z80n" : "_classic");
}

INSTANTIATE_TEST_SUITE_P(Pages, LengthAgainstCore, testing::ValuesIn(sweep_cases()), sweep_name);

}  // namespace
