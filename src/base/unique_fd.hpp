#pragma once

// UniqueFd owns one file descriptor and closes it on every way out of a scope.
// Closing in the destructor ignores the result: where a failed close means
// lost data (a file just written), call `::close(fd.release())` and check it.

#include <unistd.h>

#include <utility>

namespace dorvane::base {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of `descriptor`; a negative value owns nothing.
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    // The descriptor, or -1 when none is owned.
    int get() const { return fd; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    // Closes the owned descriptor (if any), then owns `descriptor`.
    void reset(int descriptor = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
    }

private:
    int fd = -1;
};

} // namespace dorvane::base
