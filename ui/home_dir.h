// The user's home folder and the folders named after it: where the settings and the downloads go.
#pragma once

#include <filesystem>
#include <optional>

// $HOME when set and not empty, else the home folder of the user's passwd entry.
std::optional<std::filesystem::path> home_dir();

// home/Documents/Korvale when home/Documents is a folder (links followed), else home/Korvale; "Korvale" without a home.
std::filesystem::path default_install_dir();
