// The script hooks as the frame loop fires them on a Next: the mask, the events, the commands hooks return.
#include "cli/script_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/kdp_console.h"
#include "common/test_material.h"
#include "next/tests/nex_fixtures.h"
#include "next/tests/next_rom_loading.h"

namespace {

class StillClock final : public LoopClock {
public:
    TimePoint now() override { return TimePoint{}; }
    void sleep_until(TimePoint) override {}
};

// DI, then the code at 0x8000 ends in JR $, so every frame ends on the same PC.
class ScriptHooksOnNext : public testing::Test {
protected:
    void SetUp() override {
        const auto rom = load_next_test_rom();
        if (!rom) GTEST_SKIP() << korvale_test::missing_material(next_test_rom_path().string());
        auto owned = std::make_unique<SpectrumNextMachine>();
        m = owned.get();
        boot_48k_basic(*m, *rom, 0);
        for (int i = 0; i < 100; ++i) m->run_frame();
        engine.set_output(out);
        auto [tx, rx] = make_channel<KdpRequest>();
        kdp = std::move(tx);
        loop.emplace(shared, std::move(owned), LoopChannels{std::move(rx), make_broadcast<StopEvent>(64)}, clock,
                     scripts);
        loop->set_paced(false);
        loop->set_publish_picture(false);
    }
    void run_code(std::vector<uint8_t> code) {
        code.insert(code.begin(), 0xF3);
        code.insert(code.end(), {0x18, 0xFE});
        m->write_memory(0x8000, code);
        m->set_register(0, 0x8000);
    }
    void load(const std::string& source) { ASSERT_TRUE(engine.run_toplevel(source)) << source; }
    void frames(int n) {
        for (int i = 0; i < n; ++i) loop->iterate();
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

    SharedStateHandle shared;
    StillClock clock;
    ScriptEngine engine;
    ScriptHost scripts{engine};
    std::ostringstream out;
    std::optional<Sender<KdpRequest>> kdp;
    std::optional<FrameLoop> loop;
    SpectrumNextMachine* m = nullptr;
};

TEST_F(ScriptHooksOnNext, OnFrameAloneRecordsNoEvents) {
    run_code({0xED, 0x91, 0x14, 0xE3, 0x3E, 0x01, 0x32, 0x00, 0x40});  // NEXTREG 0x14,0xE3; LD (4000),A
    load("seen = {}\nfunction on_frame(n) seen[#seen + 1] = n end");
    EXPECT_EQ(engine.hook_mask(), 0);
    const uint32_t first = m->frame_counter();
    frames(3);
    EXPECT_TRUE(m->take_debug_events().empty());
    EXPECT_EQ(engine.eval("table.concat(seen, ' ')").value(), fmt::format("{} {} {}", first + 1, first + 2, first + 3));
}

TEST_F(ScriptHooksOnNext, MemoryWritesInsideTheWatchRangeOnly) {
    // LD A,1; LD (4000),A; LD A,2; LD (5AFF),A; LD A,3; LD (5B00),A
    run_code({0x3E, 0x01, 0x32, 0x00, 0x40, 0x3E, 0x02, 0x32, 0xFF, 0x5A, 0x3E, 0x03, 0x32, 0x00, 0x5B});
    load("function on_mem_write(a, v, pc) log(string.format('%04X=%02X at %04X line %d', a, v, pc, scanline())) end");
    EXPECT_EQ(engine.hook_mask(), kHookMemWrite);
    frames(1);
    EXPECT_EQ(out.str(), "");  // no range yet, no events
    m->set_register(0, 0x8000);
    ASSERT_EQ(engine.eval("watch_mem(0x4000, 0x5AFF)").value(), "");
    frames(1);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u) << out.str();
    EXPECT_TRUE(got[0].starts_with("[script] 4000=01 at 8003 line ")) << got[0];
    EXPECT_TRUE(got[1].starts_with("[script] 5AFF=02 at 8008 line ")) << got[1];
}

TEST_F(ScriptHooksOnNext, NextRegWritesOfANexProgram) {
    nex_fixtures::NexFile nex;
    nex.banks = {5, 2};  // in the order the format stores them
    std::vector<uint8_t> file = nex.bytes();
    const std::vector<uint8_t> code = {0xF3, 0xED, 0x91, 0x14, 0xE3, 0x3E, 0x15, 0x01, 0x3B, 0x24, 0xED,
                                       0x79, 0x3E, 0x42, 0x06, 0x25, 0xED, 0x79, 0x18, 0xFE};  // NEXTREG; OUT (C) pair
    std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(nex.bank_offset(2)));
    const auto path = std::filesystem::temp_directory_path() / fmt::format("script_hooks_{}.nex", getpid());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(m->load_snapshot(path));
    std::filesystem::remove(path);
    load("function on_nextreg(r, v) log(string.format('nr %02X=%02X', r, v)) end");
    frames(2);
    const std::vector<std::string> got = lines();
    EXPECT_EQ(got, (std::vector<std::string>{"[script] nr 14=E3", "[script] nr 15=42"}));
}

