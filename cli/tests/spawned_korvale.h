// Starts the program under test in a folder of the test's own, its output streams in stdout.txt and stderr.txt
// there, with this process's environment changed by `env`: "NAME=value" sets a variable, a bare "NAME" drops it.
// The files it leaves are read back whole.
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

inline bool spawn_korvale(pid_t& pid, const std::filesystem::path& dir, const std::vector<std::string>& words,
                          const std::vector<std::string>& env) {
    std::vector<std::string> env_text;
    for (const std::string& e : env) {
        if (e.find('=') != std::string::npos) env_text.push_back(e);
    }
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const std::string& c : env) changed = changed || c.substr(0, c.find('=')) == name;
        if (!changed) env_text.push_back(entry);
    }
    std::vector<std::string> argv_text = {KORVALE_BINARY};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_text) argv.push_back(s.data());
    for (auto& s : env_text) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0;
}

// A file's whole content; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
