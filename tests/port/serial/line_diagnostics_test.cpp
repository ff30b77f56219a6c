// The line status and the holders of a port, read from real pseudo-terminals and from
// processes that hold them.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "link/state/link_state.h"
#include "port/map/holders.h"
#include "port/serial/line_status.h"
#include "port/serial/posix_port.h"

namespace brovik {
namespace {

using testing::HelperProcess;
using testing::PtyPair;
using testing::ReadyPipe;
using testing::TempHome;

TEST(LineStatus, FlowControlIsReadFromThePortsSettings) {
  PtyPair pty;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "CRTSCTS on" : "CRTSCTS off");
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
    if (on)
      t.c_cflag |= CRTSCTS;
    else
      t.c_cflag &= ~CRTSCTS;
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &t), 0);
    const LineStatus status = readLineStatus(pty.slave());
    EXPECT_EQ(status.hardwareFlowControl, on);
    EXPECT_FALSE(status.clearToSend.has_value()) << "a pseudo-terminal has no modem lines";
    ASSERT_TRUE(status.outputQueued.has_value());
    EXPECT_EQ(*status.outputQueued, 0);
  }
}

TEST(LineStatus, ADescriptorThatIsNoTerminalTellsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const LineStatus status = readLineStatus(fds[1]);
  EXPECT_FALSE(status.hardwareFlowControl);
  EXPECT_FALSE(status.clearToSend.has_value());
  EXPECT_FALSE(status.outputQueued.has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

constexpr int kFdLimit = 1024;

// A child process that opens the device and keeps it open until the object goes: through
// the port layer (a lock and the exclusive flag), plainly (as a pseudo-terminal's far end or
// a program reading the line has it open), or plainly with the exclusive flag set.
enum class HoldBy { PortLayer, Plain, ExclusiveFlag };

class Holder {
 public:
  Holder(const std::string& device, HoldBy how)
      : child_([&](const ReadyPipe& ready) {
          // Only what the child opens itself counts: the descriptors it inherits go.
          for (int fd = STDERR_FILENO + 1; fd < kFdLimit; ++fd) {
            if (fd != ready.fd()) ::close(fd);
          }
          int fd = -1;
          if (how == HoldBy::PortLayer) {
            PosixPortLayer layer;
            OpenFailure failure;
            fd = layer.openDevice(device, device, failure);
          } else {
            fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0 && how == HoldBy::ExclusiveFlag && ::ioctl(fd, TIOCEXCL) != 0) fd = -1;
          }
          ready.tell(fd >= 0);
          for (;;) ::pause();  // holds the device until killed
        }) {}

  pid_t pid() const { return child_.pid(); }
  bool opened() const { return child_.ready(); }

 private:
  HelperProcess child_;
};

std::vector<pid_t> pids(const std::vector<PortHolder>& holders) {
  std::vector<pid_t> out;
  for (const PortHolder& h : holders) out.push_back(h.pid);
  return out;
}

TEST(PortHolders, TheLockHolderIsNamedAndAMereOpenerNever) {
  TempHome home;
  PtyPair pty;  // this process has the slave open too, without a lock
  EXPECT_TRUE(findPortHolders(pty.slaveName()).empty());

  {
    Holder plain(pty.slaveName(), HoldBy::Plain);
    ASSERT_TRUE(plain.opened());
    EXPECT_TRUE(findPortHolders(pty.slaveName()).empty()) << "an opener without a lock";

    Holder locking(pty.slaveName(), HoldBy::PortLayer);
    ASSERT_TRUE(locking.opened());
    const std::vector<PortHolder> holders = findPortHolders(pty.slaveName());
    EXPECT_EQ(pids(holders), std::vector<pid_t>{locking.pid()}) << "the lock holder alone";
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_FALSE(holders[0].command.empty());
    EXPECT_EQ(holdersText(holders),
              holders[0].command + " (pid " + std::to_string(locking.pid()) + ")");
  }
  EXPECT_TRUE(findPortHolders(pty.slaveName()).empty()) << "released";
  EXPECT_TRUE(findPortHolders("/nonexistent/device").empty());
}

// Opens the device as COM2 while another process holds it: the open must be refused,
// with what failed returned and nothing written on standard error.
OpenFailure refusedOpen(const TempHome& home, const std::string& device) {
  PosixPortLayer layer(home.configHome());
  OpenFailure failure;
  ::testing::internal::CaptureStderr();
  const int handle = layer.openDevice(device, "COM2", failure);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the port layer prints nothing";
  EXPECT_EQ(handle, kNoPortHandle);
  if (handle != kNoPortHandle) layer.close(handle);
  EXPECT_EQ(failure.kind, "held");
  EXPECT_EQ(failure.device, device);
  return failure;
}

// A pseudo-terminal whose far end has it open, as socat or the gateway simulator keeps the
// slave open, and another holder that makes this process's open of it fail.
class RefusedOpen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(farEnd_.opened()); }

  // Has the port held the way given, then opens it as COM2, which must be refused: what
  // failed.
  OpenFailure openHeldBy(HoldBy how) {
    holder_.emplace(pty_.slaveName(), how);
    EXPECT_TRUE(holder_->opened());
    return refusedOpen(home_, pty_.slaveName());
  }

  TempHome home_;
  PtyPair pty_;
  Holder farEnd_{pty_.slaveName(), HoldBy::Plain};
  std::optional<Holder> holder_;
};

