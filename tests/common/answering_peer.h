#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "link/frames.h"

namespace brovik::testing {

// The far end of a pseudo-terminal: answers every poll frame with a reply for its status
// word (by default controllers 1 and 3) while answering is on, and notes when each poll
// arrived.
class AnsweringPeer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnsweringPeer(std::uint16_t statusWord = 0x0005) : statusWord_(statusWord) {
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string slavePath() const { return pty_.slaveName(); }
  std::atomic<bool> answering{true};
  std::vector<Clock::time_point> polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> pending;
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[64];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      pending.insert(pending.end(), buf, buf + n);
      for (;;) {
        auto it = std::search(pending.begin(), pending.end(), brovik::pollRequest.begin(),
                              brovik::pollRequest.end());
        if (it == pending.end()) break;
        pending.erase(pending.begin(), it + static_cast<long>(brovik::pollRequest.size()));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          polls_.push_back(Clock::now());
        }
        if (answering) pty_.send(brovik::encodeReply(statusWord_));
      }
    }
  }

  PtyPair pty_;
  std::uint16_t statusWord_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> polls_;
};

}  // namespace brovik::testing
