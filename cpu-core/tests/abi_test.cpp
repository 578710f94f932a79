// The library's exported surface: the exact symbol list, the getters and setters, and instance independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "recording_bus.h"

namespace cpucore_test {
namespace {

// The tests and the library land in the same output folder.
std::filesystem::path library_path() {
    // Resolves the running executable through Linux's /proc, so the library is found whatever the
    // working directory is. A failed lookup throws, which gtest reports as a test failure.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libcpucore.so";
}

// Lets nm read the library's dynamic symbol table and keeps one name per output line. If nm cannot
// be started the list comes back empty, which fails the caller's comparison instead of passing
// quietly.
std::vector<std::string> defined_dynamic_symbols(const std::filesystem::path& lib) {
    std::vector<std::string> names;
    const std::string cmd = "nm -D --defined-only '" + lib.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream fields(line);
        // The name is the last column: "0000000000001139 T cpucore_af" leaves "cpucore_af" in
        // last.
        std::string field, last;
        while (fields >> field) last = field;
        if (!last.empty()) names.push_back(last);
    }
    pclose(p);
    // Byte order, whatever locale nm sorted by; the expected list in the test is written in the
    // same order.
    std::sort(names.begin(), names.end());
    return names;
}

// Compares whole lists, so an extra export fails as surely as a missing one. A new function has to
// be added to the list in sorted position.
TEST(Exports, AreExactlyTheSixteenCpucoreFunctions) {
    if (std::system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not installed";
    const auto lib = library_path();
    ASSERT_TRUE(std::filesystem::exists(lib)) << lib;
    const std::vector<std::string> want = {
        "cpucore_af",     "cpucore_bc",         "cpucore_de",        "cpucore_execute_next",
        "cpucore_free",   "cpucore_hl",         "cpucore_im",        "cpucore_load_state",
        "cpucore_new",    "cpucore_nmi",        "cpucore_pc",        "cpucore_save_state",
        "cpucore_set_pc", "cpucore_set_sp",     "cpucore_set_z80n",  "cpucore_sp",
    };
    EXPECT_EQ(defined_dynamic_symbols(lib), want);
}

TEST(Getters, PowerOnValues) {
    CoreHandle cpu;
    EXPECT_EQ(cpucore_pc(cpu.get()), 0x0000);
    EXPECT_EQ(cpucore_sp(cpu.get()), 0xFFFF);
    EXPECT_EQ(cpucore_af(cpu.get()), 0xFFFF);
    EXPECT_EQ(cpucore_bc(cpu.get()), 0x0000);
    EXPECT_EQ(cpucore_de(cpu.get()), 0x0000);
    EXPECT_EQ(cpucore_hl(cpu.get()), 0x0000);
    EXPECT_EQ(cpucore_im(cpu.get()), 0);
    cpucore_free(nullptr);  // must be ignored
}

TEST(Getters, ReadTheLoadedRegisters) {
    // The three interrupt modes the blob can carry; 3 is refused by the decoder.
    for (uint8_t im : {0, 1, 2}) {
        Z80 s = base_state();
        s.af = 0xA1B2;
        s.regs = {0xC3D4, 0xE5F6, 0x1728};
        // The alternate set gets values of its own, so a getter reading the wrong bank shows.
        s.regsAlt = {0x1111, 0x2222, 0x3333};
        s.pc = 0x4A5B;
        s.sp = 0x6C7D;
        s.im = im;
        CoreHandle cpu;
        cpu.load(s);
        EXPECT_EQ(cpucore_af(cpu.get()), 0xA1B2);
        EXPECT_EQ(cpucore_bc(cpu.get()), 0xC3D4);
        EXPECT_EQ(cpucore_de(cpu.get()), 0xE5F6);
        EXPECT_EQ(cpucore_hl(cpu.get()), 0x1728);
        EXPECT_EQ(cpucore_pc(cpu.get()), 0x4A5B);
        EXPECT_EQ(cpucore_sp(cpu.get()), 0x6C7D);
        EXPECT_EQ(cpucore_im(cpu.get()), im);
    }
}

// Setting PC on a halted CPU with a prefix pending must not resume it or drop the prefix.
TEST(Setters, ChangeOnlyTheirRegister) {
    Z80 s = base_state();
    s.halt = true;
    s.prefix = 0xDD;
    s.lastEi = true;
    s.ir = 0x3FC5;
    const auto loaded = encode(s);

    CoreHandle cpu;
    cpu.load(loaded);
    cpucore_set_pc(cpu.get(), 0x4321);
    auto want = loaded;
    // PC sits at bytes 32 and 33, low byte first. Comparing the whole blob proves that halt,
    // prefix, lastEi and both halves of ir survived the setter.
    want[32] = 0x21, want[33] = 0x43;
    EXPECT_EQ(cpu.save(), want);

    cpucore_set_sp(cpu.get(), 0x8765);
    // SP follows at bytes 34 and 35. want still holds the new PC, so this also shows that setting
    // SP leaves PC alone.
    want[34] = 0x65, want[35] = 0x87;
    EXPECT_EQ(cpu.save(), want);
    EXPECT_EQ(cpucore_sp(cpu.get()), 0x8765);
}

TEST(Instances, KeepSeparateState) {
    Z80 a = base_state();
    a.regs.bc = 0x1111;
    Z80 b = base_state();
    b.regs.bc = 0x2222;
    CoreHandle first, second;
    first.load(a);
    second.load(b);
    // Taken after both loads, so a load or a step that leaks between instances changes one side of
    // the final comparison.
    const auto second_before = second.save();

    RecordingBus host;
    host.poke(0x8000, {0x03});  // INC BC
    first.step(host);
    EXPECT_EQ(cpucore_bc(first.get()), 0x1112);
    EXPECT_EQ(second.save(), second_before);
}

}  // namespace
}  // namespace cpucore_test
