/*
 * Fetches the view of a serial line from the program that offers it on a local socket, and finds
 * out who that program is. fetchLineView derives the socket's name from the device number,
 * connects, asks the kernel for the peer's identity, reads until the peer closes, then parses and
 * checks the data. One deadline covers connecting and reading, and the cancel descriptor can end
 * either wait. The lock and program checks come last and describe the peer without changing the
 * outcome.
 */
#include "port/line_view_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "port/diagnostics.h"
#include "port/holders.h"
#include "port/language.h"
#include "port/line_device.h"

namespace brovik {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = FetchedLineView::Outcome;

// While a full backlog refuses the connection, it is tried again this often.
constexpr std::chrono::milliseconds kConnectRetry{10};
// The kernel keeps this much of a process name.
constexpr std::size_t kCommandLength = 15;

// Owns the descriptor, so every early return of fetchLineView closes it. It is non-blocking so
// that waiting happens in waitFor, where the deadline and cancelling are seen.
class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd (unless -1) is readable, the cancel descriptor is, or until; Ready,
// Cancelled or Late.
enum class Wait { Ready, Cancelled, Late };
// The time left is worked out anew on each turn, so signals cannot stretch the wait.
Wait waitFor(int fd, int cancelFd, Clock::time_point until) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return Wait::Late;
    // poll skips a negative descriptor and leaves its revents 0, so -1 in either place means
    // nothing to watch there.
    pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    // ppoll wants seconds and nanoseconds apart: 1.25 s left becomes 1 and 250,000,000.
    const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
    const int r = ::ppoll(p, 2, &wait, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::Late;
    // Cancelling wins when both are ready. Any revents bit counts, so a hang-up also ends the
    // wait, and the next read reports it.
    if (p[1].revents != 0) return Wait::Cancelled;
    if (p[0].revents != 0) return Wait::Ready;
  }
}

ProgramMatch programOf(const std::filesystem::path& procRoot, pid_t pid,
                       const std::filesystem::path& program, const std::string& command) {
  struct stat running {};
  struct stat file {};
  const std::filesystem::path exe = procRoot / std::to_string(pid) / "exe";
  // stat follows the exe link to the running file. Device and inode are compared, not paths, so
  // another path to the same file still matches.
  if (::stat(exe.c_str(), &running) == 0) {
    const bool same = ::stat(program.c_str(), &file) == 0 && running.st_dev == file.st_dev &&
                      running.st_ino == file.st_ino;
    return same ? ProgramMatch::Same : ProgramMatch::Other;
  }
  // errno is still that of the stat on exe; a process that has gone, for one, ends here as Other.
  if (errno != EACCES && errno != EPERM) return ProgramMatch::Other;
  // Another user's process: its executable is not shown to this user, its name is.
  const std::string name = program.filename().string().substr(0, kCommandLength);
  // Both names are cut to 15 characters: "line-view-monitor" is compared as "line-view-monit". A
  // name match is weaker than a file match, hence Hidden and not Same.
  return !name.empty() && command == name ? ProgramMatch::Hidden : ProgramMatch::Other;
}

}  // namespace

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Answered:
      return "answered";
    case Outcome::NoDevice:
      return "no device";
    case Outcome::NoWindow:
      return "no window";
    case Outcome::Unanswered:
      return "unanswered";
    case Outcome::TimedOut:
      return "timed out";
    case Outcome::Malformed:
      return "malformed";
    case Outcome::Failed:
      return "failed";
  }
  return "failed";
}

// An empty path on failure makes programOf answer Other, as it has neither a file nor a name to
// match.
std::filesystem::path programBeside(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / std::string(name);
}

