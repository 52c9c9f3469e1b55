/*
 * Gives a test its own directory, made with mkdtemp, and resolves the names passed to Write, Read
 * and Mode below it. The destructor asks GoogleTest for the state of the running test to decide
 * whether the files go or stay. FixturesDir is separate and prefers the environment over the path
 * set at build time.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace dorvane::testing {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable string, and
    // afterwards it holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
}

TempDir::~TempDir() {
    // Null outside a running test; the directory is then removed.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr && info->result() != nullptr && info->result()->Failed()) {
        std::cerr << "test files kept in " << root << "\n";
        return;
    }
    std::error_code ec;
    // A test may have taken away the owner's rights on the root, which would stop the removal.
    std::filesystem::permissions(
        root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root, ec);
}

std::filesystem::path TempDir::Write(std::string_view relative, std::string_view content) const {
    // An absolute path would replace root in this join, so callers must pass a relative one.
    const auto file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

std::string TempDir::Read(std::string_view relative) const {
    std::ifstream in(root / relative, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Follows symbolic links, includes the set-id and sticky bits, and gives 0 when the file cannot be
// examined.
unsigned TempDir::Mode(std::string_view relative) const {
    struct stat st {};
    if (::stat((root / relative).c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

std::filesystem::path FixturesDir() {
    if (const char* dir = std::getenv("DORVANE_FIXTURES"); dir != nullptr) {
        return dir;
    }
    return DORVANE_FIXTURES_DIR;
}

} // namespace dorvane::testing
