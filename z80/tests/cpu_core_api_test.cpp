#include "z80/cpu_core_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <vector>
#include "z80/tests/flat_bus.h"

namespace fs = std::filesystem;

namespace {

// A scratch tree: root/bin stands for the executable's folder, root/cwd is the working directory and
// holds a libcpucore.so of its own, which no choice may ever pick.
class ScratchTree {
public:
    ScratchTree() {
        std::string pattern = (fs::temp_directory_path() / "korvale-z80-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        fs::create_directories(root_ / "bin");
        touch("cwd/libcpucore.so");
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
    }
    ~ScratchTree() {
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }
    void touch(const std::string& rel) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "not a library\n";
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    fs::path old_cwd_;
};

struct PathCase {
    const char* what;
    std::optional<std::string> env;
    bool exe_known;
    std::vector<std::string> present;  // files under the scratch root
    std::string expected;
    bool under_root;  // expected is relative to the scratch root; otherwise it is the literal result
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class CorePathChoice : public testing::TestWithParam<PathCase> {};

TEST_P(CorePathChoice, PicksTheExpectedFile) {
    const PathCase& c = GetParam();
    ScratchTree tree;
    for (const std::string& f : c.present) tree.touch(f);
    const auto exe_dir = c.exe_known ? std::optional<fs::path>(tree.root() / "bin") : std::nullopt;

    const fs::path chosen = choose_cpu_core_path(c.env, exe_dir);

    if (c.under_root) {
        EXPECT_TRUE(chosen.is_absolute()) << c.what << ": " << chosen;
        EXPECT_EQ(fs::weakly_canonical(chosen), fs::weakly_canonical(tree.root() / c.expected)) << c.what;
    } else {
        EXPECT_EQ(chosen, fs::path(c.expected)) << c.what;
    }
}

const std::vector<std::string> kAllThree = {"bin/libcpucore.so", "lib/korvale/libcpucore.so", "lib/libcpucore.so"};

INSTANTIATE_TEST_SUITE_P(
    Table, CorePathChoice,
    testing::Values(
        PathCase{"env wins over a library beside the exe", "/opt/elsewhere/core.so", true, kAllThree,
                 "/opt/elsewhere/core.so", false},
        PathCase{"env is not checked for existence",
                 "/nonexistent/libcpucore.so",
                 false,
                 {},
                 "/nonexistent/libcpucore.so",
                 false},
        PathCase{"non-ASCII UTF-8 env is used", "/opt/k\xC3\xB8rvale/libcpucore.so", true, kAllThree,
                 "/opt/k\xC3\xB8rvale/libcpucore.so", false},
        PathCase{"relative env with a folder stays as given", "build/core.so", true, kAllThree, "build/core.so", false},
        PathCase{"bare env name means the working directory", "core.so", true, kAllThree, "./core.so", false},
        PathCase{"exe folder comes first", std::nullopt, true, kAllThree, "bin/libcpucore.so", true},
        PathCase{"lib/korvale before lib",
                 std::nullopt,
                 true,
                 {"lib/korvale/libcpucore.so", "lib/libcpucore.so"},
                 "lib/korvale/libcpucore.so",
                 true},
        PathCase{"lib last", std::nullopt, true, {"lib/libcpucore.so"}, "lib/libcpucore.so", true},
        PathCase{"invalid byte in env counts as unset",
                 "/opt/\xFF/core.so",
                 true,
                 {"lib/libcpucore.so"},
                 "lib/libcpucore.so",
                 true},
        PathCase{"truncated sequence in env counts as unset",
                 "/opt/core\xE2\x82",
                 true,
                 {"lib/libcpucore.so"},
                 "lib/libcpucore.so",
                 true},
        PathCase{"overlong encoding in env counts as unset",
                 "/opt/\xC0\xAF/core.so",
                 true,
                 {"lib/libcpucore.so"},
                 "lib/libcpucore.so",
                 true},
        PathCase{
            "nothing found: development folder beside the exe", std::nullopt, true, {}, "cpu-core/libcpucore.so", true},
        PathCase{
            "exe folder unknown: bare name for the system search", std::nullopt, false, {}, "libcpucore.so", false}));

// Paths that cannot be opened all give the dlopen message with its hint line.
struct OpenFailureCase {
    const char* what;
    std::string path;
    std::string shown;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.what; }

class CoreOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(CoreOpenFailure, ReportsTheDlopenMessage) {
    const OpenFailureCase& c = GetParam();
    auto bound = bind_cpu_core(fs::path(c.path));
    ASSERT_FALSE(bound) << c.what;
    const std::string msg = bound.error().message();
    EXPECT_EQ(msg.rfind("cpu core: failed to dlopen '" + c.shown + "': ", 0), 0u) << msg;
    const size_t hint = msg.find("\n(");
    ASSERT_NE(hint, std::string::npos) << msg;
    EXPECT_NE(msg.find("OL_Z80_DYLIB", hint), std::string::npos) << msg;
    EXPECT_EQ(msg.back(), ')') << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreOpenFailure,
    testing::Values(
        OpenFailureCase{"missing file", "/nonexistent-korvale/libcpucore.so", "/nonexistent-korvale/libcpucore.so"},
        OpenFailureCase{"NUL byte in the path", std::string("/tmp/lib\0cpucore.so", 19), "/tmp/lib\\0cpucore.so"},
        OpenFailureCase{"empty path", "", ""},
        OpenFailureCase{"not a shared object", "/proc/self/status", "/proc/self/status"}));

TEST(CoreBinding, LibraryWithoutImFailsAtImAndIsClosed) {
    auto bound = bind_cpu_core(CORE_WITHOUT_IM_PATH);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message().rfind("cpucore_im: ", 0), 0u) << bound.error().message();
    // RTLD_NOLOAD only succeeds for a library that is still mapped.
    void* still_open = dlopen(CORE_WITHOUT_IM_PATH, RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(still_open, nullptr);
    if (still_open) dlclose(still_open);
}

TEST(CoreBinding, EachEntryHoldsItsOwnExport) {
    auto bound = bind_cpu_core(SPY_CORE_PATH);
    ASSERT_TRUE(bound) << bound.error().message();
    const CpuCoreApi& api = *bound;
    const std::array<std::pair<void*, const char*>, 14> entries = {{
        {reinterpret_cast<void*>(api.new_core), "cpucore_new"},
        {reinterpret_cast<void*>(api.free_core), "cpucore_free"},
        {reinterpret_cast<void*>(api.load_state), "cpucore_load_state"},
        {reinterpret_cast<void*>(api.save_state), "cpucore_save_state"},
        {reinterpret_cast<void*>(api.set_z80n), "cpucore_set_z80n"},
        {reinterpret_cast<void*>(api.execute_next), "cpucore_execute_next"},
        {reinterpret_cast<void*>(api.nmi), "cpucore_nmi"},
        {reinterpret_cast<void*>(api.pc), "cpucore_pc"},
        {reinterpret_cast<void*>(api.sp), "cpucore_sp"},
        {reinterpret_cast<void*>(api.af), "cpucore_af"},
        {reinterpret_cast<void*>(api.bc), "cpucore_bc"},
        {reinterpret_cast<void*>(api.de), "cpucore_de"},
        {reinterpret_cast<void*>(api.hl), "cpucore_hl"},
        {reinterpret_cast<void*>(api.im), "cpucore_im"},
    }};
    for (const auto& [entry, symbol] : entries) {
        EXPECT_EQ(entry, dlsym(api.library, symbol)) << symbol;
    }
}

TEST(CoreBinding, RegisterGetterLookupAcceptsOnlyTheSevenGetters) {
    void* library = dlopen(SPY_CORE_PATH, RTLD_LAZY);
    ASSERT_NE(library, nullptr) << dlerror();
    auto pc = bind_register_getter(library, "pc");
    ASSERT_TRUE(pc) << pc.error().message();
    EXPECT_EQ(*pc, dlsym(library, "cpucore_pc"));
    // The setters are exported but deliberately left unbound.
    EXPECT_FALSE(bind_register_getter(library, "set_pc"));
    EXPECT_FALSE(bind_register_getter(library, "new"));
    dlclose(library);
}

// The run-once binding stops the program, so these run in a fresh child process each.
class CoreBindingDeath : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CoreBindingDeath, EnvNamingAMissingFileStopsEvenWithALibraryBesideTheExe) {
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    ASSERT_TRUE(fs::exists(exe_dir / "libcpucore.so")) << "the real core should be built beside " << exe_dir;
    EXPECT_EXIT(
        {
            setenv("OL_Z80_DYLIB", "/nonexistent-korvale/libcpucore.so", 1);
            load_cpu_core();
        },
        testing::ExitedWithCode(1),
        "^cpu core: failed to dlopen '/nonexistent-korvale/libcpucore\\.so': [^\n]*No such file[^\n]*\n\\(");
}

TEST_F(CoreBindingDeath, LibraryWithoutImStopsWithItsName) {
    EXPECT_EXIT(
        {
            setenv("OL_Z80_DYLIB", CORE_WITHOUT_IM_PATH, 1);
            load_cpu_core();
        },
        testing::ExitedWithCode(1), "^cpucore_im: ");
}

TEST(RealCore, NopTakesFourTStatesAndMovesPc) {
    auto bound = bind_cpu_core(REAL_CORE_PATH);
    ASSERT_TRUE(bound) << bound.error().message();
    const CpuCoreApi& api = *bound;
    FlatBus bus;
    void* core = api.new_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(api.execute_next(core, &bus.table, 0, 0), 4u);
    EXPECT_EQ(api.pc(core), 1);
    EXPECT_EQ(api.execute_next(core, &bus.table, 4, 0), 4u);
    EXPECT_EQ(api.pc(core), 2);
    api.free_core(core);
}

}  // namespace
