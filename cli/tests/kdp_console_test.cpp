// The console against real machines: a 48K running its ROM and a Next running 48K BASIC, driven directly, with
// the frame loop's part (frames until a stop) done by the test.
#include "cli/kdp_console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "cli/tests/loop_rig.h"
#include "common/test_material.h"
#include "machines/machine_builder.h"

namespace {

using loop_rig::booted;
using loop_rig::kRoms;

// Frames until the debugger stops the machine, at most `frames` of them; a hit whose condition fails returns
// early from its frame, which then goes on, as the frame loop does.
std::optional<BreakpointHit> run_until_stop(Machine& m, DebuggerState& s, uint32_t frames) {
    // The bound is in machine frames, not calls: with the counter at 100 and `frames` at 5, the
    // loop ends once the counter reaches 105.
    const uint32_t end = m.frame_counter() + frames;
    // A call that returns early need not advance the frame counter, so the counter alone cannot
    // bound the loop; the cap on calls ends a run that keeps hitting without finishing a frame.
    for (int calls = 0; m.frame_counter() < end && calls < 1'000'000; ++calls) {
        m.run_frame();
        // Asked after every call, because a frame that was cut short must be judged before the
        // next one starts. No value means there was nothing to stop for, and the next call carries
        // on.
        if (auto stop = take_breakpoint_stop(m, s)) return stop;
    }
    return std::nullopt;
}

// A program written at `address`, the PC set there.
void load_program(Machine& m, uint16_t address, std::vector<uint8_t> code) {
    // The code must be in memory before the first frame or step. Only memory and the PC change
    // here: SP and the interrupt state stay as the boot left them, which is why the counting loop
    // opens with DI.
    m.write_memory(address, code);
    m.set_register(0, address);
}

// DI, LD A,0, then INC A; JR back to the INC for ever.
const std::vector<uint8_t> kCountingLoop = {0xF3, 0x3E, 0x00, 0x3C, 0x18, 0xFD};

// Each test gets its own booted machine and its own debugger state, so breakpoint ids start at #1
// and the step history starts empty. Every test of this fixture runs once per model in the
// instantiation below.
class Console : public testing::TestWithParam<MachineKind> {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies dereference `machine`
    // without a check of their own.
    void SetUp() override {
        machine = booted(GetParam());
        if (!machine) GTEST_SKIP() << korvale_test::missing_material("ROMs in " + kRoms.string());
    }
    std::string run(std::string_view line) { return kdp_execute(line, *machine, state); }
    // A is the high byte of AF; the flags are the low one.
    uint8_t a() { return static_cast<uint8_t>(machine->registers().af >> 8); }