FetchedLineView fetchLineView(const std::filesystem::path& device,
                              std::chrono::milliseconds timeout,
                              const std::filesystem::path& program, int cancelFd,
                              const std::filesystem::path& procRoot) {
  const Clock::time_point deadline = Clock::now() + timeout;
  FetchedLineView result;
  // Copies result as filled so far, so a failure after connecting still carries the socket's name
  // and the peer's pid and uid.
  const auto finish = [&](Outcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    return result;
  };

  const std::optional<LineDevice> line = lineDeviceAt(device);
  if (!line)
    return finish(Outcome::NoDevice, fill(_("{1} is no character device"), {device.string()}));
  result.name = lineViewNameText(line->major, line->minor);

  Socket socket;
  if (socket.fd() < 0)
    return finish(Outcome::Failed, fill(_("no socket: {1}"), {errnoText(errno)}));
  const std::string name = lineViewName(line->major, line->minor);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed first byte of sun_path marks an abstract name; the text goes behind it.
  name.copy(address.sun_path + 1, std::min(name.size(), sizeof address.sun_path - 1));
  // The length is part of an abstract name, so it must stop at the last character:
  // "brovik/line/188:0" has 17, which gives 2 + 1 + 17 = 20 on Linux.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  for (;;) {
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // An abstract name vanishes with its socket, so a refusal here means that nobody is listening.
    if (e == ECONNREFUSED || e == ENOENT) {
      return finish(Outcome::NoWindow, fill(_("no window offers {1}"), {result.name}));
    }
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return finish(Outcome::Failed,
                    fill(_("cannot connect to {1}: {2}"), {result.name, errnoText(e)}));
    }
    // The window's backlog is full: try again shortly, within the time.
    switch (waitFor(-1, cancelFd, std::min(deadline, Clock::now() + kConnectRetry))) {
      case Wait::Cancelled:
        return finish(Outcome::Failed, _("interrupted"));
      case Wait::Ready:
      // Late is the normal end of the pause; it says nothing yet about the overall deadline, which
      // is checked below.
      case Wait::Late:
        break;
    }
    if (Clock::now() >= deadline) {
      return finish(Outcome::TimedOut, fill(_("{1} takes no connection"), {result.name}));
    }
  }

  // The kernel supplies these credentials, so they do not depend on what the peer writes.
  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
    return finish(Outcome::Failed, fill(_("no peer credentials: {1}"), {errnoText(errno)}));
  }
  result.pid = peer.pid;
  result.uid = peer.uid;

  std::string data;
  // One byte above the limit, so that a view of exactly the limit can be told from one that is too
  // long.
  char buffer[kLineViewMaxBytes + 1];
  for (;;) {
    // The loop leaves once the limit is passed, so at least one byte is asked for here; asking for
    // none would return 0 and look like the end.
    const ssize_t n = ::read(socket.fd(), buffer, sizeof buffer - data.size());
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      if (data.size() > kLineViewMaxBytes) break;
      continue;
    }
    if (n == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // A reset counts as the end of the data; what has arrived is judged below.
    if (e == ECONNRESET) break;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return finish(Outcome::Failed, fill(_("cannot read {1}: {2}"), {result.name, errnoText(e)}));
    }
    switch (waitFor(socket.fd(), cancelFd, deadline)) {
      case Wait::Ready:
        break;
      case Wait::Cancelled:
        return finish(Outcome::Failed, _("interrupted"));
      case Wait::Late:
        return finish(Outcome::TimedOut, fill(_("no view from {1} within {2} ms"),
                                              {result.name, std::to_string(timeout.count())}));
    }
  }
  // The peer accepted and closed without sending a byte, unlike a silent peer, which runs into the
  // deadline.
  if (data.empty())
    return finish(Outcome::Unanswered, fill(_("{1} gave this user no view"), {result.name}));
  if (data.size() > kLineViewMaxBytes) {
    return finish(Outcome::Malformed, fill(_("{1} sent more than a view"), {result.name}));
  }
  ParsedLineView parsed = parseLineView(data);
  if (!parsed.view) return finish(Outcome::Malformed, result.name + ": " + parsed.error);
  // Compared with the number read from the device before connecting, not with the name the peer
  // was reached by.
  if (parsed.view->deviceMajor != line->major || parsed.view->deviceMinor != line->minor) {
    return finish(Outcome::Malformed,
                  fill(_("{1} gave the view of another device"), {result.name}));
  }
  result.view = std::move(*parsed.view);

  for (const PortHolder& holder : findPortHolders(device, procRoot))
    if (holder.pid == result.pid) result.holdsLock = true;  // holders are lockers
  // Must be set before programOf, which falls back on it when the executable is hidden.
  result.command = processCommand(procRoot, result.pid);
  result.program = programOf(procRoot, result.pid, program, result.command);
  return finish(Outcome::Answered, {});
}

}  // namespace brovik
