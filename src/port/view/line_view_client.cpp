/*
 * Asks the window that listens on a device's socket name for its view of the line, and works out
 * which process gave it. fetchLineView resolves the device, connects, identifies the listener
 * through the proc tree, collects the bytes until end of stream, identifies their sender if that
 * is another process, and only then parses. Both kinds of waiting, for a place in the backlog and
 * for data, go through waitFor and share one deadline and one cancel descriptor. Each exit passes
 * through one lambda that sets the outcome on the shared result.
 */
#include "port/view/line_view_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>

#include "port/map/holders.h"
#include "port/process/deadline.h"
#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/unique_fd.h"
#include "port/serial/serial_device.h"
#include "port/view/view_name.h"

namespace brovik {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = FetchedLineView::Outcome;

// While a full backlog refuses the connection, it is tried again this often.
constexpr std::chrono::milliseconds kConnectRetry{10};

// Waits until fd (unless -1) is readable, the cancel descriptor is, or until; Ready,
// Cancelled or Late.
enum class Wait { Ready, Cancelled, Late };
// poll skips negative descriptors, so fd -1 makes this a plain pause and cancelFd -1 makes it
// uncancellable. A time already past gives Late without looking at either descriptor.
Wait waitFor(int fd, int cancelFd, Clock::time_point until) {
  const Deadline deadline(until);
  for (;;) {
    // The clock is read anew each round, so a signal that interrupts ppoll shortens the next wait
    // instead of starting the full time again.
    const Clock::time_point now = Clock::now();
    if (deadline.expired(now)) return Wait::Late;
    pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const timespec wait = deadline.asTimespec(now);
    const int r = ::ppoll(p, 2, &wait, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::Late;
    // Cancellation is tested first and wins when both are ready. A hang-up or error also sets
    // revents, so it counts as Ready and the following recvmsg reports what happened.
    if (p[1].revents != 0) return Wait::Cancelled;
    if (p[0].revents != 0) return Wait::Ready;
  }
}

}  // namespace

std::filesystem::path programBeside(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, which the caller has to expect.
  if (ec) return {};
  return self.parent_path() / std::string(name);
}

FetchedLineView fetchLineView(const std::filesystem::path& device,
                              std::chrono::milliseconds timeout,
                              const std::filesystem::path& program, int cancelFd,
                              const std::filesystem::path& procRoot) {
  const Clock::time_point deadline = Clock::now() + timeout;
  FetchedLineView result;
  std::optional<SerialDevice> line;
  // Who the process result.pid is: its lock on the device, its program, its name.
  const auto identify = [&] {
    // Cleared first because this can run twice, for the listener and then for a different sender;
    // the first process's lock must not be credited to the second.
    result.holdsLock = false;
    for (const PortHolder& holder : findPortHolders(line->path, procRoot))
      if (holder.pid == result.pid) result.holdsLock = true;  // holders are lockers
    result.command = processCommand(procRoot, result.pid);
    result.basis = programBasis(procRoot, result.pid, program, result.holdsLock);
    const std::filesystem::path exe = procRoot / std::to_string(result.pid) / "exe";
    std::error_code ec;
    [[maybe_unused]] const std::filesystem::path target = std::filesystem::read_symlink(exe, ec);
    // Only a refusal counts as hidden. A process that has gone gives another error and leaves this
    // false.
    result.exeHidden =
        ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
  };
  // Returns a copy of what has been gathered so far, so a failure still carries the name, pid and
  // command found before it.
  const auto finish = [&](Outcome outcome, std::string detail) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    return result;
  };