    std::unique_ptr<Machine> machine;
    // Carries over from one command to the next: breakpoints, step history, the paused flag and
    // the held key all live here, so the replies depend on what ran before.
    DebuggerState state;
};

// One line typed and the exact text expected back. A null `reply` runs the command without
// comparing, for an answer that is not a constant.
struct Exchange {
    const char* command;
    const char* reply;
};

// Commands whose replies do not depend on the model, in order, on one machine.
TEST_P(Console, Transcript) {
    // NOP; NOP; CALL 0x9000; JR to itself. The two NOPs give the step commands one-byte moves, and
    // the CALL gives the disassembler a three-byte line at 8002.
    load_program(*machine, 0x8000, {0x00, 0x00, 0xCD, 0x00, 0x90, 0x18, 0xFE});
    machine->set_register(5, 0x1234);  // HL
    // The order is part of the test. No frame is run, so "running" replies leave the PC alone.
    // Failed adds use up no id and dropped breakpoints do not give theirs back: after one-shots #1
    // to #3 and several refusals the next is #4. A page offset is cut to 8 KiB, so 05:3118 is
    // listed as 05:1118 (0x3118 & 0x1FFF). `bp add mem` without a mode makes two breakpoints, one
    // for reads and one for writes.
    const Exchange exchanges[] = {
        {"Foo", "unknown command 'Foo' (try 'help')"},
        {"", "unknown command '' (try 'help')"},
        {"CONTINUE", "running"},
        {"Continue", "running"},
        {"pause", "paused pc=8000"},
        {"s", "pc=8001"},
        {"s 0", "pc=8001"},
        {"step", "pc=8002"},
        {"sb", "stepped back; pc=8001 (2 states left)"},
        {"sb 3", "no earlier state in history"},
        {"sb 2", "stepped back; pc=8000 (0 states left)"},
        {"runto", "usage: runto <addr>"},
        {"runto zz", "usage: runto <addr>"},
        {"runto 8000", "running to 8000 (temp bp #1)"},
        {"run $8000", "running to 8000 (temp bp #2)"},
        {"runto #32768", "running to 8000 (temp bp #3)"},
        {"bp list", "#1 runto 8000\n#2 runto 8000\n#3 runto 8000"},
        {"pause", "paused pc=8000"},  // a pause ends the one-shot breakpoints' run
        {"bp list", "no breakpoints"},
        {"reg hl", "hl = 1234"},
        {"REG HL", "HL = 1234"},
        {"reg hl=4000", "hl = 4000"},
        {"reg hl=zz", "hl = 4000"},
        {"reg af'=0x1F2E", "af' = 1F2E"},
        {"reg q", "unknown register 'q'"},
        {"reg a", "unknown register 'a'"},
        {"mem write 9000 c9 zz 0x3e $01", "wrote 3 byte(s) @ 9000"},
        {"mem write 9000", "usage: mem write <addr> <byte...>"},
        {"MEM WRITE 9003 00", "wrote 1 byte(s) @ 9003"},
        {"mem 9000 4", "9000  C9 3E 01 00\n"},
        {"mem", "usage: mem <addr> [len] | mem write <addr> <byte...>"},
        {"mem 9000 0", ""},
        {"mem 9000 4097", "usage: mem <addr> [len]  (len at most 4096)"},
        {"d 0 65537", "usage: disasm <addr> [n]  (n at most 65536)"},
        {"d 8000 3", "8000  00          NOP\n8001  00          NOP\n8002  CD 00 90    CALL 0x9000"},
        {"disasm", "usage: disasm <addr> [n]"},
        {"bp", "usage: bp add|list|del|clear"},
        {"bp LIST", "usage: bp add|list|del|clear"},
        {"bp add", "usage: bp add pc <addr> [if <cond>]  |  bp add mem <addr> [r|w|rw]"},
        {"bp add pc", "usage: bp add pc <addr>|<page>:<off> [if <cond>]"},
        {"bp add pc zz", "bp add pc: bad address"},
        {"bp add pc 8000 when a==1", "usage: bp add pc <addr>|<page>:<off> [if <cond>]"},
        {"bp add pc 8000 if", "bad condition: expected a value, found end of input"},
        {"bp add pc 8000 if a = 1", "bad condition: unexpected character '='"},
        {"bp add pc 5:zz", "bp add pc: bad page:off (hex, e.g. 05:0F62)"},
        {"bp add pc 8000 if a==0x3b", "bp #4 added"},
        {"bp add pc 05:3118", "bp #5 added"},
        {"bp add mem 4000", "bp #6 #7 added"},
        {"bp add mem 4000 x", "bp add mem: bad mode 'x' (use r|w|rw)"},
        {"bp add mem zz", "bp add mem: bad address"},
        {"bp add mem 5000 w", "bp #8 added"},
        {"BP list", "#4 pc 8000 if a==0x3b\n#5 pc 05:1118\n#6 mem r 4000\n#7 mem w 4000\n#8 mem w 5000"},
        {"bp del 99", "bp #99 removed"},
        {"bp del", "usage: bp del <id>"},
        {"bp del 5", "bp #5 removed"},
        {"bp clear", "all breakpoints cleared"},
        {"bp list", "no breakpoints"},
        {"frame", nullptr},
        {"isr", "in_isr=false (pc=8000)"},
        {"key", "usage: key <enter|down|up|left|right|space|y|n> [frames]"},
        {"key escape", "unknown key 'escape'"},
        {"key enter 3", "pressed enter for 3 frames"},
        {"KEY Space", "pressed Space for 8 frames"},
        {"down 0", "pressed down for 0 frames"},
        {"savestate", "usage: savestate <file>"},
        {"loadstate", "usage: loadstate <file>"},
        {"loadsnapshot", "usage: loadsnapshot <file.sna|snx|z80|nex>"},
        {"screenshot", "usage: screenshot <path.png> [ula,sprites,…]"},
        {"bankshot 5", "usage: bankshot <page> <path.png>"},
        {"sprram", "usage: sprram <path.png>"},
        {"sprslots", "usage: sprslots <start> [end]"},
        {"sprslots $1", "usage: sprslots <start> [end]"},
        {"pctrace", "usage: pctrace <file>"},
        {"get", "usage: get <path>  (e.g. get bus.memory.mmu.slots)"},
        {"nr", "usage: nr <reg>  (hex, e.g. nr 7 / nr 22 / nr c0)"},
        {"q",
         "\x04"
         "close"},
        {"quit",
         "\x04"
         "close"},
    };
    for (const Exchange& e : exchanges) {
        // Run even when no reply is compared, since a command may change what later ones see. A
        // mismatch does not end the loop, so one wrong reply early on can bring others after it.
        const std::string reply = run(e.command);
        if (e.reply) {
            EXPECT_EQ(reply, e.reply) << "command: " << e.command;
        }
    }
    // The one transcript command whose answer varies with the boot, so it is compared with the
    // machine's own counter.
    EXPECT_EQ(run("frame"), fmt::format("frame {}", machine->frame_counter()));
    // A clear bit is a pressed key: 0xEF clears bit 4 of row 4, the 6 key. Nothing is left of the
    // earlier enter and Space, so each key command replaces the press before it.
    EXPECT_EQ(state.keys.matrix, (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(state.keys.frames, 1u);  // down 0 holds for one frame
    EXPECT_TRUE(state.keys.active);
    // Read from the machine rather than from a reply, to show that the register commands reached
    // the CPU and that `reg hl=zz` left HL at 4000.
    const RegisterSnapshot r = machine->registers();
    EXPECT_EQ(r.hl, 0x4000);
    EXPECT_EQ(r.af_alt, 0x1F2E);
}

// Covers the replies whose values come from the ROM's boot or differ by model, so it matches
// fragments and prefixes where the transcript compares whole texts.
TEST_P(Console, ReportsAndRegisterLines) {
    load_program(*machine, 0x8000, {0x00});
    const std::string all = run("reg");
    EXPECT_TRUE(all.starts_with("af=")) << all;
    EXPECT_NE(all.find(" pc=8000 af'="), std::string::npos) << all;
    const std::string line = run("state");
    EXPECT_TRUE(line.starts_with("pc=8000 sp=")) << line;
    // The 48K ROM selects interrupt mode 1 as it starts, so both models show it once booted.
    EXPECT_NE(line.find(" im=1 iff="), std::string::npos) << line;
    const bool next = GetParam() == MachineKind::SpectrumNext;
    if (next) {
        EXPECT_TRUE(run("nr 7").starts_with("nr 07 = ")) << run("nr 7");
        EXPECT_NE(run("get bus"), "state interrogation not supported by this machine");
        EXPECT_EQ(run("get bus.nothing"), "no such field: nothing");
        EXPECT_EQ(run("get bus.memory.mmu.slots[99]"), "index 99 out of range");
        // Slot 2 is the 8 KiB at 0x4000, holding page 10, the lower half of bank 5. The page is
        // printed in decimal, unlike the hex used for addresses.
        EXPECT_EQ(run("get bus.memory.mmu.slots[2]"), "10");
        EXPECT_EQ(run("get bus.memory.mmu.slots[zz]"), run("get bus.memory.mmu.slots"));  // a bad index is ignored
        EXPECT_FALSE(run("copper").empty());
    } else {
        EXPECT_EQ(run("nr 7"), "nextreg read not supported by this machine");
        EXPECT_EQ(run("get bus.memory"), "state interrogation not supported by this machine");
        // The path could not be written either, so this reply shows that the model is checked
        // before the file is touched.
        EXPECT_EQ(run("sprram /nonexistent/x.png"), "error: sprite SRAM only on the Next");
        // Without a copper the answer is empty text, not a refusal like its neighbours.
        EXPECT_EQ(run("copper"), "");
        EXPECT_EQ(run("layer ula"), "layer toggles are only available on the Next");
    }
}

TEST_P(Console, HelpIsThirtyOneLinesWithDescriptionsAtColumnThirty) {
    const std::string help = run("help");
    EXPECT_EQ(run("?"), help);
    std::vector<std::string> lines;
    // Splits at line feeds and keeps the last piece, which has none after it: there `lf` is npos,
    // and substr clamps the oversized length to the end of the text. A trailing line feed would
    // therefore count as one more, empty line.
    for (size_t start = 0;;) {
        const size_t lf = help.find('\n', start);
        lines.push_back(help.substr(start, lf - start));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    // Fatal on a mismatch, because the checks below index the lines directly.
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0], "commands:");
    // Columns count characters: one line has an ellipsis of three bytes.
    for (size_t i = 1; i < 28; ++i) {
        std::u32string chars;
        for (size_t k = 0; k < lines[i].size(); ++k) {
            // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so each character
            // adds one element: the ellipsis E2 80 A6 counts once. The lead byte stands in for the
            // character, which is enough for counting and for finding spaces.
            if ((static_cast<uint8_t>(lines[i][k]) & 0xC0) != 0x80) chars += static_cast<char32_t>(lines[i][k]);
        }
        // Guards the two lookups below. Index 29 is column thirty counted from one: a space must
        // come just before it and the description must start on it.
        ASSERT_GT(chars.size(), 30u) << lines[i];
        EXPECT_EQ(chars[28], U' ') << lines[i];
        EXPECT_NE(chars[29], U' ') << lines[i];
    }
    EXPECT_EQ(lines[26], "  script load <file>         load a Lua script (event handlers); eval <expr> | list");
}

// A conditional breakpoint stops only where its condition holds; the same breakpoint with a condition that never
// holds never stops.
TEST_P(Console, ConditionalBreakpointStopsOnlyWhereItHolds) {
    load_program(*machine, 0x6000, kCountingLoop);
    // 0x6004 is the JR after the INC, so A has just been raised: counting from 0, the condition
    // first holds on pass 59. The Z flag is clear there, as the INC gave a result other than zero.
    EXPECT_EQ(run("bp add pc 6004 if a==0x3b && fz == 0"), "bp #1 added");
    auto stop = run_until_stop(*machine, state, 20);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->id, 1);
    EXPECT_EQ(machine->pc(), 0x6004);
    EXPECT_EQ(a(), 0x3B);
    EXPECT_TRUE(state.paused);
    run("c");
    // A round of 256 passes at 16 T-states is about 4096 before contention, well inside one frame,
    // so twenty frames are ample.
    stop = run_until_stop(*machine, state, 20);
    ASSERT_TRUE(stop);
    EXPECT_EQ(a(), 0x3B);  // once round the 256 values
    run("bp clear");
    // The id goes on to #2, as clearing the list does not restart the numbering.
    EXPECT_EQ(run("bp add pc 6004 if a==0x3b && b==0x99 && c==0x98"), "bp #2 added");
    // Makes B 0x12 and C 0x34, and the loop touches neither. A still comes round to 0x3B, so it is
    // the other two terms that keep the condition false.
    machine->set_register(3, 0x1234);  // BC
    run("c");
    // The address is still reached on every pass, thousands of times a frame, so this also shows
    // that refused hits do not stall the machine.
    EXPECT_FALSE(run_until_stop(*machine, state, 5));
}

// Resuming from a PC breakpoint runs its instruction once; the loop's next pass stops there again.
TEST_P(Console, ContinueFromABreakpointStopsOnePassLater) {
    // The first stop comes before the INC at 0x6003, with A still 0.
    load_program(*machine, 0x6000, kCountingLoop);
    run("bp add pc 6003");
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(machine->pc(), 0x6003);
    const uint8_t first = a();
    EXPECT_EQ(run("c"), "running");
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(machine->pc(), 0x6003);
    // Exactly one more: an unchanged A would mean the resume hit the same breakpoint without
    // running the INC, and two more would mean a pass went by unnoticed. The cast lets 255 wrap to
    // 0.
    EXPECT_EQ(a(), static_cast<uint8_t>(first + 1));
}

TEST_P(Console, WatchpointsStopAtTheAccess) {
    // LD HL,0x7000; LD A,(HL); LD (HL),A; JR $
    load_program(*machine, 0x6000, {0xF3, 0x21, 0x00, 0x70, 0x7E, 0x77, 0x18, 0xFE});
    // The program reads 0x7000 one instruction before it writes there. With a write-only watch the
    // read must pass, which the reported kind confirms.
    EXPECT_EQ(run("bp add mem 7000 w"), "bp #1 added");
    auto stop = run_until_stop(*machine, state, 5);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, kBreakMemWrite);
    EXPECT_EQ(stop->address, 0x7000);
}

