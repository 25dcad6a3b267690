#pragma once

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace lirvex::test {

// Points the configuration folder, and with it the reader's user-defaults suite, at a temporary
// folder for each test, and puts the person's own setting back afterwards.
class ConfigHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) saved_ = value;
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    }
    // The reader's suite file.
    std::filesystem::path suiteFile() const { return dir_ / "lirvex/app.lirvex.Lirvex.json"; }

    TempDir dir_;

private:
    std::optional<std::string> saved_;
};

}  // namespace lirvex::test