TEST_F(ScriptHooksOnNext, DmaTransfersReportTheirStartAndEnd) {
    // The DMA program (WR0-WR5: 0x9000 to 0xC000, 4 bytes, continuous, load) sent with OTIR, then ENABLE.
    const std::vector<uint8_t> program = {0x7D, 0x00, 0x90, 0x04, 0x00, 0x54, 0x00, 0x50,
                                          0x20, 0x00, 0xAD, 0x00, 0xC0, 0x82, 0xCF};
    m->write_memory(0x9100, program);
    run_code({0x21, 0x00, 0x91, 0x01, 0x6B, static_cast<uint8_t>(program.size()), 0xED, 0xB3, 0x3E, 0x87, 0xD3, 0x6B});
    // LD HL,9100; LD BC,0F6B is B=count, C=port: the bytes above put C=0x6B, B=15.
    load(
        "function keys(m) local k = {} for key in pairs(m) do k[#k + 1] = key end table.sort(k) "
        "return table.concat(k, ',') end\n"
        "function on_dma_xfer_start(m) log(string.format('start %04X>%04X n=%d pc=%04X', m.src, m.dest, m.count, "
        "m.pc)) log(keys(m)) end\n"
        "function on_dma_xfer_end(m) log(string.format('end %04X>%04X n=%d', m.src, m.dest, m.count)) end");
    EXPECT_EQ(engine.hook_mask(), kHookDma);
    frames(1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[script] start 9000>C000 n=4 pc=800B",
                           "[script] count,dest,dest_io,dest_mode,line,pattern_index,pc,prescaler,sprite,src,src_io,"
                           "src_mode",
                           "[script] end 9004>C004 n=4",
                       }));
    EXPECT_EQ(m->read_memory(0xC000, 4), m->read_memory(0x9000, 4));
}

TEST_F(ScriptHooksOnNext, TheCommandsAHookReturnsRunInOrder) {
    run_code({});
    load(
        "done = false\nfunction on_frame(n) if done then return nil end done = true "
        "return {'bp add pc 9000', 'bp list', 'frame'} end");
    frames(2);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u) << out.str();
    EXPECT_EQ(got[0], "script> bp add pc 9000 -> bp #1 added");
    EXPECT_EQ(got[1], "script> bp list -> #1 pc 9000");  // the list shows the first command's breakpoint
    EXPECT_EQ(got[2], fmt::format("script> frame -> frame {}", m->frame_counter() - 1));
}

TEST_F(ScriptHooksOnNext, AFailingHookReportsEachCallAndTheMachineGoesOn) {
    run_code({});
    load("function on_frame(n) error('broken ' .. n) end");
    const uint32_t first = m->frame_counter();
    frames(3);
    EXPECT_EQ(m->frame_counter(), first + 3);
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u) << out.str();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i], fmt::format("script> [script on_frame error: script:1: broken {}] -> unknown command "
                                      "'[script' (try 'help')",
                                      first + 1 + i));
    }
}

TEST_F(ScriptHooksOnNext, MenuIdleFiresOnTheFiftiethRepeatOnly) {
    run_code({});
    load(
        "frames = 0\nfunction on_frame(n) frames = frames + 1 end\n"
        "function on_menu_idle(pc) log(string.format('idle %04X after %d', pc, frames)) end");
    frames(120);
    // The first frame moves the PC to 0x8001; the 50th frame after it that ends there fires the hook.
    EXPECT_EQ(out.str(), "[script] idle 8001 after 51\n");
}

TEST_F(ScriptHooksOnNext, ScriptBreakpointsStopTheLoopAndCallOnBreakpoint) {
    run_code({0x00, 0x00});  // the NOPs at 8001 and 8002, JR $ at 8003
    load(
        "breakpoint(0x8002)\nbreakpoint(0x8002)\n"
        "function on_breakpoint(id, pc) log(string.format('hit %d at %04X', id, pc)) end\n"
        "function on_frame(n) end");
    frames(1);  // the script's queued requests are applied after the first hook
    ASSERT_EQ(engine.script_breakpoints().size(), 1u);
    m->set_register(0, 0x8000);
    frames(1);
    EXPECT_TRUE(loop->debugger().paused);
    EXPECT_EQ(out.str(), fmt::format("[script] hit {} at 8002\n", engine.script_breakpoints().at(0x8002)));
}