TEST_P(Console, NextOverACallSetsAOneShotAtItsReturn) {
    // CALL 0x6010; JR $; ... 0x6010: LD B,5; RET
    load_program(*machine, 0x6000, {0xCD, 0x10, 0x60, 0x18, 0xFE});
    machine->write_memory(0x6010, std::vector<uint8_t>{0x06, 0x05, 0xC9});
    machine->write_memory(0x6020, std::vector<uint8_t>{0x78});  // LD A,B
    // The CALL is three bytes long, so its return address is 0x6000 + 3. The command only sets the
    // breakpoint and lets go; the frames below do the running.
    EXPECT_EQ(run("next"), "running to 6003 (temp bp #1)");
    EXPECT_FALSE(state.paused);
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(machine->pc(), 0x6003);
    // B is set inside the routine, so 5 here proves that the call was carried out and not jumped
    // over.
    EXPECT_EQ(machine->registers().bc >> 8, 5);
    EXPECT_EQ(run("bp list"), "no breakpoints");  // gone with the stop
    machine->set_register(0, 0x6020);
    // LD A,B calls nothing, so it is stepped at once: the reply gives the new PC, no one-shot is
    // needed and the machine stays paused.
    EXPECT_EQ(run("stepover"), "pc=6021");
    EXPECT_TRUE(state.paused);
}

