// The PC trace file and the esxDOS call log, driven by the hook calls the frame loop makes before each instruction.
#include "next/next_traces.h"
#include "next/next_machine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

// Calls the NextTraces hooks by hand with invented frames, PCs and registers, then checks what
// they leave behind. The PC trace tests read the file back once the trace has been ended or
// replaced, because lines are buffered until then. The esxDOS tests place bytes in the fixture's
// memory, call the hook at a call address and later at its return address, and check both the
// pending list and the lines logged under this target. One test runs a whole machine instead, to
// cover the hook as the frame loop calls it.
constexpr const char* kTarget = "machines::spectrum_next::lifecycle";

// Gives each test its own temporary folder, zeroed memory and registers, and a sink that captures
// the target's log into log_. The logger is shared between tests, so whatever SetUp attaches to it
// TearDown has to take off.
class NextTracesTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/korvale_ntrace_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        set_log_filter(parse_log_filter("info").filter);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Level, bar and message with no timestamp, so tests can compare whole lines such as
        // "info|[esxdos] ...".
        sink_->set_pattern("%l|%v");
        logger(kTarget)->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The sink refers to the member log_, so leaving it on the shared logger would let later
        // messages write to a destroyed stream.
        std::erase(logger(kTarget)->sinks(), sink_);
        // Undoes any filter a test has set, so the next one starts at info again.
        set_log_filter(parse_log_filter("info").filter);
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log_.str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // The esxDOS hook over a flat 64 KiB memory and a register record the test sets.
    void esx(NextTraces& t, uint32_t frame, uint16_t pc, uint16_t sp) {
        // Memory and registers are passed as callbacks that read the fixture at the time of the
        // call, so a test must call poke and set_regs before esx.
        t.before_instruction_esxdos(
            frame, pc, sp, [this](uint16_t a) { return mem_[a]; }, [this] { return regs_; });
    }
    void set_regs(uint8_t a, bool carry, uint16_t bc, uint16_t de, uint16_t hl, uint16_t ix) {
        // Carry is bit 0 of F. The zero flag, 0x40, is set in every case, so an ok or ERR result
        // can follow from carry alone: A=0xAA with carry gives AF=0xAA41.
        regs_.af = static_cast<uint16_t>(a << 8 | (carry ? 0x01 : 0x00) | 0x40);
        regs_.regs = {bc, de, hl};
        regs_.index.ix = ix;
    }
    void poke(uint16_t at, const std::vector<uint8_t>& bytes) {
        // The 16-bit address wraps, so two bytes poked at 0xFFFF land at 0xFFFF and 0x0000.
        for (uint8_t b : bytes) mem_[at++] = b;
    }

    std::filesystem::path dir_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::array<uint8_t, 0x10000> mem_{};
    Z80 regs_{};
};

// ---- PC trace

struct RangeCase {
    // Both ends are inclusive, and a from above to selects no frame. The two are ignored when set
    // is false.
    uint32_t from, to;
    bool set;  // false: the range as built
    // The frames from the test's list that should be written, in that list's order, because the
    // expected text is built from them.
    std::vector<uint32_t> traced;
};

class PcTraceRange : public NextTracesTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(PcTraceRange, WritesOneLinePerInstructionOfTheFramesInside) {
    const RangeCase& c = GetParam();
    // Frames just outside, on and inside the tested limits, plus the largest 32-bit value to catch
    // a wrap at the upper end.
    const std::vector<uint32_t> frames = {0, 99, 100, 101, 0xFFFFFFFFu};
    const auto path = dir_ / "pc.txt";
    {
        // The inner scope destroys the trace, which writes out its buffered lines before the file
        // is read below.
        NextTraces t;
        if (c.set) t.set_pc_trace_frames(c.from, c.to);
        ASSERT_TRUE(t.start_pc_trace(path));
        for (uint32_t f : frames) {
            // What the frame loop would check inline must agree with what the hook writes.
            EXPECT_EQ(t.pc_trace_due(f), std::find(c.traced.begin(), c.traced.end(), f) != c.traced.end()) << f;
            // Called for frames outside the range too, so the hook has to do its own filtering and
            // not rely on pc_trace_due.
            t.pc_trace_instruction(f, 0x8000, 0xFFF0, 0x3E);
            // The PC carries the low 16 bits of the frame, so a line shows where it came from:
            // frame 100 gives 0064 and 0xFFFFFFFF gives FFFF.
            t.pc_trace_instruction(f, static_cast<uint16_t>(f & 0xFFFF), 0x0001, 0x0A);
        }
    }
    std::string want;
    for (uint32_t f : c.traced) want += "8000 FFF0 3E\n" + fmt::format("{:04X} 0001 0A\n", f & 0xFFFF);
    EXPECT_EQ(read(path), want);
}

