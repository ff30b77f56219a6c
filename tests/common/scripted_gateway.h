#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "link/state/frames.h"

namespace brovik::testing {

// A gateway that behaves, poll by poll, as a script says, at the far end of a
// pseudo-terminal. One letter a poll request, from the first:
//   'y' a reply at once lighting controllers 1,3,5 (0x0015)
//   'c' a reply at once lighting 1,3 (0x0005): the controllers changed
//   'l' the 1,3,5 reply kLateMs after the request, after the poll's read has ended
//   'd' the 1,3,5 reply at once, and again kLateMs later: a stray frame for the next poll
//   'g' seven bytes without a reply frame
//   'n' nothing
//   'S' a stop signal to the poller (stopTarget), then the 1,3,5 reply at once
// Polls beyond the script are answered as its last letter says.
class ScriptedGateway {
 public:
  // Well after a read's end (10 + 30 ms on a pseudo-terminal) with room for a busy
  // machine, well before the next poll (560 ms).
  static constexpr std::chrono::milliseconds kLateMs{150};

  explicit ScriptedGateway(std::string script) : script_(std::move(script)) {
    ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedGateway() {
    stop_ = true;
    thread_.join();
  }
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  std::string slavePath() const { return pty_.slaveName(); }
  int requests() const { return requests_; }
  std::atomic<pid_t> stopTarget{0};

  // Bytes put on the line now, before any poll: stale input.
  void sendNow(const std::vector<std::uint8_t>& bytes) {
    [[maybe_unused]] const ssize_t w = ::write(pty_.master(), bytes.data(), bytes.size());
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };

  void run() {
    std::vector<std::uint8_t> pending;
    std::vector<Due> due;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      ::poll(&p, 1, 2);
      if (p.revents & POLLIN) {
        std::uint8_t buf[256];
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n > 0) pending.insert(pending.end(), buf, buf + n);
      }
      for (;;) {
        const auto it =
            std::search(pending.begin(), pending.end(), pollRequest.begin(), pollRequest.end());
        if (it == pending.end()) break;
        pending.erase(pending.begin(), it + static_cast<long>(pollRequest.size()));
        answer(due);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto d = due.begin(); d != due.end();) {
        if (d->at > now) {
          ++d;
          continue;
        }
        sendNow(d->bytes);
        d = due.erase(d);
      }
    }
  }

  void answer(std::vector<Due>& due) {
    const std::size_t n = static_cast<std::size_t>(requests_++);
    const char c = script_.empty() ? 'n' : script_[std::min(n, script_.size() - 1)];
    const auto now = std::chrono::steady_clock::now();
    switch (c) {
      case 'y':
        sendNow(encodeReply(0x0015));
        break;
      case 'c':
        sendNow(encodeReply(0x0005));
        break;
      case 'd':
        sendNow(encodeReply(0x0015));
        due.push_back({now + kLateMs, encodeReply(0x0015)});
        break;
      case 'l':
        due.push_back({now + kLateMs, encodeReply(0x0015)});
        break;
      case 'g':
        sendNow({0x55, 0x10, 0x02, 0x04, 0x01, 0x77, 0x66});
        break;
      case 'S':
        // The poller's pid is given just after it started: wait for it a while.
        for (int look = 0; look < 2000 && stopTarget == 0; ++look)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (const pid_t target = stopTarget) ::kill(target, SIGTERM);
        sendNow(encodeReply(0x0015));
        break;
      default:
        break;
    }
  }

  std::string script_;
  PtyPair pty_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace brovik::testing
