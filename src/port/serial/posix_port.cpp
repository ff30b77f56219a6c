#include "port/serial/posix_port.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "link/state/line.h"
#include "link/state/link_state.h"
#include "port/process/deadline.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/serial/line_status.h"
#include "port/serial/open_failure.h"
#include "port/serial/termios_settings.h"

namespace brovik {

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using std::chrono::milliseconds;

// A write may take the line's time for its bytes plus this before it fails with ETIMEDOUT.
constexpr milliseconds kWriteMargin{300};
constexpr std::size_t kWriteLimitBytes = 1'000'000;  // keeps the deadline arithmetic sane

// Output queued at close may take its time on the line and this margin to leave...
constexpr milliseconds kCloseMargin{100};
// ...unless the queue stops shrinking for this long: the line takes nothing any more.
constexpr milliseconds kCloseStall{200};
// How often the queue is looked at meanwhile.
constexpr milliseconds kCloseLook{10};

// The path the kernel gives an open descriptor, for diagnostics.
std::string deviceName(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : link;
}

// A pseudo-terminal slave: Unix98 (/dev/pts/N, majors 136..143) or a legacy BSD one
// (major 3); failing those, a descriptor that the kernel names /dev/pts/N.
bool isPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int devMajor = major(st.st_rdev);
  if (isPseudoTerminalMajor(devMajor)) return true;
  return deviceName(fd).starts_with("/dev/pts/");
}

// A failed step of a port's setup, told in the words of the step.
OpenFailure setupFailure(const char* kind, int e, int fd, std::string message) {
  OpenFailure f;
  f.kind = kind;
  f.sysErrno = e;
  f.device = deviceName(fd);
  f.message = std::move(message);
  return f;
}

// A handle that is not open: nothing to tell beyond the errno.
OpenFailure badHandle() {
  OpenFailure f;
  f.kind = "other";
  f.sysErrno = EBADF;
  return f;
}

// The port's current settings, the start of the ones applied.
bool readSettings(int fd, termios& current, OpenFailure& failure) {
  if (::tcgetattr(fd, &current) == 0) return true;
  const int e = errno;
  failure =
      setupFailure("settings-unread", e, fd,
                   fill(_("cannot read the settings of {1}: {2}"), {deviceName(fd), errnoText(e)}));
  return false;
}

// Applies wanted and checks that the port took it: on a serial device by taken, over the
// record read back. A pseudo-terminal has no line and drops the parity bits: the kernel
// accepts the record without PARENB, and the C library, which reads the record back
// after setting it, reports EINVAL whenever the record asked for differs from the port's
// current one in nothing but parity (so every configuration of a pty after its first
// fails, the kernel having taken it all the same). There, a record that reads back equal
// in everything but parity counts as applied.
bool applyTermios(int fd, const termios& wanted, const char* what,
                  bool (*taken)(const termios& back, const termios& wanted), OpenFailure& failure) {
  if (fd < 0) {
    failure = badHandle();
    return false;
  }
  const bool pty = isPseudoTerminal(fd);
  int e = 0;
  if (::tcsetattr(fd, TCSANOW, &wanted) != 0) {
    e = errno;
    if (!(pty && e == EINVAL)) {
      failure = setupFailure(
          "settings-refused", e, fd,
          fill(_("cannot apply the {1} to {2}: {3}"), {what, deviceName(fd), errnoText(e)}));
      return false;
    }
  }
  termios back{};
  if (::tcgetattr(fd, &back) != 0) {
    e = errno;
    failure = setupFailure(
        "settings-unread-back", e, fd,
        fill(_("cannot read back the {1} of {2}: {3}"), {what, deviceName(fd), errnoText(e)}));
    return false;
  }
  const bool applied = pty ? sameButParity(back, wanted) : taken(back, wanted);
  if (!applied) {
    failure = setupFailure("settings-not-taken", e != 0 ? e : EINVAL, fd,
                           fill(_("{1} did not take the {2}"), {deviceName(fd), what}));
  }
  return applied;
}

bool handleIsOpen(int handle) {
  return handle >= 0 && ::fcntl(handle, F_GETFD) != -1;
}

