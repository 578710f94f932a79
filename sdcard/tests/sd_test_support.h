// What the SD card tests share: a temporary folder removed afterwards, files and sparse images made in it,
// the log lines of chosen targets, and a shell tool run with its output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

namespace sd_test {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/korvale_sd_XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A sparse file of `size` bytes: only what is written later takes room.
inline void make_sparse(const std::filesystem::path& p, uint64_t size) {
    { std::ofstream(p, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(p, size);
}

inline void write_at(const std::filesystem::path& p, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// An MBR whose partition entry 0 has the given type, first sector and count.
inline std::vector<uint8_t> mbr(uint8_t type, uint32_t first, uint32_t count) {
    std::vector<uint8_t> m(512, 0);
    m[450] = type;
    for (int i = 0; i < 4; ++i) {
        m[454 + i] = static_cast<uint8_t>(first >> (8 * i));
        m[458 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    m[510] = 0x55;
    m[511] = 0xAA;
    return m;
}

// Collects "level|text" lines of the given targets, at debug level and up, while it lives.
class LogCapture {
public:
    explicit LogCapture(std::vector<std::string> targets) : targets_(std::move(targets)) {
        set_log_filter(parse_log_filter("debug").filter);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l|%v");
        for (const auto& t : targets_) logger(t)->sinks().push_back(sink_);
    }
    ~LogCapture() {
        for (const auto& t : targets_) std::erase(logger(t)->sinks(), sink_);
        set_log_filter(parse_log_filter("info").filter);
    }
    std::string text() const { return out_.str(); }
    bool has(const std::string& piece) const { return out_.str().find(piece) != std::string::npos; }

private:
    std::vector<std::string> targets_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

struct ToolRun {
    int status = -1;
    std::string output;
};
inline ToolRun run_tool(const std::string& command) {
    ToolRun r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = ::pclose(p);
    return r;
}
inline bool have_tool(const std::string& name) { return run_tool("command -v " + name).status == 0; }

}  // namespace sd_test