INSTANTIATE_TEST_SUITE_P(Frames, PcTraceRange,
                         testing::Values(RangeCase{0, 0, false, {0, 99, 100, 101, 0xFFFFFFFFu}},
                                         RangeCase{100, 100, true, {100}}, RangeCase{99, 101, true, {99, 100, 101}},
                                         RangeCase{101, 100, true, {}},
                                         RangeCase{101, 0xFFFFFFFFu, true, {101, 0xFFFFFFFFu}}));

TEST_F(NextTracesTest, PcTraceKeepsEveryLineAcrossBufferFlushesAndReplacements) {
    const auto first = dir_ / "first.txt";
    const auto second = dir_ / "second.txt";
    { std::ofstream(second) << "left over from an older run\n"; }
    NextTraces t;
    EXPECT_FALSE(t.active());
    ASSERT_TRUE(t.start_pc_trace(first));
    EXPECT_TRUE(t.active());
    // Far more than one buffer's worth, so lines straddle the flush points.
    std::string want_first;
    for (uint32_t i = 0; i < 5000; ++i) {
        // The largest value is 4999 * 7 = 34,993, which fits in 16 bits, so every line has its own
        // PC and a lost or repeated line shows up.
        const auto pc = static_cast<uint16_t>(i * 7);
        t.pc_trace_instruction(1, pc, static_cast<uint16_t>(~i), static_cast<uint8_t>(i));
        want_first += fmt::format("{:04X} {:04X} {:02X}\n", pc, static_cast<uint16_t>(~i), i & 0xFF);
    }
    // Replacing the trace has to flush the old one: first.txt is read while t is still alive.
    ASSERT_TRUE(t.start_pc_trace(second));
    EXPECT_EQ(read(first), want_first) << "the replaced trace is written out in full";

    // A failed start leaves the current trace writing.
    const auto missing = dir_ / "no_such_folder" / "pc.txt";
    const Result<void> failed = t.start_pc_trace(missing);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find(missing.string()), std::string::npos) << failed.error().message();
    EXPECT_FALSE(std::filesystem::exists(missing));
    t.pc_trace_instruction(2, 0x0038, 0x5BFE, 0xF5);
    // Restarting on the same file truncates it again.
    ASSERT_TRUE(t.start_pc_trace(second));
    // The only line left in the end, since the restart truncated the file and dropped the one for
    // frame 2.
    t.pc_trace_instruction(3, 0x0066, 0x5BFC, 0xED);
    // Assigning a new object ends the trace and writes its buffer, so the file can be read while t
    // itself stays usable and inactive.
    t = NextTraces();
    EXPECT_EQ(read(second), "0066 5BFC ED\n");
    EXPECT_FALSE(t.active());
}

TEST_F(NextTracesTest, PcTraceStartFailureWithoutAWriterLeavesTheTraceOff) {
    NextTraces t;
    EXPECT_FALSE(t.start_pc_trace(dir_ / "no_such_folder" / "pc.txt"));
    EXPECT_FALSE(t.active());
    EXPECT_FALSE(t.pc_trace_due(0));
    EXPECT_FALSE(t.start_pc_trace(dir_)) << "a folder is no trace file";
}