// A one-shot breakpoint goes at any stop, not only its own.
TEST_P(Console, OneShotGoesAtAnotherBreakpointsStop) {
    load_program(*machine, 0x6000, kCountingLoop);
    run("bp add pc 6003");
    // The loop never leaves 0x6000 to 0x6005, so this one-shot cannot be what stops the run.
    EXPECT_EQ(run("runto 7000"), "running to 7000 (temp bp #2)");
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(run("bp list"), "#1 pc 6003");
}

// Fifty single steps through the ROM, then back by fifty: the machine is as it was before the first.
TEST_P(Console, StepBackRestoresTheStateBeforeTheSteps) {
    const std::vector<uint8_t> before = machine->save_state(false);
    for (int i = 0; i < 50; ++i) run("s");
    // Without this check the final comparison would also pass if the steps had done nothing.
    EXPECT_NE(machine->save_state(false), before);
    // One snapshot per step, and fifty are fewer than the history holds, so the state before the
    // first step has not been pushed out.
    EXPECT_EQ(state.step_history.size(), 50u);
    EXPECT_TRUE(run("sb 50").ends_with("(0 states left)"));
    EXPECT_EQ(machine->save_state(false), before);
}

// A long step keeps the history a step at a time would: the newest snapshots, the oldest the state before its
// 45th step.
TEST_P(Console, LongStepKeepsTheNewestSnapshots) {
    load_program(*machine, 0x8000, kCountingLoop);
    // A second machine booted the same way serves as the expected state. The comparison at the end
    // relies on both boots giving identical bytes.
    std::unique_ptr<Machine> reference = booted(GetParam());
    load_program(*reference, 0x8000, kCountingLoop);
    // 300 steps less the 256 snapshots kept leaves 44: the oldest snapshot is the state after 44
    // steps.
    for (int i = 0; i < 44; ++i) reference->step_instruction();
    const std::string reply = run("s 300");
    EXPECT_EQ(reply, fmt::format("pc={:04X}", machine->pc()));
    EXPECT_EQ(state.step_history.size(), StepHistory::kCapacity);
    EXPECT_TRUE(run("sb 256").ends_with("(0 states left)"));
    EXPECT_EQ(machine->save_state(false), reference->save_state(false));
}

