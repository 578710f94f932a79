// A temporary home whose tests name the ALSA configuration the process reads; the caller's comes back after.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "ui/tests/config_fixture.h"

class AlsaConfigHome : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        if (const char* path = std::getenv("ALSA_CONFIG_PATH")) old_path_ = path;
    }
    void TearDown() override {
        if (old_path_)
            setenv("ALSA_CONFIG_PATH", old_path_->c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
        TempHome::TearDown();
    }
    std::vector<std::string> logged_targets() const override { return {"ui::audio"}; }
    // Each test's file is its own, so ALSA reads it afresh.
    void use_config(const std::string& text) {
        write(root_ / ".asoundrc", text);
        setenv("ALSA_CONFIG_PATH", (root_ / ".asoundrc").c_str(), 1);
    }

private:
    std::optional<std::string> old_path_;
};