TEST_F(NextTracesTest, PcTraceWriteErrorsWarnOnceAndTheTraceGoesOn) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    {
        NextTraces t;
        // Opening /dev/full succeeds and writing to it fails, so the error appears only when
        // buffered lines are flushed.
        ASSERT_TRUE(t.start_pc_trace("/dev/full"));
        for (uint32_t i = 0; i < 3000; ++i) t.pc_trace_instruction(0, static_cast<uint16_t>(i), 0xFFFF, 0x00);
        EXPECT_TRUE(t.active());
    }
    const auto lines = log_lines();
    // Counted after the trace is destroyed, so a failing last flush is included and still must not
    // add a second warning.
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("warning|"); }),
              1)
        << log_.str();
    EXPECT_NE(log_.str().find("/dev/full"), std::string::npos) << log_.str();
}

// ---- esxDOS trace

TEST_F(NextTracesTest, EsxdosCallAndReturnLines) {
    NextTraces t;
    EXPECT_FALSE(t.esxdos_on());
    poke(0x8000, {0xCF, 0x9A, 0x00});  // RST 8 / F_OPEN
    poke(0x9000, {'G', 'A', 'M', 'E', '.', 'N', 'E', 'X', 0x00});
    // Off: nothing is looked at or recorded.
    esx(t, 7, 0x8000, 0xFF00);
    EXPECT_TRUE(t.pending().empty());

    t.enable_esxdos_trace();
    EXPECT_TRUE(t.esxdos_on());
    EXPECT_TRUE(t.active());
    set_regs(0x01, false, 0x0203, 0x0405, 0x9000, 0x0A0B);
    esx(t, 7, 0x8000, 0xFF00);
    ASSERT_EQ(t.pending().size(), 1u);
    // Inside the handler: the RST pushed its return address, and the code byte is not an instruction.
    for (uint16_t pc : {0x0008, 0x0009, 0x1234}) esx(t, 7, pc, 0xFEFE);
    // A return needs both the PC after the code byte, 0x8000 + 2, and the stack pointer seen at
    // the call, 0xFF00. With SP at 0xFEFE the call stays pending.
    esx(t, 8, 0x8002, 0xFEFE);  // the right address on the wrong stack
    EXPECT_EQ(t.pending().size(), 1u);
    // All values differ from those at the call, so the return line shows whether its results and
    // its bracketed inputs come from the right moment.
    set_regs(0x05, false, 0x1111, 0x2222, 0x3333, 0x4444);
    esx(t, 9, 0x8002, 0xFF00);
    EXPECT_TRUE(t.pending().empty());

    // Both lines carry frame 7, the frame of the call, although the return is seen in frame 9.
    const std::vector<std::string> want = {
        "info|[esxdos] f    7 9A:F_OPEN       -> A=01 BC=0203 DE=0405 HL=9000 IX=0A0B \"GAME.NEX\"",
        "info|[esxdos] f    7 9A:F_OPEN       <- ok A=05 BC=1111 DE=2222 HL=3333   "
        "[in A=01 BC=0203 DE=0405 HL=9000 IX=0A0B \"GAME.NEX\"]",
    };
    EXPECT_EQ(log_lines(), want);
}

