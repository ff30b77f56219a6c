/*
 * Checks the owner of a file descriptor: when it closes what it holds, when it gives it up, and
 * how ownership moves between owners. The descriptors are the ends of real pipes, and the kernel
 * is asked whether a number is still open. The pipe helper keeps the plain numbers, so a test can
 * still ask about an end after its owner is gone.
 */
#include "port/process/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace brovik {
namespace {

// F_GETFD changes nothing and fails when the number is not an open descriptor.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a fresh pipe, owned by the test until handed on.
struct Pipe {
  // If the pipe cannot be made both ends stay -1, which the tests catch before they use them.
  Pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  // An end may have been closed by a UniqueFd already, so what is no longer open is left alone.
  ~Pipe() {
    if (read >= 0 && isOpen(read)) ::close(read);
    if (write >= 0 && isOpen(write)) ::close(write);
  }
  int read = -1;
  int write = -1;
};

TEST(UniqueFd, OwnsNothingByDefault) {
  const UniqueFd none;
  EXPECT_EQ(none.get(), -1);
  EXPECT_FALSE(none);
}

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  {
    const UniqueFd owner(pipe.read);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), pipe.read);
    EXPECT_TRUE(isOpen(pipe.read));
  }
  EXPECT_FALSE(isOpen(pipe.read));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  {
    UniqueFd owner(pipe.read);
    EXPECT_EQ(owner.release(), pipe.read);
    EXPECT_EQ(owner.get(), -1);
    EXPECT_FALSE(owner);
  }
  // The owner is gone and the descriptor is not; the pipe's destructor closes it.
  EXPECT_TRUE(isOpen(pipe.read));
}

TEST(UniqueFd, ResetClosesTheOldAndOwnsTheNew) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  UniqueFd owner(pipe.read);
  owner.reset(pipe.write);
  EXPECT_FALSE(isOpen(pipe.read));
  EXPECT_EQ(owner.get(), pipe.write);
  EXPECT_TRUE(isOpen(pipe.write));
  // Closing the old descriptor without comparing would leave the owner with a closed number here.
  owner.reset(pipe.write);  // the same descriptor again: it stays open
  EXPECT_TRUE(isOpen(pipe.write));
  owner.reset();
  EXPECT_FALSE(isOpen(pipe.write));
  EXPECT_FALSE(owner);
}

TEST(UniqueFd, MovingHandsOwnershipOnAndClosesWhatTheTargetHeld) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  UniqueFd first(pipe.read);
  UniqueFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
  EXPECT_EQ(second.get(), pipe.read);

  UniqueFd third(pipe.write);
  // Two effects in one step: the write end that third held is closed, and the read end passes to
  // it from second.
  third = std::move(second);
  EXPECT_FALSE(isOpen(pipe.write));
  EXPECT_EQ(third.get(), pipe.read);
  EXPECT_TRUE(isOpen(pipe.read));

  UniqueFd& same = third;
  third = std::move(same);  // onto itself: still owned, still open
  EXPECT_EQ(third.get(), pipe.read);
  EXPECT_TRUE(isOpen(pipe.read));
}

TEST(UniqueFd, ClosingLeavesErrnoAsItWas) {
  Pipe pipe;
  ASSERT_GE(pipe.read, 0);
  const int closed = pipe.read;
  ::close(pipe.read);  // the close that the owner makes fails with EBADF
  // The number is closed already, so the pipe's destructor must not look at it again.
  pipe.read = -1;
  {
    const UniqueFd owner(closed);
    // Set after the owner is built, so that its destructor is all that runs before the check.
    // ENOENT differs from the EBADF of the failing close, which would show if it came through.
    errno = ENOENT;
  }
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace brovik
