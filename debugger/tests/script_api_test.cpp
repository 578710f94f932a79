// The script API against a Next running 48K BASIC, and against a classic 48K, which has no debug view.
#include "debugger/script_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/test_material.h"
#include "machines/debug_access.h"
#include "machines/machine_builder.h"
#include "next/tests/next_rom_loading.h"

namespace {

class NextScriptApi : public testing::Test {
protected:
    void SetUp() override {
        const auto rom = load_next_test_rom();
        if (!rom) GTEST_SKIP() << korvale_test::missing_material(next_test_rom_path().string());
        boot_48k_basic(*m, *rom, 0);
        for (int i = 0; i < 120; ++i) m->run_frame();
        host.set_output(out);
    }
    // Evaluates as a hook of frame 77 would, with the event line given.
    std::string eval(std::string_view text, std::optional<uint16_t> line = std::nullopt) {
        ScriptHostScope scope(m->debug_access(), 77, line);
        auto value = host.eval(text);
        return value ? *value : "error: " + value.error().message();
    }
    int64_t number(std::string_view text) { return std::stoll(eval(text)); }

    std::unique_ptr<SpectrumNextMachine> m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    ScriptEngine host;
    std::ostringstream out;
};

TEST_F(NextScriptApi, RegistersAndFlagsByNameAndByProperty) {
    const RegisterSnapshot r = m->registers();
    ASSERT_GE(r.pc, 0x0000);
    EXPECT_EQ(number("reg('PC')"), r.pc);
    EXPECT_EQ(number("reg('pc')"), r.pc);
    EXPECT_EQ(number("get_machine_state().pc"), r.pc);
    EXPECT_EQ(number("reg('sp')"), r.sp);
    EXPECT_EQ(number("reg('Hl')"), r.hl);
    EXPECT_EQ(number("reg(\"af'\")"), r.af_alt);
    EXPECT_EQ(number("reg('af2')"), r.af_alt);
    EXPECT_EQ(number("get_machine_state().af_"), r.af_alt);
    EXPECT_EQ(number("get_machine_state().iy"), r.iy);
    EXPECT_EQ(number("get_machine_state().i"), r.i);
    EXPECT_EQ(number("reg('xy')"), -1);
    EXPECT_EQ(number("reg('')"), -1);
    // F's bits: S 7, Z 6, H 4, P/V 2, N 1, C 0, under both name forms.
    m->set_register(2, 0x00C4);  // index 2: AF; F = S Z P/V
    const std::pair<const char*, const char*> flags[] = {
        {"flag('fs')", "true"},
        {"flag('FZ')", "true"},
        {"flag('fh')", "false"},
        {"flag('fpv')", "true"},
        {"flag('fp')", "true"},
        {"flag('fn')", "false"},
        {"flag('fc')", "false"},
        {"flag('fx')", "false"},
        {"flag('')", "false"},
        {"get_machine_state().sf", "true"},
        {"get_machine_state().pf", "true"},
        {"get_machine_state().cf", "false"},
    };
    ASSERT_EQ(number("reg('f')"), 0xC4);
    for (const auto& [read, value] : flags) EXPECT_EQ(eval(read), value) << read;
    EXPECT_EQ(eval("get_machine_state().iff1"), r.iff & 1 ? "true" : "false");
    EXPECT_EQ(number("get_machine_state().im"), r.im);
}

TEST_F(NextScriptApi, MemoryNextRegsSlotsAndPorts) {
    EXPECT_EQ(number("mem(0x5C3A)"), m->read_memory(0x5C3A, 1)[0]);
    EXPECT_EQ(number("mem(0x10000 + 0x5C3A)"), m->read_memory(0x5C3A, 1)[0]);  // addresses keep 16 bits
    m->write_memory(0x4000, std::vector<uint8_t>{0xA5});
    EXPECT_EQ(number("pmem(10, 0)"), 0xA5);  // the ULA screen is RAM page 10 in 48K BASIC
    EXPECT_EQ(number("pmem(10, 0x2000)"), 0xA5);
    EXPECT_EQ(number("sram(32 + 10, 0)"), 0xA5);
    EXPECT_EQ(number("sram(511, 0)"), hw.bus.memory.ram[511 * 0x2000]);
    EXPECT_EQ(number("sram(512, 0)"), -1);
    EXPECT_EQ(number("pmem(0xFFFF, 0)"), -1);
    hw.nextreg_write(0x53, 0x21);
    EXPECT_EQ(number("nr(0x53)"), 0x21);
    EXPECT_EQ(number("nrraw(0x153)"), 0x21);
    EXPECT_EQ(number("slot(3)"), 0x21);
    EXPECT_EQ(number("get_machine_state().slots[3]"), 0x21);
    EXPECT_EQ(number("get_machine_state().nr[0x53]"), 0x21);
    EXPECT_EQ(number("get_machine_state().nrraw[0x53]"), 0x21);
    EXPECT_EQ(number("slot(8)"), -1);
    EXPECT_EQ(number("slot(-1)"), -1);
    EXPECT_EQ(number("get_machine_state().slots[8]"), -1);
    hw.bus.port_ff = 0x06;
    EXPECT_EQ(number("get_machine_state().port[0x12FF]"), 0x06);
    EXPECT_EQ(number("get_machine_state().port[0xFF]"), 0x06);
    EXPECT_EQ(number("get_machine_state().port_ff"), 0x06);
    EXPECT_EQ(number("get_machine_state().port[0xFE]"), -1);
}

TEST_F(NextScriptApi, DivmmcAndRomPagingFields) {
    hw.bus.divmmc.automap = false;
    hw.bus.divmmc.conmem = true;
    hw.bus.divmmc.ram_bank = 3;
    const std::pair<const char*, int64_t> fields[] = {
        {"dm('active')", 1}, {"dm('conmem')", 1},  {"dm('automap')", 0}, {"dm('bank')", 3},
        {"dm('mapram')", 0}, {"dm('Active')", -1}, {"dm('')", -1},
    };
    for (const auto& [read, value] : fields) EXPECT_EQ(number(read), value) << read;
    hw.bus.divmmc.conmem = false;
    EXPECT_EQ(number("dm('active')"), 0);
    const uint64_t rom = m->debug_access()->rom_paging_state();
    EXPECT_EQ(number("rompg('bank')"), static_cast<int64_t>(rom >> 24 & 0xFF));
    EXPECT_EQ(number("rompg('rom_bank')"), static_cast<int64_t>(rom >> 24 & 0xFF));
    EXPECT_EQ(number("rompg('config')"), static_cast<int64_t>(rom >> 16 & 1));
    EXPECT_EQ(number("rompg('nope')"), -1);
}

TEST_F(NextScriptApi, FrameScanlineAndCycles) {
    EXPECT_EQ(number("frame()"), 77);
    EXPECT_EQ(number("get_machine_state().frame"), 77);
    EXPECT_EQ(number("scanline()"), static_cast<int64_t>(m->debug_access()->scanline() & 0xFFFF));
    EXPECT_EQ(eval("scanline()", 123), "123");
    EXPECT_EQ(eval("get_machine_state().scanline", 123), "123");
    EXPECT_EQ(number("cycles()"), static_cast<int64_t>(m->debug_access()->cycle_count()));
    EXPECT_GT(number("cycles()"), 0);
}

TEST_F(NextScriptApi, BacktraceListsTheNewestHistoryEntriesOldestFirst) {
    EXPECT_EQ(eval("bt(5)"), "");
    EXPECT_TRUE(host.log_queue()->empty());  // no history yet
    // DI, NOP, NOP at 0x8000, and a breakpoint after them: three instructions in the history.
    m->write_memory(0x8000, std::vector<uint8_t>{0xF3, 0x00, 0x00, 0x00});
    m->set_register(0, 0x8000);
    m->add_breakpoint(0, 0x8003);
    m->set_breakpoints_enabled(true);
    m->set_pc_history_enabled(true);
    m->run_frame();
    ASSERT_EQ(m->pc(), 0x8003);
    const std::vector<uint32_t> history = m->debug_access()->pc_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0] & 0xFFFF, 0x8000u);
    const auto line = [&](size_t i) {
        return fmt::format("bt[{}] pc={:04X} sp={:04X}", i, history[i] & 0xFFFF, history[i] >> 16);
    };
    eval("bt(0)");
    eval("bt(-4)");
    EXPECT_TRUE(host.log_queue()->empty());
    eval("bt(5)");
    eval("bt(2)");
    EXPECT_EQ(*host.log_queue(), (std::vector<std::string>{line(0), line(1), line(2), line(1), line(2)}));
}