// The same on the running machine: a program calls F_OPEN through RST 8 into a handler in ROM, which returns
// past the function byte with carry clear.
TEST_F(NextTracesTest, EsxdosTraceFollowsARunningProgram) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);
    // 0x0008 (ROM bank 0): EX (SP),HL; INC HL; EX (SP),HL; LD A,5; OR A; RET
    const std::vector<uint8_t> handler = {0xE3, 0x23, 0xE3, 0x3E, 0x05, 0xB7, 0xC9};
    // RST 8 at 0x8005 pushes 0x8006, the address of the code byte. The handler swaps that into HL,
    // increments it and swaps it back, so RET lands on 0x8007; OR A clears carry, which is logged
    // as ok.
    std::copy(handler.begin(), handler.end(), hw.bus.memory.ram.begin() + 0x0008);
    // 0x8000: LD HL,0x9000; LD A,1; RST 8; DB F_OPEN; JR $
    m->write_memory(0x8000, std::vector<uint8_t>{0x21, 0x00, 0x90, 0x3E, 0x01, 0xCF, 0x9A, 0x18, 0xFE});
    m->write_memory(0x9000, std::vector<uint8_t>{'G', 'A', 'M', 'E', '.', 'N', 'E', 'X', 0});
    m->set_register(0, 0x8000);
    m->set_register(1, 0xBF00);
    m->enable_esxdos_trace();
    // After the call the program loops on one JR at 0x8007, so however long the frame runs, just
    // the call and its return are logged.
    m->run_frame();
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << log_.str();
    EXPECT_NE(lines[0].find("9A:F_OPEN       -> A=01"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("HL=9000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"GAME.NEX\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("9A:F_OPEN       <- ok A=05"), std::string::npos) << lines[1];
    EXPECT_EQ(m->pc(), 0x8007);
}

TEST_F(NextTracesTest, EsxdosNestedCallsReturnNewestFirst) {
    NextTraces t;
    t.enable_esxdos_trace();
    poke(0x8000, {0xCF, 0x9D});  // F_READ from the program
    poke(0x2000, {0xCF, 0x9E});  // F_WRITE from inside the handler
    set_regs(0x10, false, 0x0100, 0x0000, 0xC000, 0x0000);
    esx(t, 123456, 0x8000, 0xFF00);
    set_regs(0x20, false, 0x0200, 0x0001, 0xD000, 0x0002);
    esx(t, 123456, 0x2000, 0xFEF0);
    // The inner call is made before the outer one has returned, so both are open and the list
    // works as a stack with the newest at the back.
    ASSERT_EQ(t.pending().size(), 2u);
    // Only the newest call can return: the outer one's return point is ignored while the inner one is open.
    esx(t, 123456, 0x8002, 0xFF00);
    EXPECT_EQ(t.pending().size(), 2u);
    // Carry set on return is what turns the line into ERR, with A shown as the error value.
    set_regs(0xAA, true, 0x0BBB, 0x0CCC, 0x0DDD, 0x0EEE);
    esx(t, 123457, 0x2002, 0xFEF0);
    ASSERT_EQ(t.pending().size(), 1u);
    EXPECT_EQ(t.pending().back().return_pc, 0x8002);
    set_regs(0x00, false, 0x0001, 0x0002, 0x0003, 0x0004);
    esx(t, 123458, 0x8002, 0xFF00);
    EXPECT_TRUE(t.pending().empty());

    // The inner call returns before the outer one. A six-digit frame widens its column instead of
    // being cut, and both return lines keep the call's frame, 123456.
    const std::vector<std::string> want = {
        "info|[esxdos] f123456 9D:F_READ       -> A=10 BC=0100 DE=0000 HL=C000 IX=0000",
        "info|[esxdos] f123456 9E:F_WRITE      -> A=20 BC=0200 DE=0001 HL=D000 IX=0002",
        "info|[esxdos] f123456 9E:F_WRITE      <- ERR A=AA BC=0BBB DE=0CCC HL=0DDD   "
        "[in A=20 BC=0200 DE=0001 HL=D000 IX=0002]",
        "info|[esxdos] f123456 9D:F_READ       <- ok A=00 BC=0001 DE=0002 HL=0003   "
        "[in A=10 BC=0100 DE=0000 HL=C000 IX=0000]",
    };
    EXPECT_EQ(log_lines(), want);
}

struct CodeCase {
    std::vector<uint8_t> bytes;  // at the PC
    const char* logged;          // the call line's "code:name" part, or nullptr when nothing is recorded
};

class EsxdosCodes : public NextTracesTest, public testing::WithParamInterface<CodeCase> {};

// The RST sits at the top of memory, so the code byte and the return address both wrap. Codes
// below 0x80 and other opcodes must leave no pending call and no log line.
TEST_P(EsxdosCodes, OnlyRst8WithAHighCodeIsACall) {
    NextTraces t;
    t.enable_esxdos_trace();
    poke(0xFFFF, GetParam().bytes);  // the code byte wraps to address 0
    esx(t, 0, 0xFFFF, 0x4000);
    const auto lines = log_lines();
    if (!GetParam().logged) {
        EXPECT_TRUE(t.pending().empty());
        EXPECT_TRUE(lines.empty()) << log_.str();
        return;
    }
    ASSERT_EQ(t.pending().size(), 1u);
    // 0xFFFF + 2 is 0x10001, which is 0x0001 in 16 bits.
    EXPECT_EQ(t.pending().back().return_pc, 0x0001);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(fmt::format("info|[esxdos] f    0 {} -> ", GetParam().logged))) << lines[0];
}