// A count no one steps by hand is refused at once, and nothing moves.
TEST_P(Console, StepCountPastTheLimitIsRefused) {
    const std::vector<uint8_t> before = machine->save_state(false);
    EXPECT_EQ(run("s 65537"), "at most 65536 steps at a time");
    // The largest 32-bit count parses as a number, so it is the limit that must refuse it.
    EXPECT_EQ(run("s 4294967295"), "at most 65536 steps at a time");
    EXPECT_TRUE(state.step_history.empty());
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(machine->save_state(false), before);
    // The limit itself is allowed. Only the start of the reply is compared, since the PC reached
    // depends on the ROM.
    EXPECT_EQ(run("s 65536").substr(0, 3), "pc=");
    EXPECT_EQ(state.step_history.size(), StepHistory::kCapacity);
}

TEST_P(Console, StateFilesAndPictures) {
    // The model is part of the name, so the two instances do not share a directory when they run
    // at the same time.
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("kdp_console_{}", static_cast<int>(GetParam()));
    // Clears what an interrupted earlier run may have left, which could otherwise make the
    // existence check pass by itself.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "with space");
    const std::string file = (dir / "with space" / "my save.kvst").string();
    const std::vector<uint8_t> before = machine->save_state(false);
    // The quotes keep the path one word; unquoted, it would be split at its two spaces.
    EXPECT_EQ(run(fmt::format("savestate \"{}\"", file)), fmt::format("saved {}", file));
    // Moves the machine away from the saved state, so that loading has something to restore.
    run("s 5");
    EXPECT_EQ(run(fmt::format("loadstate \"{}\"", file)), fmt::format("loaded {}", file));
    EXPECT_EQ(machine->save_state(false), before);
    EXPECT_TRUE(run(fmt::format("loadstate {}", (dir / "missing").string())).starts_with("error: "));
    // Saving does not create missing parent directories; it reports an error.
    EXPECT_TRUE(run(fmt::format("savestate {}", (dir / "no" / "such" / "dir").string())).starts_with("error: "));
    const std::string png = (dir / "shot.png").string();
    const auto [w, h] = machine->frame_size();
    const std::string shot = run("screenshot " + png);
    EXPECT_TRUE(shot.starts_with("saved screenshot (")) << shot;
    EXPECT_TRUE(std::filesystem::exists(png));
    EXPECT_TRUE(run("bankshot 5 " + (dir / "bank.png").string()).starts_with("saved bank 5 as screen ("));
    EXPECT_TRUE(run("loadsnapshot " + (dir / "missing.sna").string()).starts_with("load error: "));
    (void)w, (void)h;
    std::filesystem::remove_all(dir);
}