// The description of an errno in the user's language (LC_MESSAGES of the program's
// locale), as UTF-8 whatever the program's character type locale is.
std::string errnoDescription(int e) {
  const char* messages = ::setlocale(LC_MESSAGES, nullptr);
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t loc = static_cast<locale_t>(nullptr);
  if (utf8 != nullptr) {
    loc = ::newlocale(LC_MESSAGES_MASK, messages != nullptr ? messages : "C", utf8);
    if (loc == nullptr) loc = utf8;  // unknown message locale: the C library's own words
  }
  if (loc == nullptr) return errnoText(e);
  // The message catalogue is converted to the character set of the thread's locale.
  const locale_t previous = ::uselocale(loc);
  std::string text = ::strerror_l(e, loc);
  ::uselocale(previous);
  ::freelocale(loc);
  return text;
}

// The output queue of an open terminal.
class TtyOutput final : public PendingOutput {
 public:
  explicit TtyOutput(int fd) : fd_(fd) {}
  int queued() override {
    int n = 0;
    return ::ioctl(fd_, TIOCOUTQ, &n) == 0 ? n : -1;
  }
  void discard() override { ::tcflush(fd_, TCOFLUSH); }
  void wait(std::chrono::microseconds d) override {
    timespec ts = asTimespec(d);
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }

 private:
  int fd_;
};

}  // namespace

bool settleOutputBeforeClose(PendingOutput& output) {
  int queued = output.queued();
  if (queued <= 0) return false;
  std::chrono::microseconds left =
      lineTransmitTime(static_cast<std::size_t>(queued)) + kCloseMargin;
  std::chrono::microseconds still{0};  // since the queue last shrank
  while (left.count() > 0 && still < kCloseStall) {
    const std::chrono::microseconds step = std::min<std::chrono::microseconds>(left, kCloseLook);
    output.wait(step);
    left -= step;
    const int now = output.queued();
    if (now <= 0) return false;
    if (now < queued) {
      queued = now;
      still = std::chrono::microseconds::zero();
    } else {
      still += step;
    }
  }
  output.discard();
  return true;
}

PosixPortLayer::PosixPortLayer(std::filesystem::path configDir, std::filesystem::path sysRoot)
    : configDir_(std::move(configDir)), sysRoot_(std::move(sysRoot)) {}

int PosixPortLayer::open(const std::string& portName, OpenFailure& failure) {
  failure = {};
  const PortResolution resolved = resolvePort(portName, configDir_);
  const std::filesystem::path& device = resolved.device;
  if (device.empty()) {
    failure.kind = "not-a-port-name";
    failure.sysErrno = EINVAL;
    failure.message = fill(_("{1}: not a port name (COM1 to COM8)"), {portName});
    return kNoPortHandle;
  }
  // Diagnostics name the device itself, where a map entry or a stable name leads.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(device, ec);
  const std::string what = portLabel(portName, ec ? device.string() : target.string());
  // The terminal that a simulator's leftover entry points to is not this port: it is
  // not opened, not locked and not set to the line's settings.
  if (resolved.mapped && isSimulatorLeftover(simulatorEntry(portMapDir(configDir_), portName))) {
    failure = describeOpenFailure(ESTALE, what, device);
    return kNoPortHandle;
  }
  return openDevice(device, what, failure);
}

