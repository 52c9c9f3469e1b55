/*
 * Supplies archive bytes from a file descriptor or from a view over memory that shrinks as it is
 * consumed. A call may return fewer bytes than the buffer holds, so callers read on until they get
 * 0.
 */
#include "archive/reader.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace dorvane::archive {

FileReader::FileReader(int descriptor, std::filesystem::path filePath)
    : fd(descriptor), path(std::move(filePath)) {}

// The -1 left behind keeps the moved-from object's destructor from closing the descriptor now
// owned here.
FileReader::FileReader(FileReader&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    // Without this test, a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
    }
    return *this;
}

FileReader::~FileReader() {
    if (fd >= 0) {
        ::close(fd);
    }
}

base::Result<FileReader> FileReader::Open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return base::PathError("open", path, errno);
    }
    return FileReader(fd, path);
}

base::Result<std::size_t> FileReader::Read(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        // A read interrupted by a signal before it transferred anything is simply repeated.
        if (errno != EINTR) {
            return base::PathError("read", path, errno);
        }
    }
}

base::Status FileReader::Rewind() {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return std::unexpected(base::PathError("seek", path, errno));
    }
    return {};
}

base::Result<std::size_t> MemoryReader::Read(std::span<char> buffer) {
    const std::size_t n = std::min(buffer.size(), data.size());
    // An empty view may hold a null pointer, which memcpy must never get,
    // even for zero bytes.
    if (n == 0) {
        return 0;
    }
    std::memcpy(buffer.data(), data.data(), n);
    // Dropping the copied bytes advances the position: 10 bytes read through a 4-byte buffer
    // arrive as 4, 4, 2, then 0.
    data.remove_prefix(n);
    return n;
}

} // namespace dorvane::archive
