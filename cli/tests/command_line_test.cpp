#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

Result<CliOutcome> parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(CommandLine, EmptyGivesDefaultsAndNothingTyped) {
    auto r = parse({});
    ASSERT_TRUE(r);
    const Cli& c = r->cli;
    EXPECT_EQ(r->action, CliOutcome::Action::Run);
    EXPECT_EQ(c.machine, MachineKind::Spectrum48K);
    EXPECT_EQ(c.debug_protocol, DebugProtocol::Both);
    EXPECT_EQ(c.kdp_port, 11001);
    EXPECT_EQ(c.pc_trace_from, 0u);
    EXPECT_EQ(c.pc_trace_to, 4294967295u);
    EXPECT_EQ(c.screenshot_frames, 600u);
    EXPECT_FALSE(c.auto_keys);
    EXPECT_FALSE(c.max_speed);
    EXPECT_FALSE(c.headless);
    EXPECT_FALSE(c.tape);
    EXPECT_TRUE(c.typed.empty());
}

struct GoodCase {
    std::vector<std::string> args;
    const char* field;  // the one field typed
    std::function<bool(const Cli&)> holds;
};

class ParsesOption : public testing::TestWithParam<GoodCase> {};

TEST_P(ParsesOption, StoresValueAndMarksItTyped) {
    const GoodCase& g = GetParam();
    auto r = parse(g.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(g.holds(r->cli)) << g.args[0];
    EXPECT_EQ(r->cli.typed, (std::set<std::string, std::less<>>{g.field})) << g.args[0];
}

using P = std::filesystem::path;
INSTANTIATE_TEST_SUITE_P(
    Every, ParsesOption,
    testing::Values(
        GoodCase{{"--machine", "next"}, "machine", [](const Cli& c) { return c.machine == MachineKind::SpectrumNext; }},
        GoodCase{{"--machine=+3"}, "machine", [](const Cli& c) { return c.machine == MachineKind::SpectrumPlus3; }},
        GoodCase{{"--machine", "128"}, "machine", [](const Cli& c) { return c.machine == MachineKind::Spectrum128K; }},
        GoodCase{{"--machine", "16"}, "machine", [](const Cli& c) { return c.machine == MachineKind::Spectrum16K; }},
        GoodCase{
            {"--machine", "+2a"}, "machine", [](const Cli& c) { return c.machine == MachineKind::SpectrumPlus2A; }},
        GoodCase{{"--machine", "48k"}, "machine", [](const Cli& c) { return c.machine == MachineKind::Spectrum48K; }},
        GoodCase{{"--tape", "a.tzx"}, "tape", [](const Cli& c) { return c.tape == P("a.tzx"); }},
        GoodCase{{"--nex", "g.nex"}, "nex", [](const Cli& c) { return c.nex == P("g.nex"); }},
        GoodCase{{"--snapshot", "g.sna"}, "nex", [](const Cli& c) { return c.nex == P("g.sna"); }},
        GoodCase{{"--select"}, "select", [](const Cli& c) { return c.select; }},
        GoodCase{{"--savestate", "s"}, "savestate", [](const Cli& c) { return c.savestate == P("s"); }},
        GoodCase{{"--savestate-raw", "r"}, "savestate_raw", [](const Cli& c) { return c.savestate_raw == P("r"); }},
        GoodCase{{"--loadstate", "l"}, "loadstate", [](const Cli& c) { return c.loadstate == P("l"); }},
        GoodCase{{"--state-json", "j"}, "state_json", [](const Cli& c) { return c.state_json == P("j"); }},
        GoodCase{{"--debug-protocol", "kdp"},
                 "debug_protocol",
                 [](const Cli& c) { return c.debug_protocol == DebugProtocol::Kdp; }},
        GoodCase{{"--debug-protocol=none"},
                 "debug_protocol",
                 [](const Cli& c) { return c.debug_protocol == DebugProtocol::None; }},
        GoodCase{{"--debug-protocol", "both"},
                 "debug_protocol",
                 [](const Cli& c) { return c.debug_protocol == DebugProtocol::Both; }},
        GoodCase{{"--kdp-port", "65535"}, "kdp_port", [](const Cli& c) { return c.kdp_port == 65535; }},
        GoodCase{{"--script", "x.lua"}, "script", [](const Cli& c) { return c.script == P("x.lua"); }},
        GoodCase{{"--dump-snapshot", "d"}, "dump_snapshot", [](const Cli& c) { return c.dump_snapshot == P("d"); }},
        GoodCase{{"--roms-dir", "roms"}, "roms_dir", [](const Cli& c) { return c.roms_dir == P("roms"); }},
        GoodCase{{"--sd", "a.img"}, "sd0", [](const Cli& c) { return c.sd0 == P("a.img"); }},
        GoodCase{{"--sd0=b.img"}, "sd0", [](const Cli& c) { return c.sd0 == P("b.img"); }},
        GoodCase{{"--sd1", "c.img"}, "sd1", [](const Cli& c) { return c.sd1 == P("c.img"); }},
        GoodCase{{"--sd-ro"}, "sd_read_only", [](const Cli& c) { return c.sd_read_only; }},
        GoodCase{{"--sd-readonly"}, "sd_read_only", [](const Cli& c) { return c.sd_read_only; }},
        GoodCase{{"--pc-trace", "t"}, "pc_trace", [](const Cli& c) { return c.pc_trace == P("t"); }},
        GoodCase{{"--pc-trace-from", "4294967295"},
                 "pc_trace_from",
                 [](const Cli& c) { return c.pc_trace_from == 4294967295u; }},
        GoodCase{{"--pc-trace-to", "12"}, "pc_trace_to", [](const Cli& c) { return c.pc_trace_to == 12u; }},
        GoodCase{{"--esxdos-trace"}, "esxdos_trace", [](const Cli& c) { return c.esxdos_trace; }},
        GoodCase{{"--headless"}, "headless", [](const Cli& c) { return c.headless; }},
        GoodCase{{"--screenshot", "p.png"}, "screenshot", [](const Cli& c) { return c.screenshot == P("p.png"); }},
        GoodCase{
            {"--screenshot-frames", "0"}, "screenshot_frames", [](const Cli& c) { return c.screenshot_frames == 0u; }},
        GoodCase{{"--video", "v.png"}, "video", [](const Cli& c) { return c.video == P("v.png"); }},
        GoodCase{{"--auto-keys"}, "auto_keys", [](const Cli& c) { return c.auto_keys == 160u; }},
        GoodCase{{"--auto-keys", "1000"}, "auto_keys", [](const Cli& c) { return c.auto_keys == 1000u; }},
        GoodCase{{"--auto-keys=0"}, "auto_keys", [](const Cli& c) { return c.auto_keys == 0u; }},
        GoodCase{{"--no-mem-wait"}, "no_mem_wait", [](const Cli& c) { return c.no_mem_wait; }},
        GoodCase{{"--no-im2-daisy"}, "no_im2_daisy", [](const Cli& c) { return c.no_im2_daisy; }},
        GoodCase{{"--max-speed", "7"}, "max_speed", [](const Cli& c) { return c.max_speed == uint8_t{7}; }},
        GoodCase{{"--keys", "1:y 2:n"}, "keys", [](const Cli& c) { return c.keys == "1:y 2:n"; }},
        GoodCase{{"--wav", "o.raw"}, "wav", [](const Cli& c) { return c.wav == P("o.raw"); }},
        GoodCase{{"--wav-sources", "dir"}, "wav_sources", [](const Cli& c) { return c.wav_sources == P("dir"); }}));

TEST(CommandLine, BareAutoKeysLeavesTheNextOptionAlone) {
    auto r = parse({"--auto-keys", "--headless"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cli.auto_keys, 160u);
    EXPECT_TRUE(r->cli.headless);
}

TEST(CommandLine, DefaultValueTypedStillCountsAsTyped) {
    auto r = parse({"--machine", "48k"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cli.given("machine"));
    EXPECT_FALSE(r->cli.given("kdp_port"));
}

struct BadCase {
    std::vector<std::string> args;
    const char* message;
};

class RejectsCommandLine : public testing::TestWithParam<BadCase> {};

TEST_P(RejectsCommandLine, WithItsMessage) {
    auto r = parse(GetParam().args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Bad, RejectsCommandLine,
    testing::Values(
        BadCase{{"--machine", "NEXT"},
                "invalid value 'NEXT' for '--machine <MACHINE>': possible values: 16k, 48k, 128k, plus2a, plus3, next"},
        BadCase{{"--debug-protocol", "KDP"},
                "invalid value 'KDP' for '--debug-protocol <DEBUG_PROTOCOL>': possible values: both, dzrp, kdp, none"},
        BadCase{{"--kdp-port", "65536"},
                "invalid value '65536' for '--kdp-port <KDP_PORT>': 65536 is not in 0..=65535"},
        BadCase{{"--kdp-port", "-1"}, "invalid value '-1' for '--kdp-port <KDP_PORT>': invalid digit found in string"},
        BadCase{{"--kdp-port", "0x10"},
                "invalid value '0x10' for '--kdp-port <KDP_PORT>': invalid digit found in string"},
        BadCase{{"--kdp-port="},
                "invalid value '' for '--kdp-port <KDP_PORT>': cannot parse integer from empty string"},
        BadCase{{"--max-speed", "256"}, "invalid value '256' for '--max-speed <MAX_SPEED>': 256 is not in 0..=255"},
        BadCase{{"--screenshot-frames", "4294967296"},
                "invalid value '4294967296' for '--screenshot-frames <SCREENSHOT_FRAMES>': 4294967296 is not in "
                "0..=4294967295"},
        BadCase{{"--pc-trace-to", "99999999999999999999999"},
                "invalid value '99999999999999999999999' for '--pc-trace-to <PC_TRACE_TO>': 99999999999999999999999 is "
                "not in 0..=4294967295"},
        BadCase{{"--auto-keys=x"}, "invalid value 'x' for '--auto-keys [<AUTO_KEYS>]': invalid digit found in string"},
        BadCase{{"--tape"}, "a value is required for '--tape <TAPE>' but none was supplied"},
        BadCase{{"--headless=yes"}, "unexpected value 'yes' for '--headless' found; no more were expected"},
        BadCase{{"--frobnicate"}, "unexpected argument '--frobnicate' found"},
        BadCase{{"game.tap"}, "unexpected argument 'game.tap' found"},
        BadCase{{"-x"}, "unexpected argument '-x' found"}, BadCase{{"--"}, "unexpected argument '--' found"},
        BadCase{{"--sd", "a", "--sd0", "b"}, "the argument '--sd <SD0>' cannot be used multiple times"}));

TEST(CommandLine, RejectionTextNamesTheErrorAndHelp) {
    EXPECT_EQ(rejection_text(Error("unexpected argument 'x' found")),
              "error: unexpected argument 'x' found\n\nUsage: korvale [OPTIONS]\n\nFor more information, try "
              "'--help'.\n");
}

TEST(CommandLine, HelpAndVersionAreOutcomes) {
    for (const char* a : {"-h", "--help"}) {
        auto r = parse({a, "--bogus"});
        ASSERT_TRUE(r) << a;
        EXPECT_EQ(r->action, CliOutcome::Action::Help);
        EXPECT_EQ(r->text, help_text());
    }
    for (const char* a : {"-V", "--version"}) {
        auto r = parse({a});
        ASSERT_TRUE(r) << a;
        EXPECT_EQ(r->action, CliOutcome::Action::Version);
        EXPECT_EQ(r->text, "Korvale 0.9.5-beta5 (2026-07-28, 58d8a50)\n");
    }
}

TEST(CommandLine, HelpShowsOptionsDefaultsAndValuesButNoAliases) {
    const std::string h = help_text();
    EXPECT_TRUE(
        h.starts_with("Cycle-accurate ZX Spectrum Next emulator + developer tooling\n\nUsage: korvale [OPTIONS]\n"));
    for (const char* piece :
         {"      --machine <MACHINE>\n          Machine to emulate\n          [default: 48k]\n          "
          "[possible values: 16k, 48k, 128k, plus2a, plus3, next]\n",
          "      --auto-keys [<AUTO_KEYS>]\n          Headless: auto-press ENTER then Y from this frame (bare flag "
          "\u2192 160)\n\n",
          "      --kdp-port <KDP_PORT>\n          KDP text-protocol TCP port\n          [default: 11001]\n",
          "      --sd1 <SD1>\n          SD image for slot 1 (Next only \u2014 the guest's D: drive)\n",
          "      --keys <KEYS>\n          Headless key script, e.g. `\"1300:enter 1360:enter\"`\n",
          "      --headless\n          Headless server: run the emulator with the debug server(s) bound but NO "
          "window, continuously, until killed (Ctrl-C) \u2014 for CI-testing",
          "          [default: 4294967295]\n", "  -V, --version\n"}) {
        EXPECT_NE(h.find(piece), std::string::npos) << piece;
    }
    for (const char* hidden : {"--snapshot ", "--sd0", "--sd-readonly", "+2a", "[possible values: 16,"})
        EXPECT_EQ(h.find(hidden), std::string::npos) << hidden;
}

TEST(KeyScript, ExampleKeepsExactlyItsThreeEntries) {
    EXPECT_EQ(parse_key_script("1300:enter 1360:ENTER +5:y 7:foo x:space 4294967296:n 12"),
              (std::vector<KeyScriptEntry>{{1300, 6, 0x01}, {1360, 6, 0x01}, {5, 5, 0x10}}));
}

struct ScriptCase {
    const char* text;
    std::vector<KeyScriptEntry> entries;
};

class KeyScriptCases : public testing::TestWithParam<ScriptCase> {};

TEST_P(KeyScriptCases, YieldsItsEntries) { EXPECT_EQ(parse_key_script(GetParam().text), GetParam().entries); }

INSTANTIATE_TEST_SUITE_P(Grammar, KeyScriptCases,
                         testing::Values(ScriptCase{"", {}}, ScriptCase{"  \t\n ", {}},
                                         ScriptCase{"9:Space 3:n 3:n", {{9, 7, 0x01}, {3, 7, 0x08}, {3, 7, 0x08}}},
                                         ScriptCase{"0:up 1:DOWN 2:Left 3:right",
                                                    {{0, 4, 0x08}, {1, 4, 0x10}, {2, 3, 0x10}, {3, 4, 0x04}}},
                                         ScriptCase{"4294967295:y", {{4294967295u, 5, 0x10}}},
                                         ScriptCase{"1\u00a0:y 2:y\u30003:n", {{2, 5, 0x10}, {3, 7, 0x08}}},
                                         ScriptCase{"-1:y ++1:y 1+:y :y 1: 0x1:y 1:y:", {}},
                                         ScriptCase{"1:enter\u20032:space", {{1, 6, 0x01}, {2, 7, 0x01}}}));

}  // namespace