int PosixPortLayer::openDevice(const std::filesystem::path& device, const std::string& what,
                               OpenFailure& failure) {
  failure = {};
  const auto fail = [&](int fd, int e) {
    if (fd >= 0) ::close(fd);
    failure = describeOpenFailure(e, what, device);
    return kNoPortHandle;
  };

  // Read and write, no controlling terminal, closed on exec, and without waiting for
  // carrier. The descriptor stays non-blocking: the read loop waits in ppoll().
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(-1, errno);
  // A tty whose every request fails with EIO (a serial-core port without a UART behind
  // it, or a device that hung up) is a terminal all the same: the error is kept.
  if (!::isatty(fd)) return fail(fd, errno == EIO ? EIO : ENOTTY);

  // Exclusive: the lock keeps out every other copy, root's included; TIOCEXCL keeps out
  // every other program that is not privileged. The lock comes first, so that an open
  // refused here never touches the exclusive flag of the tty that the holder has set.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(fd, errno);
  // A privileged open passes the kernel's TIOCEXCL check: a flag already set means that
  // another program holds the port. It is left alone (closing this descriptor does not
  // clear it) and so are the port's settings. A kernel that cannot tell (before Linux
  // 3.8) leaves only the kernel's own check.
  int heldExclusively = 0;
  if (::ioctl(fd, TIOCGEXCL, &heldExclusively) == 0 && heldExclusively != 0) {
    ::flock(fd, LOCK_UN);
    return fail(fd, EBUSY);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int e = errno;
    ::flock(fd, LOCK_UN);
    return fail(fd, e);
  }
  openPorts_[fd] = OpenPort{detectHoldBack(fd, sysRoot_)};
  return fd;
}

const HoldBack& PosixPortLayer::holdBack(int handle) const {
  static const HoldBack none;
  const auto found = openPorts_.find(handle);
  return found != openPorts_.end() ? found->second.holdBack : none;
}

bool PosixPortLayer::applyTimeouts(int handle, OpenFailure& failure) {
  failure = {};
  if (!handleIsOpen(handle)) {
    failure = badHandle();
    return false;
  }
  // Reads never block in the kernel: the read loop times them itself.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags == -1 || ((flags & O_NONBLOCK) == 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK))) {
    const int e = errno;
    failure = setupFailure(
        "not-non-blocking", e, handle,
        fill(_("cannot make {1} non-blocking: {2}"), {deviceName(handle), errnoText(e)}));
    return false;
  }
  termios current{};
  if (!readSettings(handle, current, failure)) return false;
  return applyTermios(handle, makeTimeoutSettings(current), _("read timeouts"), timeoutsTaken,
                      failure);
}

bool PosixPortLayer::applyLineSettings(int handle, OpenFailure& failure) {
  failure = {};
  if (!handleIsOpen(handle)) {
    failure = badHandle();
    return false;
  }
  termios current{};
  if (!readSettings(handle, current, failure)) return false;
  return applyTermios(handle, makeLineSettings(current), _("line settings"), lineSettingsTaken,
                      failure);
}