// 0x7F and 0x80 sit on either side of the limit, and 0xC7 is RST 0 with an otherwise valid code.
// Unnamed codes are still logged, as esx?. Names are padded to 12 characters, and the 14 of
// DISK_STRMSTART are kept whole.
INSTANTIATE_TEST_SUITE_P(Codes, EsxdosCodes,
                         testing::Values(CodeCase{{0xCF, 0x7F}, nullptr}, CodeCase{{0xCF, 0x00}, nullptr},
                                         CodeCase{{0xC7, 0x9A}, nullptr}, CodeCase{{0xCF, 0x88}, "88:esx?        "},
                                         CodeCase{{0xCF, 0x80}, "80:esx?        "},
                                         CodeCase{{0xCF, 0xB0}, "B0:esx?        "},
                                         CodeCase{{0xCF, 0x86}, "86:DISK_STRMSTART"},
                                         CodeCase{{0xCF, 0xAF}, "AF:F_CHMOD     "}));

TEST(EsxdosNames, EveryCodeHasItsName) {
    const std::map<uint8_t, std::string> named = {
        {0x85, "DISK_FILEMAP"}, {0x86, "DISK_STRMSTART"}, {0x87, "DISK_STRMEND"}, {0x89, "DISK_STATUS"},
        {0x8B, "M_DOSVERSION"}, {0x8D, "M_GETHANDLE"},    {0x8E, "M_GETDATE"},    {0x8F, "M_EXECCMD"},
        {0x90, "M_TAPEIN"},     {0x91, "M_GETERR"},       {0x92, "M_P3DOS"},      {0x94, "M_GETSETDRV"},
        {0x95, "M_ERRH"},       {0x9A, "F_OPEN"},         {0x9B, "F_CLOSE"},      {0x9C, "F_SYNC"},
        {0x9D, "F_READ"},       {0x9E, "F_WRITE"},        {0x9F, "F_SEEK"},       {0xA0, "F_FGETPOS"},
        {0xA1, "F_FSTAT"},      {0xA3, "F_OPENDIR"},      {0xA4, "F_READDIR"},    {0xA7, "F_REWINDDIR"},
        {0xA8, "F_GETCWD"},     {0xA9, "F_CHDIR"},        {0xAA, "F_MKDIR"},      {0xAB, "F_RMDIR"},
        {0xAC, "F_STAT"},       {0xAD, "F_UNLINK"},       {0xAE, "F_TRUNCATE"},   {0xAF, "F_CHMOD"},
    };
    // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int code = 0; code < 256; ++code) {
        const auto it = named.find(static_cast<uint8_t>(code));
        EXPECT_EQ(NextTraces::esxdos_function_name(static_cast<uint8_t>(code)),
                  it == named.end() ? std::string("esx?") : it->second)
            << fmt::format("{:02X}", code);
    }
}

struct NameCase {
    // Raw bytes placed where HL points; captured is the text the trace should keep from them.
    std::vector<uint8_t> at_hl;
    std::string captured;
};

class EsxdosOpenName : public NextTracesTest, public testing::WithParamInterface<NameCase> {};