TEST_F(NextScriptApi, KeptViewsReadTheMachineAsItIsLater) {
    ASSERT_TRUE(host.run_toplevel("view = get_machine_state()\nnrs = view.nr"));
    hw.nextreg_write(0x54, 0x30);
    EXPECT_EQ(number("nrs[0x54]"), 0x30);
    hw.nextreg_write(0x54, 0x31);
    EXPECT_EQ(number("nrs[0x54]"), 0x31);
    EXPECT_EQ(number("view.slots[4]"), 0x31);
}

TEST(ClassicScriptApi, A48kGivesTheNoMachineValuesAndStillLogs) {
    const std::filesystem::path roms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";
    auto built = create_machine(MachineKind::Spectrum48K, roms);
    if (!built) GTEST_SKIP() << korvale_test::missing_material(roms.string() + " (48.rom)");
    Machine& m = **built;
    m.run_frame();
    ASSERT_EQ(m.debug_access(), nullptr);
    ScriptEngine host;
    std::ostringstream out;
    host.set_output(out);
    ASSERT_TRUE(
        host.run_toplevel("function on_frame(n)\n"
                          "  log(string.format('%d %d %d %s %s', n, mem(0), frame(), "
                          "tostring(get_machine_state().iff1), tostring(flag('fz'))))\n"
                          "end"));
    EXPECT_TRUE(call_hook_1(host, "on_frame", m.frame_counter(), m.debug_access(), m.frame_counter()).empty());
    flush_script_log(host);
    EXPECT_EQ(out.str(), fmt::format("[script] {} -1 -1 false false\n", m.frame_counter()));
}

}  // namespace
