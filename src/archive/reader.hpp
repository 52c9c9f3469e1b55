#pragma once

// The byte streams that archives are read from.

#include "base/error.hpp"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace dorvane::archive {

// A byte stream holding a compressed archive. The extractor reads it to the
// end of the archive or to the first error and never closes it.
class Reader {
public:
    virtual ~Reader() = default;
    // Fills the front of `buffer`; 0 means end of stream.
    [[nodiscard]] virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// Reads an open file from its current offset. Owns the descriptor.
class FileReader : public Reader {
public:
    // "open <path>: <reason>" (tagged NotFound when missing) on failure.
    [[nodiscard]] static base::Result<FileReader> Open(const std::filesystem::path& path);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() override;

    [[nodiscard]] base::Result<std::size_t> Read(std::span<char> buffer) override;
    // Moves back to the start, so a file that was hashed can be read again.
    [[nodiscard]] base::Status Rewind();

private:
    FileReader(int descriptor, std::filesystem::path filePath);
    int fd = -1;
    std::filesystem::path path;
};

// Reads bytes the caller keeps alive.
class MemoryReader : public Reader {
public:
    explicit MemoryReader(std::string_view bytes) : data(bytes) {}
    [[nodiscard]] base::Result<std::size_t> Read(std::span<char> buffer) override;

private:
    std::string_view data;
};

} // namespace dorvane::archive
