/*
 * Checks that stop signals are turned into numbers to be read from a pipe, and that failed writes
 * come back as errors instead of killing the process. The handlers and the pipe belong to the
 * whole process, so a test takes the signals it raised before it ends. What would change the
 * process for good is done in a forked child.
 */
#include "port/process/signal_pipe.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

namespace brovik {
namespace {

// True when there is data to read within the time given; a timeout of 0 asks about this moment
// without waiting.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopSignals, EachStopSignalArrivesAsItsNumberOnThePipe) {
  ASSERT_TRUE(installStopSignals());
  ASSERT_TRUE(installStopSignals()) << "a second install is harmless";
  ASSERT_GE(stopSignalFd(), 0);
  EXPECT_EQ(takeStopSignal(), 0);
  EXPECT_FALSE(readable(stopSignalFd(), 0));

  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::raise(sig), 0);  // the process is still here: the handler caught it
    EXPECT_TRUE(readable(stopSignalFd(), 1000)) << sig;
    EXPECT_EQ(takeStopSignal(), sig);
    EXPECT_FALSE(readable(stopSignalFd(), 0)) << "the pipe is empty again";
  }
  // Two signals before the program looks: the first is reported, both are taken.
  ::raise(SIGTERM);
  ::raise(SIGINT);
  // One call returns the first number and empties the pipe, so the SIGINT behind it is not
  // reported later.
  EXPECT_EQ(takeStopSignal(), SIGTERM);
  EXPECT_EQ(takeStopSignal(), 0);
}

TEST(StopSignals, ABlockingCallIsNotCutShortByTheSignal) {
  ASSERT_TRUE(installStopSignals());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child signals after about 100 ms, when the parent should be asleep in read(), and writes
  // the byte 100 ms later. It leaves by _exit() so that it does not run on into the test program.
  if (child == 0) {
    ::usleep(100'000);
    ::kill(::getppid(), SIGTERM);
    ::usleep(100'000);
    const char byte = 'x';
    [[maybe_unused]] ssize_t n = ::write(fds[1], &byte, 1);
    ::_exit(0);
  }
  // The read sleeps through the signal: SA_RESTART takes it up again.
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 1) << errno;
  EXPECT_EQ(byte, 'x');
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(takeStopSignal(), SIGTERM);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WriteSignals, APipeWithoutReaderAndTheFileSizeLimitAreErrorsNotDeaths) {
  // A child takes the ignored signals and the file size limit with it when it exits. Its exit code
  // tells which step failed, 10 to 14, or 0 for none.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ignoreWriteSignals();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(10);
    ::close(fds[0]);
    // The read end is closed, so this write would raise SIGPIPE; ignored, it leaves EPIPE.
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(11);
    // At a limit of 0 even the first byte is too much: the write raises SIGXFSZ, or fails with
    // EFBIG when that is ignored.
    rlimit limit{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(12);
    std::FILE* f = std::tmpfile();
    if (f == nullptr) ::_exit(13);
    if (::write(::fileno(f), "x", 1) != -1 || errno != EFBIG) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brovik
