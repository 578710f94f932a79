// A temporary HOME (and working folder) per test, and a sink that records the log lines of the targets
// `logged_targets` names (ui::config unless a fixture says otherwise).
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

class TempHome : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_ui_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        old_cwd_ = std::filesystem::current_path();
        setenv("HOME", root_.c_str(), 1);
        std::filesystem::current_path(root_);
        set_log_filter(parse_log_filter("info").filter);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%l|%v");
        for (const std::string& target : logged_targets()) logger(target)->sinks().push_back(sink_);
    }
    void TearDown() override {
        for (const std::string& target : logged_targets()) std::erase(logger(target)->sinks(), sink_);
        std::filesystem::current_path(old_cwd_);
        if (old_home_)
            setenv("HOME", old_home_->c_str(), 1);
        else
            unsetenv("HOME");
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }

    virtual std::vector<std::string> logged_targets() const { return {"ui::config"}; }

    std::filesystem::path file() const { return root_ / ".korvale" / "config.json"; }
    std::filesystem::path bad_copy() const { return root_ / ".korvale" / "config.json.bad"; }
    std::string log_text() const { return log_.str(); }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    std::filesystem::path root_;

private:
    std::optional<std::string> old_home_;
    std::filesystem::path old_cwd_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};