// The name function gives readable test names such as Models/Console.Transcript/Next in place of a
// bare index.
INSTANTIATE_TEST_SUITE_P(Models, Console, testing::Values(MachineKind::Spectrum48K, MachineKind::SpectrumNext),
                         [](const testing::TestParamInfo<MachineKind>& info) {
                             return info.param == MachineKind::SpectrumNext ? std::string("Next")
                                                                            : std::string("Spectrum48K");
                         });

// Has no set-up of its own: the test boots its machine itself, over six models where the console
// tests above use two.
class EveryModel : public testing::TestWithParam<MachineKind> {};

TEST_P(EveryModel, ContinueFromABreakpointRunsItsInstructionOnce) {
    auto machine = booted(GetParam());
    // In a test body the skip returns from the function, so nothing below runs with a null
    // machine.
    if (!machine) GTEST_SKIP() << korvale_test::missing_material("ROMs in " + kRoms.string());
    DebuggerState state;
    load_program(*machine, 0x6000, kCountingLoop);
    kdp_execute("bp add pc 6003", *machine, state);
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    // Compared with the value one pass later, so the check does not depend on which pass stopped
    // first.
    const uint8_t first = static_cast<uint8_t>(machine->registers().af >> 8);
    kdp_execute("c", *machine, state);
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(machine->pc(), 0x6003);
    EXPECT_EQ(static_cast<uint8_t>(machine->registers().af >> 8), static_cast<uint8_t>(first + 1));
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         testing::Values(MachineKind::Spectrum16K, MachineKind::Spectrum48K, MachineKind::Spectrum128K,
                                         MachineKind::SpectrumPlus2A, MachineKind::SpectrumPlus3,
                                         MachineKind::SpectrumNext));

