#pragma once

// Points HOME at a fresh "home" folder and the working directory at a fresh
// "work" folder for one test, so the default file locations (other than the
// system-wide ones) are the test's own; both come back afterwards.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dorvane::testing {

class HomeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("HOME")) {
            savedHome = value;
        }
        savedCwd = std::filesystem::current_path();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "work");
        home = std::filesystem::canonical(dir / "home");
        work = std::filesystem::canonical(dir / "work");
        ::setenv("HOME", home.c_str(), 1);
        std::filesystem::current_path(work);
    }

    void TearDown() override {
        std::filesystem::current_path(savedCwd);
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    TempDir dir;
    std::filesystem::path home;
    std::filesystem::path work;

private:
    std::optional<std::string> savedHome;
    std::filesystem::path savedCwd;
};

} // namespace dorvane::testing
