#pragma once

// A fresh temporary directory per test. It is removed when the test passes and
// left behind, with its path printed, when the test fails, so the files can be
// inspected.

#include <filesystem>
#include <string>
#include <string_view>

namespace dorvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(std::string_view name) const { return root / name; }

    // Writes `content` to `relative` (creating parent directories) and returns the full path.
    std::filesystem::path Write(std::string_view relative, std::string_view content) const;
    // The whole content of `relative`; empty when it cannot be read.
    std::string Read(std::string_view relative) const;
    // Permission bits of `relative`.
    unsigned Mode(std::string_view relative) const;

private:
    std::filesystem::path root;
};

// The directory of the shared test fixtures (tests/fixtures).
std::filesystem::path FixturesDir();

} // namespace dorvane::testing
