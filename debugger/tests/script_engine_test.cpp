// The script host without a machine view: loading, listing, eval, the sandbox and the limits.
#include "debugger/script_engine.h"

#include <gtest/gtest.h>

#include <sstream>

#include "next/next_machine.h"

namespace {

struct ScriptHostTest : testing::Test {
    ScriptEngine host;
    std::ostringstream out;
    ScriptHostTest() { host.set_output(out); }

    std::string load(std::string_view source) {
        auto ran = host.run_toplevel(source);
        return ran ? "ok" : ran.error().message();
    }
    std::string eval(std::string_view text) {
        auto value = host.eval(text);
        return value ? *value : "error: " + value.error().message();
    }
};

TEST_F(ScriptHostTest, ListsTheFunctionGlobalsInDefinitionOrder) {
    EXPECT_FALSE(host.loaded());
    EXPECT_TRUE(host.function_names().empty());
    EXPECT_FALSE(host.defines("on_frame"));
    ASSERT_EQ(load("count = 0\nfunction on_frame(n) end\nlocal function hidden() end\n"
                   "function zeta() end\nfunction alpha() end\nhelper = function() end\nx = 3"),
              "ok");
    EXPECT_TRUE(host.loaded());
    EXPECT_EQ(host.function_names(), (std::vector<std::string>{"on_frame", "zeta", "alpha", "helper"}));
    EXPECT_TRUE(host.defines("on_frame"));
    EXPECT_FALSE(host.defines("count"));
    EXPECT_FALSE(host.defines("hidden"));
    EXPECT_FALSE(host.defines("print"));  // the API and the libraries are not the script's
}

TEST_F(ScriptHostTest, EvalAnswersTheValueAndKeepsItsGlobals) {
    const std::pair<const char*, const char*> cases[] = {
        {"1 + 2", "3"},
        {"x = 41", ""},
        {"x + 1", "42"},
        {"'a' .. 'b'", "ab"},
        {"nil", "nil"},
        {"1 / 2", "0.5"},
        {"true", "true"},
        {"local y = 5", ""},
        {"string.rep('z', 3)", "zzz"},
        {"math.maxinteger", "9223372036854775807"},
    };
    for (const auto& [text, reply] : cases) EXPECT_EQ(eval(text), reply) << text;
    EXPECT_EQ(eval("1 +"), "error: eval:1: unexpected symbol near '1'");
    EXPECT_EQ(eval("error('boom')"), "error: eval:1: boom");
}

TEST_F(ScriptHostTest, AFailedLoadKeepsTheOldScript) {
    ASSERT_EQ(load("kept = 7\nfunction on_frame(n) end"), "ok");
    EXPECT_EQ(load("function broken(\n"), "script:2: <name> or '...' expected near <eof>");
    EXPECT_EQ(load("replaced = 1\nfunction other() end\nerror('top level fails')"), "script:3: top level fails");
    EXPECT_EQ(host.function_names(), std::vector<std::string>{"on_frame"});
    EXPECT_EQ(eval("kept"), "7");
    EXPECT_EQ(eval("replaced"), "nil");
    ASSERT_EQ(load("function fresh() end"), "ok");
    EXPECT_EQ(host.function_names(), std::vector<std::string>{"fresh"});
    EXPECT_EQ(eval("kept"), "nil");  // a load starts from an empty environment
}

TEST_F(ScriptHostTest, TheOperationLimitEndsEveryKindOfLoop) {
    const std::pair<const char*, const char*> loops[] = {
        {"plain", "while true do end"},
        {"pcall", "while true do pcall(function() while true do end end) end"},
        {"coroutine",
         "while true do local co = coroutine.wrap(function() while true do coroutine.yield() end end)\n"
         "for i = 1, 100 do co() end end"},
        {"coroutine catching",
         "local co = coroutine.create(function() while true do pcall(function() "
         "while true do end end) end end)\nwhile true do coroutine.resume(co) end"},
    };
    for (const auto& [what, loop] : loops) {
        const std::string error = load(loop);
        EXPECT_NE(error.find("operation limit of 5000000 exceeded"), std::string::npos) << what << ": " << error;
    }
    EXPECT_NE(eval("(function() while true do end end)()").find("operation limit"), std::string::npos);
    // Each run starts its own count: a script that stayed under the limit twice is not stopped the third time.
    ASSERT_EQ(load("function spin() for i = 1, 400000 do end end"), "ok");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(eval("spin()"), "") << i;
}

TEST_F(ScriptHostTest, TheSandboxLeavesNoWayOutOfTheApi) {
    for (const char* name : {"io", "dofile", "loadfile", "require", "package", "debug", "os.execute", "os.exit",
                             "os.remove", "os.rename", "os.getenv", "os.tmpname", "os.setlocale"}) {
        EXPECT_EQ(eval(std::string(name) + " == nil"), "true") << name;
    }
    for (const char* name : {"string", "table", "math", "utf8", "coroutine", "os.clock", "os.time", "os.date",
                             "os.difftime", "load", "pcall"}) {
        EXPECT_EQ(eval(std::string(name) + " ~= nil"), "true") << name;
    }
    EXPECT_EQ(eval("load(string.dump(function() return 1 end))"), "nil");
    EXPECT_EQ(eval("load('return 6 * 7')()"), "42");
    EXPECT_EQ(eval("getmetatable(_ENV)"), "false");
    EXPECT_EQ(eval("_G == _ENV"), "true");
    // load sees the script's globals, not the engine's own table.
    ASSERT_EQ(load("secret = 5"), "ok");
    EXPECT_EQ(eval("load('return secret')()"), "5");
    EXPECT_EQ(eval("load('return io')()"), "nil");
}

TEST_F(ScriptHostTest, TheMemoryCapEndsRunawayGrowth) {
    const std::string doubling = load("local s = 'x'\nwhile true do s = s .. s end");
    EXPECT_NE(doubling.find("not enough memory"), std::string::npos) << doubling;
    EXPECT_NE(eval("string.rep('x', 300 * 1024 * 1024)").find("not enough memory"), std::string::npos);
    EXPECT_EQ(eval("#string.rep('x', 1024 * 1024)"), "1048576");  // the host goes on after it
}

TEST_F(ScriptHostTest, TheApiChecksItsArgumentTypesStrictly) {
    const std::pair<const char*, const char*> calls[] = {
        {"mem('x')", "function not found: mem(string)"},
        {"mem(1.5)", "function not found: mem(float)"},
        {"mem()", "function not found: mem()"},
        {"reg(15)", "function not found: reg(integer)"},
        {"watch_mem(1)", "function not found: watch_mem(integer)"},
        {"log(1)", "function not found: log(integer)"},
        {"breakpoint(1, 2)", "function not found: breakpoint(integer, integer)"},
        {"frame(nil)", "function not found: frame(nil)"},
    };
    for (const auto& [call, error] : calls) EXPECT_EQ(eval(call), std::string("error: eval:1: ") + error) << call;
    EXPECT_EQ(eval("get_machine_state().pc = 1"), "error: eval:1: MachineState is read-only");
    EXPECT_EQ(eval("getmetatable(get_machine_state())"), "MachineState");
    EXPECT_EQ(eval("get_machine_state().nr[1.5]").substr(0, 34), "error: eval:1: NrView is indexed b");
}

TEST_F(ScriptHostTest, WithoutAMachineReadsAnswerTheirNoMachineValues) {
    const std::pair<const char*, const char*> reads[] = {
        {"reg('pc')", "-1"},
        {"mem(0)", "-1"},
        {"pmem(0, 0)", "-1"},
        {"nr(0)", "-1"},
        {"nrraw(0)", "-1"},
        {"flag('fz')", "false"},
        {"slot(0)", "-1"},
        {"dm('active')", "-1"},
        {"rompg('bank')", "-1"},
        {"sram(0, 0)", "-1"},
        {"frame()", "-1"},
        {"cycles()", "-1"},
        {"scanline()", "-1"},
        {"get_machine_state().iff1", "false"},
        {"get_machine_state().pc", "-1"},
        {"get_machine_state().nr[0]", "-1"},
        {"get_machine_state().slots[0]", "-1"},
    };
    for (const auto& [read, value] : reads) EXPECT_EQ(eval(read), value) << read;
}

TEST_F(ScriptHostTest, LogLinesWaitForTheFlush) {
    ASSERT_EQ(load("log('at load')"), "ok");
    EXPECT_EQ(eval("log('from eval')"), "");
    EXPECT_EQ(out.str(), "");
    flush_script_log(host);
    EXPECT_EQ(out.str(), "[script] at load\n[script] from eval\n");
    flush_script_log(host);
    EXPECT_EQ(out.str(), "[script] at load\n[script] from eval\n");
}

TEST_F(ScriptHostTest, HookResultsBecomeCommandLines) {
    ASSERT_EQ(load("function on_frame(n) return {'frame', 'reg pc', 7} end\n"
                   "function on_menu_idle(pc) return 12 end\n"
                   "function on_sd_command(c) end\n"
                   "function on_breakpoint(id) return 'never' end\n"
                   "function on_io_write(port, value) error('bad port ' .. port) end\n"
                   "function on_nextreg(r, v) return nil end"),
              "ok");
    const std::array<int64_t, 1> one{5};
    const std::array<int64_t, 2> two{0xFE, 7};
    EXPECT_EQ(host.call_hook("on_frame", one), (std::vector<std::string>{"frame", "reg pc", "7"}));
    EXPECT_EQ(host.call_hook("on_menu_idle", one), std::vector<std::string>{"12"});
    EXPECT_EQ(host.call_hook("on_sd_command", one), std::vector<std::string>{});
    EXPECT_EQ(host.call_hook("on_nextreg", two), std::vector<std::string>{});
    EXPECT_EQ(host.call_hook("on_reti", one), std::vector<std::string>{});  // not defined
    EXPECT_EQ(host.call_hook("on_breakpoint", two),
              std::vector<std::string>{"[script on_breakpoint error: function not found: on_breakpoint(integer, "
                                       "integer)]"});
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(host.call_hook("on_io_write", two),
                  std::vector<std::string>{"[script on_io_write error: script:5: bad port 254]"});
    }
}

