// A test fixture with a private folder for the files a test writes; removed after each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TempFolder : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("korvale_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid());
        // Parametrised tests have '/' in their names; one folder level keeps TearDown's removal complete.
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::path(testing::TempDir()) / name;
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::filesystem::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    std::filesystem::path dir_;
};
