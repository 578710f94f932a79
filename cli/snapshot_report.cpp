#include "cli/snapshot_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "common/log.h"

namespace {

template <class S>
std::string register_lines(const S& s) {
    return fmt::format(
        "pc={:04X} sp={:04X} af={:04X} bc={:04X} de={:04X} hl={:04X} ix={:04X} iy={:04X}\n"
        "af'={:04X} bc'={:04X} de'={:04X} hl'={:04X} i={:02X} r={:02X} im={} iff1={} iff2={} border={}",
        s.pc, s.sp, s.af, s.bc, s.de, s.hl, s.ix, s.iy, s.af_alt, s.bc_alt, s.de_alt, s.hl_alt, s.i, s.r, s.im,
        int{s.iff1}, int{s.iff2}, s.border);
}

std::string report_48k(const Snapshot48K& s) {
    return fmt::format("format: 48K SNA/Z80\n{}\nram: 48K image $4000-$FFFF (banks 5,2,0)", register_lines(s));
}

std::string report_128k(const Snapshot128K& s) {
    std::vector<int> used;
    for (int bank = 0; bank < 8; ++bank) {
        const auto* first = s.ram.data() + bank * kSnapshotBankSize;
        if (std::any_of(first, first + kSnapshotBankSize, [](uint8_t b) { return b != 0; })) used.push_back(bank);
    }
    const uint8_t port = s.port_7ffd;
    return fmt::format("format: 128K SNA/Z80\n{}\n$7FFD={:02X} (bank{} at $C000, ROM{}, shadow={}) banks-nonzero=[{}]",
                       register_lines(s), port, port & 7, (port >> 4) & 1, (port >> 3) & 1, fmt::join(used, ", "));
}

}  // namespace

std::string snapshot_report(const LoadedSnapshot& snapshot) {
    if (const auto* s48 = std::get_if<Snapshot48K>(&snapshot)) return report_48k(*s48);
    return report_128k(std::get<Snapshot128K>(snapshot));
}

int dump_snapshot_report(const std::filesystem::path& path) {
    auto snapshot = load_snapshot(path);
    if (!snapshot) {
        logger("korvale")->error("dump-snapshot {}: {}", path.string(), snapshot.error().message());
        return 1;
    }
    fmt::print("{}: {}\n", path.string(), snapshot_report(*snapshot));
    std::fflush(stdout);
    return 0;
}
