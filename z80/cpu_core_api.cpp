#include "z80/cpu_core_api.h"

#include "common/utf8.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryFile = "libcpucore.so";

// Constant-initialised, so the fast path of load_cpu_core is one flag check.
std::once_flag g_bind_once;
CpuCoreApi g_api;

std::optional<fs::path> executable_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

// The path as it appears in messages; an embedded NUL would cut the line short on a terminal.
std::string display(const fs::path& p) {
    std::string out;
    for (char ch : p.native()) {
        if (ch == '\0') {
            out += "\\0";
        } else {
            out += ch;
        }
    }
    return out;
}

Error open_failure(const fs::path& path, std::string_view reason) {
    return Error::make(
        "cpu core: failed to dlopen '{}': {}\n"
        "(libcpucore.so must be installed beside the korvale executable; for a development run build it "
        "with `make`; or set OL_Z80_DYLIB to the library's path)",
        display(path), reason);
}

Result<void*> lookup_symbol(void* library, const std::string& symbol) {
    dlerror();  // a stale error from an earlier call would be mistaken for this lookup's
    void* found = dlsym(library, symbol.c_str());
    if (const char* err = dlerror()) return Error::make("{}: {}", symbol, err);
    if (!found) return Error::make("{}: symbol resolves to a null address", symbol);
    return found;
}

template <class Fn>
void set_entry(Fn& slot, void* address) {
    slot = reinterpret_cast<Fn>(address);  // POSIX guarantees object and function pointers convert
}

}  // namespace

std::filesystem::path choose_cpu_core_path(const std::optional<std::string>& env_value,
                                           const std::optional<std::filesystem::path>& exe_dir) {
    if (env_value && is_valid_utf8(*env_value)) {
        const fs::path given(*env_value);
        // dlopen searches the system library path for a name without a slash; this one means the working directory.
        if (env_value->find('/') == std::string::npos && !env_value->empty()) return fs::path(".") / given;
        return given;
    }
    if (!exe_dir) return fs::path(kLibraryFile);
    const std::array<fs::path, 3> candidates = {
        *exe_dir / kLibraryFile,
        *exe_dir / ".." / "lib" / "korvale" / kLibraryFile,
        *exe_dir / ".." / "lib" / kLibraryFile,
    };
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    // The development build folder, found from the executable so the working directory never matters.
    return *exe_dir / ".." / "cpu-core" / kLibraryFile;
}

Result<void*> bind_register_getter(void* library, const char* name) {
    static constexpr std::array<std::string_view, 7> kGetters = {"pc", "sp", "af", "bc", "de", "hl", "im"};
    const std::string_view wanted = name ? name : "";
    bool known = false;
    for (std::string_view g : kGetters) known = known || g == wanted;
    if (!known) return Error::make("'{}' is not a register getter of the cpu core", wanted);
    return lookup_symbol(library, "cpucore_" + std::string(wanted));
}

Result<CpuCoreApi> bind_cpu_core(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (native.empty() || native.find('\0') != std::string::npos) {
        return open_failure(path, "No such file or directory");
    }
    void* library = dlopen(native.c_str(), RTLD_LAZY);
    if (!library) {
        const char* err = dlerror();
        return open_failure(path, err ? err : "unknown loader error");
    }

    CpuCoreApi api;
    api.library = library;
    std::optional<Error> failure;
    auto bind = [&](const char* symbol, auto& slot) {
        if (failure) return;
        auto found = lookup_symbol(library, symbol);
        if (found) {
            set_entry(slot, *found);
        } else {
            failure = found.error();
        }
    };
    auto bind_getter = [&](const char* name, auto& slot) {
        if (failure) return;
        auto found = bind_register_getter(library, name);
        if (found) {
            set_entry(slot, *found);
        } else {
            failure = found.error();
        }
    };
    bind("cpucore_new", api.new_core);
    bind("cpucore_free", api.free_core);
    bind("cpucore_load_state", api.load_state);
    bind("cpucore_save_state", api.save_state);
    bind("cpucore_set_z80n", api.set_z80n);
    bind("cpucore_execute_next", api.execute_next);
    bind("cpucore_nmi", api.nmi);
    bind_getter("pc", api.pc);
    bind_getter("sp", api.sp);
    bind_getter("af", api.af);
    bind_getter("bc", api.bc);
    bind_getter("de", api.de);
    bind_getter("hl", api.hl);
    bind_getter("im", api.im);
    if (failure) {
        dlclose(library);
        return *failure;
    }
    return api;
}

const CpuCoreApi& load_cpu_core() {
    std::call_once(g_bind_once, [] {
        const char* env = std::getenv("OL_Z80_DYLIB");
        const std::optional<std::string> env_value = env ? std::optional<std::string>(env) : std::nullopt;
        auto bound = bind_cpu_core(choose_cpu_core_path(env_value, executable_dir()));
        if (!bound) fatal(bound.error().message());
        g_api = *bound;
    });
    return g_api;
}