  line = serialDeviceAt(device);
  // identify() dereferences line, so it may be called only after this check.
  if (!line) {
    return finish(Outcome::NoDevice, fill(_("{1} is no character device"), {device.string()}));
  }
  result.name = lineViewNameText(line->major, line->minor);

  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0)
    return finish(Outcome::Failed, fill(_("no socket: {1}"), {errnoText(errno)}));
  // The kernel adds the sender's credentials to what this socket receives.
  const int on = 1;
  // Set before connecting, so the option is already on when the first byte can arrive.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return finish(Outcome::Failed,
                  fill(_("no credentials on the socket: {1}"), {errnoText(errno)}));
  }
  const std::string name = lineViewName(line->major, line->minor);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address leaves sun_path[0] as NUL, which marks an abstract name; the text goes in
  // after it.
  name.copy(address.sun_path + 1, std::min(name.size(), sizeof address.sun_path - 1));
  // Every byte within the length is part of an abstract name, so trailing zeros must not be
  // counted. For "brovik/line/188:0" that is 2 + 1 + 17 = 20 bytes, the same length the listener
  // binds.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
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
      case Wait::Late:
        break;
    }
    // Late above may mean only that the short pause ended: with 200 ms left it comes after 10 ms.
    // The overall deadline is therefore compared separately before connecting again.
    if (Clock::now() >= deadline) {
      return finish(Outcome::TimedOut, fill(_("{1} takes no connection"), {result.name}));
    }
  }

  ucred peer{};
  socklen_t peerLength = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
    return finish(Outcome::Failed, fill(_("no peer credentials: {1}"), {errnoText(errno)}));
  }
  result.pid = peer.pid;
  result.uid = peer.uid;
  // Done before any read, so that a listener that is plainly another program can be turned away
  // unread.
  identify();
  // A hidden executable does not end the fetch here, but with basis None the result can never be
  // verified().
  if (result.basis == ProgramBasis::None && !result.exeHidden) {
    return finish(Outcome::NotProgram,
                  fill(_("{1} is listened on by pid {2}, which does not run the brovik program"),
                       {result.name, std::to_string(result.pid)}));
  }

  std::string data;
  std::optional<ucred> sender;  // of every part of the record
  bool oneSender = true;
  char buffer[kLineViewMaxBytes + 1];
  for (;;) {
    // data holds at most kLineViewMaxBytes here, so at least one byte is asked for and a return of
    // 0 can only mean end of stream. The total cannot pass kLineViewMaxBytes + 1.
    iovec part{buffer, sizeof buffer - data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    // recvmsg overwrites this length with what it used, so the header is built afresh for each
    // part.
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket.get(), &message, MSG_CMSG_CLOEXEC);
    if (n > 0) {
      std::optional<ucred> from;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          from = credentials;
        }
      }
      // One part without credentials, or from a second pid, spoils the whole record for good;
      // later parts cannot restore it.
      if (!from || (sender && sender->pid != from->pid)) oneSender = false;
      if (!sender) sender = from;
      data.append(buffer, static_cast<std::size_t>(n));
      // The single byte over the limit is enough to know that the record is too long.
      if (data.size() > kLineViewMaxBytes) break;
      continue;
    }
    if (n == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // Treated like an ordinary end: what came before it is still judged below, and nothing at all
    // becomes Unanswered.
    if (e == ECONNRESET) break;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return finish(Outcome::Failed, fill(_("cannot read {1}: {2}"), {result.name, errnoText(e)}));
    }
    switch (waitFor(socket.get(), cancelFd, deadline)) {
      case Wait::Ready:
        break;
      case Wait::Cancelled:
        return finish(Outcome::Failed, _("interrupted"));
      case Wait::Late:
        return finish(Outcome::TimedOut, fill(_("no view from {1} within {2} ms"),
                                              {result.name, std::to_string(timeout.count())}));
    }
  }
  if (sender && oneSender && sender->pid != result.pid) {
    // The listener's pid is not the sender's: the sender is the one to look at.
    result.pid = sender->pid;
    result.uid = sender->uid;
    // The lock, basis and command so far describe the listener and must be worked out again. A
    // sender with basis None is not turned away here; its view may be Answered but is not
    // verified().
    identify();
  }
  if (!data.empty() && !oneSender) {
    // Parts from several processes, or without credentials: nobody vouches for the whole.
    result.basis = ProgramBasis::None;
    // Cleared too, so that a reader cannot fall back on the user of a hidden process to accept
    // this record.
    result.exeHidden = false;
    return finish(Outcome::Malformed, fill(_("{1} sent a view without one sender"), {result.name}));
  }
  if (data.empty()) {
    return finish(Outcome::Unanswered, fill(_("{1} gave this user no view"), {result.name}));
  }
  if (data.size() > kLineViewMaxBytes) {
    return finish(Outcome::Malformed, fill(_("{1} sent more than a view"), {result.name}));
  }
  ParsedLineView parsed = parseLineView(data);
  if (!parsed.view) return finish(Outcome::Malformed, result.name + ": " + parsed.error);
  // The record states its own device, which must match the numbers the socket name was made from.
  if (parsed.view->deviceMajor != line->major || parsed.view->deviceMinor != line->minor) {
    return finish(Outcome::Malformed,
                  fill(_("{1} gave the view of another device"), {result.name}));
  }
  // Filled only at this point, so with any other outcome the view keeps its default value.
  result.view = std::move(*parsed.view);
  return finish(Outcome::Answered, {});
}

}  // namespace brovik
