/*
 * Checks that an owning descriptor wrapper closes what it holds on destruction, reset and move
 * assignment, and gives it up on release. The tests keep the raw number aside and ask the kernel
 * whether it is still open.
 */
#include "base/unique_fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dorvane::base {
namespace {

// Whether `fd` names an open descriptor of this process.
bool isOpen(int fd) {
    // Only EBADF means closed; another failure still counts as open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The caller owns the result. EXPECT is used because ASSERT cannot return from a non-void
// function.
int openNull() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFdTest, ClosesOnEveryWayOutUnlessReleased) {
    int fd = -1;
    {
        UniqueFd owned(openNull());
        fd = owned.get();
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd)) << "the destructor closes";

    UniqueFd owned(openNull());
    fd = owned.release();
    EXPECT_EQ(owned.get(), -1);
    EXPECT_TRUE(isOpen(fd)) << "a released descriptor stays open";
    ::close(fd);

    UniqueFd none;
    EXPECT_EQ(none.get(), -1);
    UniqueFd failedOpen(-1); // an open() that failed: nothing to close
    EXPECT_EQ(failedOpen.get(), -1);
}

TEST(UniqueFdTest, ResetAndMoveCloseTheOldDescriptorOnce) {
    UniqueFd first(openNull());
    const int old = first.get();
    // Opened while old is still open, so the two numbers differ and the check on old is not fooled
    // by reuse.
    const int next = openNull();
    first.reset(next);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(first.get(), next);

    UniqueFd moved(std::move(first));
    EXPECT_EQ(moved.get(), next);
    EXPECT_EQ(first.get(),
              -1); // NOLINT(bugprone-use-after-move): the moved-from state is the point

    UniqueFd target(openNull());
    const int replaced = target.get();
    // Closes the descriptor target held, then takes over next without closing it.
    target = std::move(moved);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(target.get(), next);
    EXPECT_TRUE(isOpen(next));

    target.reset();
    EXPECT_FALSE(isOpen(next));
    EXPECT_EQ(target.get(), -1);
}

} // namespace
} // namespace dorvane::base