TEST_F(ScriptHostTest, HooksKeepTheirStateInGlobals) {
    ASSERT_EQ(load("log('top')\ncount = 0\nfunction on_frame(n) count = count + n end"), "ok");
    for (int64_t n : {1, 2, 3}) host.call_hook("on_frame", std::array<int64_t, 1>{n});
    EXPECT_EQ(eval("count"), "6");
    flush_script_log(host);
    EXPECT_EQ(out.str(), "[script] top\n");  // the top level ran once, at load
}

TEST_F(ScriptHostTest, TheMaskFollowsTheDefinedHooks) {
    EXPECT_EQ(host.hook_mask(), 0);
    ASSERT_EQ(load("function on_frame(n) end\nfunction on_breakpoint(i, p) end\nfunction on_menu_idle(p) end"), "ok");
    EXPECT_EQ(host.hook_mask(), 0);
    ASSERT_EQ(load("function on_nextreg(r, v) end\nfunction on_io_write(p, v) end\nfunction on_mem_write(a, v, p) end\n"
                   "function on_sd_command(c) end\nfunction on_io_read(p, v) end\nfunction on_dma_xfer_end(m) end\n"
                   "function on_reti(m) end\nfunction on_paging(m) end\nfunction on_rst(n, m) end\n"
                   "function on_divmmc(m) end"),
              "ok");
    EXPECT_EQ(host.hook_mask(), 0x3FF);
    ASSERT_EQ(load("function on_interrupt() end\non_paging = 3"), "ok");  // wrong arity still counts
    EXPECT_EQ(host.hook_mask(), kHookInterrupt);
}

