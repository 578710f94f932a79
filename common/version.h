// The program's version: `--version` shows it with its build note, and every savestate names it as its creator.
#pragma once

#include <string_view>

inline constexpr std::string_view kKorvaleVersion = "0.9.5-beta5";
inline constexpr std::string_view kKorvaleBuildNote = "2026-07-28, 58d8a50";  // release date, source revision