// The new machine has none of the old one's breakpoints, so the script's own list starts afresh with it.
TEST_F(ScriptHooksOnNext, AModelSwitchForgetsTheScriptsBreakpoints) {
    const auto roms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";
    if (!std::filesystem::exists(roms / "48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom");
    run_code({0x00, 0x00});
    load("breakpoint(0x8002)\nfunction on_frame(n) end");
    frames(1);
    ASSERT_EQ(engine.script_breakpoints().size(), 1u);
    Args args;
    args.machine = MachineKind::SpectrumNext;
    args.roms_dir = roms;
    loop->set_args(args);
    shared.with([](SharedState& s) { s.pending_machine = MachineKind::Spectrum48K; });
    frames(100);  // the 48K's ROM starts up
    ASSERT_EQ(loop->machine().name(), "ZX Spectrum 48K");
    EXPECT_TRUE(engine.script_breakpoints().empty());
    ASSERT_EQ(engine.eval("breakpoint(0x8002)").value(), "");
    frames(1);  // applied after the frame's hook
    const std::vector<uint8_t> code{0xF3, 0x00, 0x00, 0x18, 0xFE};
    loop->machine().write_memory(0x8000, code);
    loop->machine().set_register(0, 0x8000);
    frames(1);
    EXPECT_TRUE(loop->debugger().paused);
    EXPECT_EQ(loop->machine().pc(), 0x8002);
}

TEST_F(ScriptHooksOnNext, TheConsoleScriptCommand) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("script_cmd_{}.lua", getpid());
    std::ofstream(path) << "function on_frame(n) end\nfunction on_breakpoint(id, pc) end\n";
    DebuggerState state;
    const auto run = [&](const std::string& line) { return kdp_execute(line, *m, state, &engine); };
    const std::pair<std::string, std::string> cases[] = {
        {"script", "usage: script load <file> | eval <expr> | list"},
        {"script run x", "usage: script load <file> | eval <expr> | list"},
        {"script LOAD x", "usage: script load <file> | eval <expr> | list"},
        {"script load", "usage: script load <file>"},
        {"script eval", "usage: script eval <expr>"},
        {"script list", "no script loaded"},
        {"script eval 1 + 2", "3"},
        {"script eval x = 4", ""},
        {"script eval x * 2", "8"},
        {"script load " + path.string(), "loaded " + path.string() + "; handlers: [on_frame, on_breakpoint]"},
        {"script list", "handlers: [on_frame, on_breakpoint]"},
        {"script eval reg('pc') == " + std::to_string(m->pc()), "true"},
        {"script eval nosuch(", "eval error: eval:1: unexpected symbol near <eof>"},
    };
    for (const auto& [line, reply] : cases) EXPECT_EQ(run(line), reply) << line;
    EXPECT_TRUE(run("script load /nonexistent/x.lua").starts_with("script load error: "));
    std::ofstream(path) << "function on_frame(\n";
    EXPECT_EQ(run("script load " + path.string()), "script load error: script_cmd_" + std::to_string(getpid()) +
                                                       ".lua:2: <name> or '...' expected near <eof>");
    std::ofstream(path) << "while true do end\n";
    EXPECT_EQ(run("script load " + path.string()), "script load error: operation limit of 5000000 exceeded");
    EXPECT_EQ(run("script list"), "handlers: [on_frame, on_breakpoint]");
    std::ofstream(path) << "x = 1\n";
    EXPECT_EQ(run("script load " + path.string()), "loaded " + path.string() + "; handlers: []");
    EXPECT_EQ(run("script list"), "handlers: []");
    std::filesystem::remove(path);
    EXPECT_EQ(kdp_execute("script list", *m, state), "no script host on this console");
}

TEST_F(ScriptHooksOnNext, ConsoleRequestsReachTheHostAndTheStartupScriptTurnsHistoryOn) {
    auto [tx, rx] = make_oneshot<std::string>();
    kdp->send(KdpRequest{"script eval 40 + 2", std::move(tx)});
    frames(1);
    EXPECT_EQ(rx.recv(), std::optional<std::string>("42"));

    const auto path = std::filesystem::temp_directory_path() / fmt::format("startup_{}.lua", getpid());
    std::ofstream(path) << "function on_frame(\n";
    EXPECT_FALSE(load_startup_script(engine, *m, path.string(), "korvale::frame_loop"));
    frames(1);
    EXPECT_TRUE(m->debug_access()->pc_history().empty());  // a failed load leaves the history off
    std::ofstream(path) << "function on_frame(n) end\n";
    EXPECT_TRUE(load_startup_script(engine, *m, path.string(), "korvale::frame_loop"));
    std::filesystem::remove(path);
    frames(1);
    EXPECT_FALSE(m->debug_access()->pc_history().empty());
}

TEST(MenuIdleTracker, FiresOncePerPlateau) {
    MenuIdle idle;
    std::vector<int> fired;
    const auto feed = [&](uint16_t pc, int n, int from) {
        for (int i = 0; i < n; ++i) {
            if (idle.sample(pc)) fired.push_back(from + i);
        }
    };
    feed(0x1234, 120, 0);   // first sample changes the PC; samples 1..50 repeat it
    feed(0x5678, 30, 120);  // a new plateau too short to fire
    feed(0x1234, 51, 150);
    EXPECT_EQ(fired, (std::vector<int>{50, 200}));
}

}  // namespace
