/*
 * Offers a text record on an abstract Unix socket named after a device and decides which local
 * peers may have it. follow() moves the socket to the current device and queues news about names
 * it could not take; serve() accepts waiting connections, checks each peer with allowed() and
 * sends the record. The device's group, stored by follow(), is what allowed() later compares with.
 * A serious accept failure sets a pause that lasts until resume() or close().
 */
#include "port/view/line_view_listener.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "port/process/diagnostics.h"
#include "port/process/language.h"
#include "port/process/unique_fd.h"
#include "port/view/view_name.h"

namespace brovik {
namespace {

// The most supplementary groups a peer can have (the kernel's NGROUPS_MAX).
constexpr std::size_t kMaxPeerGroups = 65536;
constexpr std::size_t kFirstPeerGroups = 64;

// Binds an abstract Unix socket and listens; none, with errno, on failure.
UniqueFd listenOn(const std::string& name) {
  sockaddr_un address{};
  // One byte is for the leading NUL. A name that is too long is refused, not cut, and errno is set
  // because follow() builds its message from it.
  if (name.size() + 1 > sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  address.sun_family = AF_UNIX;
  address.sun_path[0] = '\0';
  name.copy(address.sun_path + 1, name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), kLineViewBacklog) != 0) {
    fd.reset();  // errno stays the failure's
  }
  return fd;
}

// Sends text without waiting, with this process's credentials, which the kernel checks
// as it sends: a reader learns who sent it, not only who listens on the name.
ssize_t sendWithCredentials(int connection, const std::string& text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  // The kernel checks these ids and refuses an unprivileged process that names any but its own.
  const ucred self{::getpid(), ::geteuid(), ::getegid()};
  std::memcpy(CMSG_DATA(c), &self, sizeof self);
  // MSG_NOSIGNAL turns a peer that has already hung up into an EPIPE result; otherwise SIGPIPE
  // would by default end the process.
  return ::sendmsg(connection, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

LineViewListener::LineViewListener(uid_t operatorUid) : operatorUid_(operatorUid) {}

LineViewListener::~LineViewListener() {
  close();
}

std::vector<std::string> LineViewListener::takeNews() {
  return std::exchange(news_, {});
}

void LineViewListener::close() {
  // reported_ is kept on purpose: follow() calls this before each attempt, and clearing it would
  // repeat the same news at every retry.
  fd_.reset();
  name_.clear();
  paused_ = false;
}

bool LineViewListener::follow(const std::optional<SerialDevice>& device) {
  const bool wasListening = static_cast<bool>(fd_);
  if (!device) {
    close();
    return wasListening;
  }
  // Updated even when the name stays the same, since the device's group can change while its
  // numbers do not.
  group_ = device->group;
  const std::string name = lineViewName(device->major, device->minor);
  if (fd_ && name == name_) return false;
  // The old socket goes before the new name is tried, so after a failure nothing is listened on,
  // and the return value tells whether a socket was lost.
  close();
  UniqueFd fd = listenOn(name);
  const std::string text = lineViewNameText(device->major, device->minor);
  if (!fd) {
    // For a name that stays taken, the first attempt adds a line, later ones are silent, and the
    // one that succeeds adds the line below and clears reported_.
    if (name != reported_) {
      const int e = errno;
      news_.push_back(
          e == EADDRINUSE
              ? fill(_("{1} is taken by another process: the view of the line is not "
                       "offered until it is free (tried again every {2} s)"),
                     {text, std::to_string(kLineViewRetry.count() / 1000)})
              : fill(_("cannot offer the view of the line as {1}: {2}"), {text, errnoText(e)}));
      reported_ = name;
    }
    return wasListening;
  }
  if (name == reported_) {
    news_.push_back(fill(_("{1} is free: the view of the line is offered now"), {text}));
  }
  fd_ = std::move(fd);
  name_ = name;
  reported_.clear();
  return true;
}

bool LineViewListener::allowed(int connection) const {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof peer) {
    return false;
  }
  // The cheap tests come first; the supplementary groups are fetched only when user and primary
  // group do not decide.
  if (peer.uid == 0 || peer.uid == operatorUid_ || peer.gid == group_) return true;
  std::vector<gid_t> groups(kFirstPeerGroups);
  length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
    // Too many for the first guess: length tells how many there are.
    if (errno != ERANGE || length / sizeof(gid_t) > kMaxPeerGroups) return false;
    // With 4-byte group ids the first buffer is 64 * 4 = 256 bytes. A peer in 100 groups gives
    // ERANGE with length 400, so the second call gets room for 100.
    groups.resize(length / sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0)
      return false;
  }
  // Cut to what the kernel filled in: the unused slots are zero and would otherwise match a device
  // whose group is 0.
  groups.resize(std::min<std::size_t>(groups.size(), length / sizeof(gid_t)));
  return std::find(groups.begin(), groups.end(), group_) != groups.end();
}

void LineViewListener::serve(const std::function<std::string()>& record) {
  if (!fd_ || paused_) return;
  std::optional<std::string> text;
  // Interrupted and aborted accepts count as well, so one call always ends. Connections left over
  // stay in the backlog and keep the socket readable for the next wake-up.
  for (int taken = 0; taken < kLineViewAcceptsPerWake; ++taken) {
    const UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Nothing waiting; or a failure that would come again at once (out of descriptors
      // or memory): wait for the caller's resume().
      if (errno != EAGAIN && errno != EWOULDBLOCK) paused_ = true;
      return;
    }
    if (allowed(connection.get())) {
      // Made for the first allowed peer and reused for the others in this call; if all are
      // refused, record() is never run.
      if (!text) text = record();
      // A short or failed send is not retried and still counts as answered. The connection closes
      // at the end of this round.
      [[maybe_unused]] const ssize_t sent = sendWithCredentials(connection.get(), *text);
      ++answered_;
    } else {
      ++refused_;
    }
  }
}

}  // namespace brovik