bool PosixPortLayer::write(int handle, const std::uint8_t* data, std::size_t count,
                           std::uint32_t& moved, PortError& error) {
  moved = 0;
  if (!handleIsOpen(handle)) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  // A line that stops taking output (flow control held off, output stopped by the far
  // end, a wedged adapter) must not hold the program: past the time the bytes need on the
  // line and a margin, the write gives up.
  const Deadline deadline =
      Deadline::in(lineTransmitTime(std::min(count, kWriteLimitBytes)) + kWriteMargin);
  std::size_t done = 0;
  bool hungUp = false;  // the last wait reported a hang-up or an error without POLLOUT
  while (done < count) {
    const ssize_t n = ::write(handle, data + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      moved = static_cast<std::uint32_t>(done);
      hungUp = false;
      continue;
    }
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      error = PortError::fromErrno(e);
      return false;
    }
    if (hungUp) {  // woken by a hang-up, yet the port takes nothing: it never will
      error = PortError::fromErrno(EIO);
      return false;
    }
    // The port's output buffer is full: wait until it takes more, or the time is up.
    pollfd p{handle, POLLOUT, 0};
    int r;
    do {
      const Clock::time_point now = Clock::now();
      if (deadline.expired(now)) {
        error = PortError::fromErrno(ETIMEDOUT);
        return false;
      }
      const timespec wait = deadline.asTimespec(now);
      r = ::ppoll(&p, 1, &wait, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      error = PortError::fromErrno(errno);
      return false;
    }
    if (r == 0) {
      error = PortError::fromErrno(ETIMEDOUT);
      return false;
    }
    if (p.revents & POLLNVAL) {
      error = PortError::fromErrno(EBADF);
      return false;
    }
    hungUp = (p.revents & POLLOUT) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
  return true;
}

bool PosixPortLayer::read(int handle, std::uint8_t* buffer, std::size_t count, ReadResult& result,
                          PortError& error) {
  const Clock::time_point start = Clock::now();
  result = {};
  longestGap_ = {};
  if (!handleIsOpen(handle)) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  const std::chrono::microseconds holdBack = this->holdBack(handle).time;
  ReadProgress progress{start, count, 0, {}};
  std::size_t& got = progress.got;

  // The far end is gone: what came before still counts, a read that got nothing fails.
  const auto hangUp = [&]() {
    if (got > 0) return true;
    error = PortError{PortError::Kind::HandleEof, 0};
    return false;
  };

  while (true) {
    const Clock::time_point now = Clock::now();
    if (readOver(progress, holdBack, now)) break;

    pollfd p{handle, POLLIN, 0};
    const timespec wait = Deadline(readWakeUp(progress, holdBack)).asTimespec(now);
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;  // waits again for what is left of the time
      error = PortError::fromErrno(errno);
      return false;
    }
    if (r == 0) continue;  // time is up: the loop head ends the read
    if (p.revents & POLLNVAL) {
      error = PortError::fromErrno(EBADF);
      return false;
    }

    const ssize_t n = ::read(handle, buffer + got, count - got);
    if (n > 0) {
      const Clock::time_point arrival = Clock::now();
      if (got > 0) longestGap_ = std::max(longestGap_, arrival - progress.lastArrival);
      got += static_cast<std::size_t>(n);
      result.moved = static_cast<std::uint32_t>(got);
      progress.lastArrival = arrival;
      result.lastByte = progress.lastArrival;
      continue;
    }
    if (n == 0) return hangUp();  // end of file: the line hung up
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Nothing after all. A hang-up or error with nothing to read is the end of the line;
      // otherwise wait again.
      if (p.revents & (POLLHUP | POLLERR)) return hangUp();
      continue;
    }
    if (e == EIO) return hangUp();  // a hung-up terminal or a closed pty master
    error = PortError::fromErrno(e);
    return false;
  }
  return true;
}

bool PosixPortLayer::waiting(int handle, std::size_t& count, PortError& error) {
  count = 0;
  if (!handleIsOpen(handle)) {
    error = PortError::fromErrno(EBADF);
    return false;
  }
  int n = 0;
  if (::ioctl(handle, FIONREAD, &n) != 0) {
    error = PortError::fromErrno(errno);
    return false;
  }
  count = n > 0 ? static_cast<std::size_t>(n) : 0;
  return true;
}

bool PosixPortLayer::timedLine(int handle) const {
  struct stat st {};
  if (::fstat(handle, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return !isPseudoTerminalMajor(major(st.st_rdev));
}

void PosixPortLayer::close(int handle) {
  if (handle < 0) return;
  // Output that the line does not take would hold the close for up to the port's
  // closing_wait.
  TtyOutput output(handle);
  settleOutputBeforeClose(output);
  // Both locks go before the descriptor: TIOCEXCL is a flag of the tty itself and would
  // outlive the close.
  ::ioctl(handle, TIOCNXCL);
  ::flock(handle, LOCK_UN);
  ::close(handle);
  openPorts_.erase(handle);
}

std::optional<SerialDevice> PosixPortLayer::serialDevice(const std::string& portName, int handle) {
  if (handleIsOpen(handle)) return serialDeviceOf(handle);
  return serialDeviceAt(resolvePortDevice(portName, configDir_));
}

void PosixPortLayer::releaseHeldPorts() {
  while (!openPorts_.empty()) close(openPorts_.rbegin()->first);
}

std::string PosixPortLayer::describe(const PortError& error) {
  switch (error.kind) {
    case PortError::Kind::None:
      return {};
    case PortError::Kind::HandleEof:
      return "Достигнут конец файла.";
    case PortError::Kind::AlreadyExists:
      return "Невозможно создать файл, так как он уже существует.";
    case PortError::Kind::IoPending:
      return "Идет выполнение наложенного события ввода/вывода.";
    case PortError::Kind::Errno:
      return errnoDescription(error.sysErrno);
  }
  return {};
}

}  // namespace brovik