TEST_P(EsxdosOpenName, IsCutAndMadePrintable) {
    NextTraces t;
    t.enable_esxdos_trace();
    poke(0x8000, {0xCF, 0x9A});
    // Only 16 bytes fit below the top of memory. Of the 41-byte name, the other 25 go to 0x0000
    // onwards, so the capture has to wrap its address as well.
    poke(0xFFF0, GetParam().at_hl);
    set_regs(0, false, 0, 0, 0xFFF0, 0);
    esx(t, 0, 0x8000, 0xFF00);
    ASSERT_EQ(t.pending().size(), 1u);
    EXPECT_EQ(t.pending().back().name, GetParam().captured);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // An empty name leaves the line ending at IX, without a pair of quotes.
    const std::string suffix = GetParam().captured.empty() ? "IX=0000" : "IX=0000 \"" + GetParam().captured + "\"";
    EXPECT_TRUE(lines[0].ends_with(suffix)) << lines[0];
}

// The cases cover the 40-character limit, the replacement of unprintable bytes by dots (0x01, 0x7F
// and 0x80, while 0x20 and 0x7E are kept), and the end of a name at 0xFF as well as at zero.
INSTANTIATE_TEST_SUITE_P(Names, EsxdosOpenName,
                         testing::Values(NameCase{std::vector<uint8_t>(41, 'A'),
                                                  std::string(40, 'A')},  // wraps past 0xFFFF too
                                         NameCase{{'a', 0x01, 0x7F, 0x20, 0x7E, 0x80, 'b', 0x00, 'c'}, "a.. ~.b"},
                                         NameCase{{'x', 0xFF, 'y'}, "x"}, NameCase{{0x00, 'z'}, ""}));

// HL points at readable text here, so an empty name shows that the function code decides and not
// the memory contents.
TEST_F(NextTracesTest, EsxdosOnlyFOpenCapturesAName) {
    NextTraces t;
    t.enable_esxdos_trace();
    poke(0x8000, {0xCF, 0x9B});  // F_CLOSE with HL at text
    poke(0x9000, {'T', 'X', 'T', 0x00});
    set_regs(0, false, 0, 0, 0x9000, 0);
    esx(t, 0, 0x8000, 0xFF00);
    ASSERT_EQ(t.pending().size(), 1u);
    EXPECT_EQ(t.pending().back().name, "");
}

TEST_F(NextTracesTest, EsxdosPendingCallsStayBoundedOldestDropped) {
    NextTraces t;
    t.enable_esxdos_trace();
    // Calls that never return (their handler's caller drops the return address), each at its own address.
    for (uint16_t i = 0; i < 70; ++i) {
        const auto pc = static_cast<uint16_t>(0x8000 + 2 * i);
        poke(pc, {0xCF, 0x9B});
        // Each call's PC equals the return address of the one before, for example 0x8002 after
        // 0x8000. The stack pointer has to drop by 2 each time, or the hook would take the new
        // call for a return.
        esx(t, i, pc, static_cast<uint16_t>(0xFF00 - 2 * i));
    }
    ASSERT_EQ(t.pending().size(), NextTraces::kMaxPending);
    // Of frames 0 to 69 the first six are dropped, which leaves 6 to 69, the 64 newest.
    EXPECT_EQ(t.pending().front().frame, 6u);
    EXPECT_EQ(t.pending().back().frame, 69u);
    EXPECT_EQ(log_lines().size(), 70u) << "every call is logged, kept or not";
}

TEST_F(NextTracesTest, EsxdosCallsAreTrackedWhileInfoIsFilteredOut) {
    // Raises only this target to warn, so its info lines are suppressed while the hook itself
    // stays on.
    set_log_filter(parse_log_filter(std::string("info,") + kTarget + "=warn").filter);
    NextTraces t;
    t.enable_esxdos_trace();
    poke(0x8000, {0xCF, 0x9C});
    esx(t, 0, 0x8000, 0xFF00);
    EXPECT_EQ(t.pending().size(), 1u);
    // The return is still matched with nothing logged, so the pending list does not depend on the
    // log level.
    esx(t, 0, 0x8002, 0xFF00);
    EXPECT_TRUE(t.pending().empty());
    EXPECT_TRUE(log_lines().empty()) << log_.str();
}

}  // namespace