// The refused open tells who holds the port: the process with the lock, never one that
// merely has the device open.
TEST_F(RefusedOpen, NamesTheLockHolder) {
  const OpenFailure failure = openHeldBy(HoldBy::PortLayer);
  const std::string& diagnostic = failure.message;
  const std::vector<PortHolder> holders = findPortHolders(pty_.slaveName());
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(pids(failure.holders), std::vector<pid_t>{holder_->pid()}) << diagnostic;
  EXPECT_EQ(diagnostic, "COM2 is held by another program: " + holders[0].command + " (pid " +
                            std::to_string(holder_->pid()) + ")");
  EXPECT_EQ(diagnostic.find("pid " + std::to_string(farEnd_.pid())), std::string::npos)
      << diagnostic;
}

// A port with the exclusive flag set and no lock on it: the holder cannot be told, and
// the processes that have it open are not named in its place.
TEST_F(RefusedOpen, AnExclusiveFlagWithoutALockLeavesTheHolderUnknown) {
  const OpenFailure failure = openHeldBy(HoldBy::ExclusiveFlag);
  const std::string& diagnostic = failure.message;
  EXPECT_EQ(failure.sysErrno, EBUSY);
  EXPECT_TRUE(failure.holders.empty());
  EXPECT_EQ(diagnostic,
            "COM2 is held by another program: the port's exclusive flag is set, holder unknown");
  EXPECT_EQ(diagnostic.find("(pid "), std::string::npos) << diagnostic;
}

TEST(PortHolders, TheTextSaysWhoHoldsThePortOrWhatRefusedIt) {
  const std::vector<PortHolder> two = {{12, "brovik"}, {99, "minicom"}};
  EXPECT_EQ(heldByText(two, EBUSY), "brovik (pid 12), minicom (pid 99)");
  EXPECT_EQ(heldByText(two, EWOULDBLOCK), "brovik (pid 12), minicom (pid 99)");
  EXPECT_EQ(heldByText({}, EBUSY), "the port's exclusive flag is set, holder unknown");
  EXPECT_EQ(heldByText({}, EWOULDBLOCK), "a lock on the port, holder unknown");
}

TEST(PortHolders, AProcessOpeningAnotherDeviceIsNoHolder) {
  PtyPair mine;
  PtyPair other;
  Holder holder(other.slaveName(), HoldBy::PortLayer);
  ASSERT_TRUE(holder.opened());
  EXPECT_TRUE(findPortHolders(mine.slaveName()).empty());
  EXPECT_EQ(pids(findPortHolders(other.slaveName())), std::vector<pid_t>{holder.pid()});
}

}  // namespace
}  // namespace brovik