// On the Next: a breakpoint on the 8 KiB page the code runs from, finish out of a routine, next over RST 8.
class NextConsole : public testing::Test {
protected:
    void SetUp() override {
        machine = booted(MachineKind::SpectrumNext);
        if (!machine) GTEST_SKIP() << korvale_test::missing_material("ROMs in " + kRoms.string());
    }
    std::string run(std::string_view line) { return kdp_execute(line, *machine, state); }
    std::unique_ptr<Machine> machine;
    DebuggerState state;
};

TEST_F(NextConsole, PageQualifiedBreakpointStopsInThatPage) {
    load_program(*machine, 0x6000, kCountingLoop);       // slot 3 holds page 11 (bank 5's upper half)
    // Page 10 sits in slot 2, so its offset 3 is address 0x4003. The loop does pass offset 3, but
    // of page 11, and the page must match too.
    EXPECT_EQ(run("bp add pc 0A:0003"), "bp #1 added");  // page 10 is not there: never stops
    EXPECT_FALSE(run_until_stop(*machine, state, 3));
    // 0x2003 & 0x1FFF is 3, and slot 3 starts at 0x6000, so this means 0x6003.
    EXPECT_EQ(run("bp add pc 0B:2003"), "bp #2 added");  // the offset is taken within the page
    auto stop = run_until_stop(*machine, state, 3);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->id, 2);
    EXPECT_EQ(stop->kind, kBreakPcInPage);
    // For a breakpoint in a page, the hit carries the page number here, next to its kind.
    EXPECT_EQ(stop->kind_high, 0x0B);
    EXPECT_EQ(machine->pc(), 0x6003);
}

TEST_F(NextConsole, FinishRunsToTheCallersReturnAddress) {
    // 0x8000: CALL 0x9000; JR $   0x9000: LD A,1; LD A,2; RET
    load_program(*machine, 0x8000, {0xCD, 0x00, 0x90, 0x18, 0xFE});
    machine->write_memory(0x9000, std::vector<uint8_t>{0x3E, 0x01, 0x3E, 0x02, 0xC9});
    // The CALL is the first step and LD A,1 the second, which leaves the PC inside the routine
    // with 0x8003 as its return address.
    EXPECT_EQ(run("s 2"), "pc=9002");
    EXPECT_EQ(run("bt").substr(0, 8), "#0 8003\n");  // innermost first
    EXPECT_EQ(run("finish"), "running to 8003 (temp bp #1)");
    ASSERT_TRUE(run_until_stop(*machine, state, 5));
    EXPECT_EQ(machine->pc(), 0x8003);
    // The second load was still to come when `finish` was given, so A = 2 shows that the rest of
    // the routine ran.
    EXPECT_EQ(machine->registers().af >> 8, 2);
}

TEST_F(NextConsole, NextOverRstStopsAfterIt) {
    // RST 8 is a call in a single byte, so the address after it is 0x6001, not three bytes on as
    // for CALL.
    load_program(*machine, 0x6000, {0xCF});
    EXPECT_EQ(run("next"), "running to 6001 (temp bp #1)");
    // The list shows the command that set a one-shot: "next" here, "runto" in the transcript.
    EXPECT_EQ(run("bp list"), "#1 next 6001");
}

