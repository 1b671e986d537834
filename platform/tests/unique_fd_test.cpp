#include <orvane/platform/unique_fd.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace orvane::platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenItGoesOutOfScope) {
  int fd = -1;
  {
    const UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    fd = held.get();
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, CloseNowReportsAndLeavesNothingToCloseAgain) {
  int reused = -1;
  {
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    const int fd = held.get();
    EXPECT_TRUE(held.close());
    EXPECT_FALSE(held);
    EXPECT_EQ(held.get(), -1);
    EXPECT_TRUE(held.close());
    // open takes the lowest free number, so the next descriptor gets the one just closed; the
    // holder must not close it when it goes out of scope.
    reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(reused, fd);
  }
  EXPECT_TRUE(IsOpen(reused));
  ::close(reused);
}

TEST(UniqueFd, AFailedOpenHoldsNothing) {
  UniqueFd held(::open("/nonexistent/orvane", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(held);
  EXPECT_TRUE(held.close());
}

}  // namespace
}  // namespace orvane::platform