TEST_F(ScriptHostTest, ScriptBreakpointsAreMadeOnceAndClearedOnlyByTheHost) {
    SpectrumNextMachine machine;
    const uint16_t others = machine.add_breakpoint(0, 0x8000);
    ASSERT_EQ(load("breakpoint(0x8000)\nbreakpoint(0x18000)\nbreakpoint(0x9000)\nclear_breakpoint(0x9000)\n"
                   "clear_breakpoint(0x7000)"),
              "ok");
    EXPECT_EQ(*host.actions(),
              (std::vector<ScriptAction>{{1, 0x8000}, {1, 0x8000}, {1, 0x9000}, {0, 0x9000}, {0, 0x7000}}));
    apply_script_actions(host, machine);
    EXPECT_TRUE(host.actions()->empty());
    ASSERT_EQ(host.script_breakpoints().size(), 1u);
    const uint16_t mine = host.script_breakpoints().at(0x8000);
    EXPECT_NE(mine, others);
    EXPECT_EQ(eval("clear_breakpoint(0x8000)"), "");
    apply_script_actions(host, machine);
    EXPECT_TRUE(host.script_breakpoints().empty());
    // The breakpoint the console set at the same address is still there and still stops the machine.
    machine.set_breakpoints_enabled(true);
    machine.write_memory(0x8000, std::vector<uint8_t>{0x00});
    machine.set_register(0, 0x8000);
    machine.run_frame();
    const BreakpointHit hit = machine.take_breakpoint_hit();
    EXPECT_EQ(hit.kind, kBreakPc);
    EXPECT_EQ(hit.id, others);
}