TEST(CommandWords, SplitAtWhiteSpaceOutsideQuotes) {
    using W = std::vector<std::string>;
    EXPECT_EQ(split_command_words("  bp  add\tpc 8000 "), (W{"bp", "add", "pc", "8000"}));
    EXPECT_EQ(split_command_words("savestate \"/tmp/my save.kvst\""), (W{"savestate", "/tmp/my save.kvst"}));
    // An empty pair of quotes still makes a word, so an empty argument can be passed and the ones
    // after it keep their places.
    EXPECT_EQ(split_command_words("a \"\" b"), (W{"a", "", "b"}));
    EXPECT_EQ(split_command_words("x \"say \\\"hi\\\"\""), (W{"x", "say \"hi\""}));
    EXPECT_EQ(split_command_words("x \"a\\"), (W{"x", "a"}));    // a backslash at the end is dropped
    EXPECT_EQ(split_command_words("x a\\b"), (W{"x", "a\\b"}));  // outside quotes it is a character
    EXPECT_EQ(split_command_words("x \"open to end"), (W{"x", "open to end"}));
    EXPECT_EQ(split_command_words("x\xC2\xA0y\xE3\x80\x80z"), (W{"x", "y", "z"}));  // no-break and ideographic spaces
    // Quotes may open and close in the middle of a word; they protect the space but do not start a
    // new word.
    EXPECT_EQ(split_command_words("a\"b c\"d"), (W{"ab cd"}));
    EXPECT_TRUE(split_command_words("   ").empty());
}

// One text with what each of the two parsers makes of it; an empty optional means that parser must
// refuse the text.
struct NumberCase {
    const char* text;
    std::optional<uint32_t> number, address;
};

class NumberSyntax : public testing::TestWithParam<NumberCase> {};

// The parsers differ on bare digits: "10" is ten as a number and 0x10 as an address. The prefixes
// 0x and $ mean hex to both, while # marks decimal and is accepted for addresses only.
TEST_P(NumberSyntax, ParsesAsNumberAndAsAddress) {
    EXPECT_EQ(parse_number(GetParam().text), GetParam().number) << GetParam().text;
    EXPECT_EQ(parse_address(GetParam().text), GetParam().address) << GetParam().text;
}

// Values are held to 32 bits, not to the Z80's 16: 0xffffffff passes as an address. "4294967295"
// fits as a decimal number but is ten hex digits as an address, too large, and so refused. One
// plus sign may come first or after a prefix, but digits must follow; a second sign or a minus is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumberSyntax,
    testing::Values(
        NumberCase{"10", 10, 0x10}, NumberCase{"0x10", 16, 16}, NumberCase{"0X1f", 31, 31}, NumberCase{"$10", 16, 16},
        NumberCase{"#32768", std::nullopt, 32768}, NumberCase{" 8000 ", 8000, 0x8000}, NumberCase{"+10", 10, 0x10},
        NumberCase{"0x+10", 16, 16}, NumberCase{"$+ff", 255, 255}, NumberCase{"#+12", std::nullopt, 12},
        NumberCase{"ff", std::nullopt, 255}, NumberCase{"", std::nullopt, std::nullopt},
        NumberCase{"+", std::nullopt, std::nullopt}, NumberCase{"0x", std::nullopt, std::nullopt},
        NumberCase{"#", std::nullopt, std::nullopt}, NumberCase{"12z", std::nullopt, std::nullopt},
        NumberCase{"4294967295", 4294967295u, std::nullopt}, NumberCase{"4294967296", std::nullopt, std::nullopt},
        NumberCase{"0xffffffff", 0xFFFFFFFFu, 0xFFFFFFFFu}, NumberCase{"0x100000000", std::nullopt, std::nullopt},
        NumberCase{"-1", std::nullopt, std::nullopt}, NumberCase{"++1", std::nullopt, std::nullopt}));

}  // namespace
