#include "cli/rom_scan.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/utf8.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> extension_of(const std::string& name) {
    if (name == "..") return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return ext;
}

}  // namespace

Result<std::vector<fs::path>> scan_roms_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error::make("listing {}: {}", dir.string(), ec.message());
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = dir / it->path().filename();
        std::error_code stat_ec;
        const fs::file_status st = fs::status(path, stat_ec);
        if (stat_ec || !fs::is_regular_file(st)) continue;
        const auto ext = extension_of(path.filename().string());
        if (ext && (*ext == "img" || *ext == "mmc")) found.push_back(path);
    }
    return found;
}

std::optional<fs::path> pick_sd_image(std::vector<fs::path> candidates) {
    if (candidates.empty()) return std::nullopt;
    std::sort(candidates.begin(), candidates.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const fs::path& p : candidates) {
        const std::string name = p.filename().string();
        if (is_valid_utf8(name) && name.starts_with("cspect-next")) return p;
    }
    return candidates.front();
}

std::optional<fs::path> find_headless_sd_image(const fs::path& roms_dir) {
    auto candidates = scan_roms_dir(roms_dir);
    std::optional<fs::path> chosen;
    if (candidates) chosen = pick_sd_image(std::move(*candidates));
    if (chosen) {
        logger("korvale")->info("headless: using SD image {}", chosen->string());
    } else {
        logger("korvale")->error(
            "headless Next needs an SD image \u2014 pass --sd <path.img>, or place a cspect-next-*.img / *.mmc in {}",
            roms_dir.string());
    }
    return chosen;
}
