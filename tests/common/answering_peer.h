#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/frames.h"

namespace brovik::testing {

// The far end of a pseudo-terminal: answers every poll frame with a reply for its status
// word (by default controllers 1 and 3) while answering is on, and notes when each poll
// arrived.
class AnsweringPeer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AnsweringPeer(std::uint16_t statusWord = 0x0005) : statusWord_(statusWord) {
    if (::openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) std::abort();
    termios raw{};
    ::tcgetattr(master_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master_, TCSANOW, &raw);
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() {
    stop_ = true;
    thread_.join();
    ::close(slave_);
    ::close(master_);
  }
  std::string slavePath() const { return name_; }
  std::atomic<bool> answering{true};
  std::vector<Clock::time_point> polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> pending;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      std::uint8_t buf[64];
      const ssize_t n = ::read(master_, buf, sizeof buf);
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
        if (answering) {
          const auto reply = brovik::encodeReply(statusWord_);
          [[maybe_unused]] ssize_t w = ::write(master_, reply.data(), reply.size());
        }
      }
    }
  }

  std::uint16_t statusWord_;
  int master_ = -1;
  int slave_ = -1;
  char name_[128] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> polls_;
};

}  // namespace brovik::testing