TEST_F(ScriptHostTest, TheWatchRangeIsTheLastOneSet) {
    EXPECT_EQ(host.watch_range(), MemWatchRange{});
    ASSERT_EQ(load("watch_mem(0x4000, 0x5AFF)\nwatch_mem(0x1C000, 0x8001)"), "ok");
    EXPECT_EQ(host.watch_range(), (MemWatchRange{std::pair<uint16_t, uint16_t>{0xC000, 0x8001}}));
    ASSERT_EQ(load("function f() end"), "ok");
    EXPECT_EQ(host.watch_range(), (MemWatchRange{std::pair<uint16_t, uint16_t>{0xC000, 0x8001}}));
}

// The fields in the order the Next records them (next/*.cpp), and what each hook must see of them.
struct EventCase {
    DebugEvent event;
    const char* logged;
};

TEST_F(ScriptHostTest, EachEventKindReachesItsHookWithItsFields) {
    ASSERT_EQ(load("function show(m) local k = {} for key, v in pairs(m) do k[#k + 1] = key .. '=' .. v end "
                   "table.sort(k) return table.concat(k, ' ') end\n"
                   "function on_nextreg(r, v) log('nextreg ' .. r .. ' ' .. v) end\n"
                   "function on_io_write(p, v) log('io_write ' .. p .. ' ' .. v) end\n"
                   "function on_io_read(p, v) log('io_read ' .. p .. ' ' .. v) end\n"
                   "function on_mem_write(a, v, pc) log('mem_write ' .. a .. ' ' .. v .. ' ' .. pc) end\n"
                   "function on_sd_command(c) log('sd ' .. c) end\n"
                   "function on_dma_xfer_start(m) log('dma_start ' .. show(m)) end\n"
                   "function on_dma_xfer_end(m) log('dma_end ' .. show(m)) end\n"
                   "function on_interrupt(m) log('interrupt ' .. show(m)) end\n"
                   "function on_reti(m) log('reti ' .. show(m)) end\n"
                   "function on_paging(m) log('paging ' .. show(m)) end\n"
                   "function on_rst(n, m) log('rst ' .. n .. ' ' .. show(m)) end\n"
                   "function on_divmmc(m) log('divmmc ' .. show(m)) end"),
              "ok");
    const EventCase cases[] = {
        {{0, {0x14, 0xE3, 40}}, "nextreg 20 227"},
        {{1, {0x07, 0x00FE, 41}}, "io_write 254 7"},
        {{2, {0x1F, 0x001F, 42}}, "io_read 31 31"},
        {{3, {0x55, 0x4000, 0x8003, 43}}, "mem_write 16384 85 32771"},
        {{4, {17}}, "sd 17"},
        {{5, {1, 2, 7, 5, 1, 0, 1, 0x8000, 0x005B, 0x0500, 0x9000, 44, 3}},
         "dma_start count=3 dest=91 dest_io=1 dest_mode=2 line=44 pattern_index=1280 pc=36864 prescaler=7 sprite=5 "
         "src=32768 src_io=0 src_mode=1"},
        {{5, {1, 2, 7, 5, 0, 0, 1, 0x8003, 0x005B, 0x0503, 0x9000, 45, 3}},
         "dma_end count=3 dest=91 dest_io=1 dest_mode=2 line=45 pattern_index=1283 pc=36864 prescaler=7 sprite=5 "
         "src=32771 src_io=0 src_mode=1"},
        {{6, {3, 0xFF, 1, 0x8010, 0xBFF0, 46, 12345}},
         "interrupt im2=1 line=46 pc=32784 source=3 sp=49136 ts=12345 vector=255"},
        {{7, {0x0050, 47}}, "reti line=47 pc=80"},
        {{8, {3, 0x21, 0, 0x8020, 48}}, "paging bank=33 line=48 pc=32800 slot=3 source=0"},
        {{9, {0x08, 1, 0x1234, 0x1235, 49}}, "rst 8 dm_active=1 line=49 pc=4660 ret=4661"},
        {{10, {6, 1, 0, 1, 0x0008, 50}}, "divmmc automap=1 bank=6 conmem=0 line=50 mapram=1 pc=8"},
    };
    for (const EventCase& c : cases) {
        EXPECT_TRUE(dispatch_debug_event(host, c.event, nullptr, 1).empty()) << c.logged;
        ASSERT_EQ(host.log_queue()->size(), 1u) << c.logged;
        EXPECT_EQ(host.log_queue()->front(), c.logged);
        host.log_queue()->clear();
    }
}

}  // namespace
