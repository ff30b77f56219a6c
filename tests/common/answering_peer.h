#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pty_pair.h"
#include "link/state/frames.h"

namespace brovik::testing {

// The far end of a pseudo-terminal: answers every poll frame with a reply for its status
// word (by default controllers 1 and 3) while answering is on, and notes when each poll
// arrived. On request it floods the line with bytes from a source instead, and it can
// hang up for good.
class AnsweringPeer {
 public:
  using Clock = std::chrono::steady_clock;
  // The next byte of a flood; called on the peer's thread.
  using ByteSource = std::function<std::uint8_t()>;

  explicit AnsweringPeer(std::uint16_t statusWord = 0x0005) : statusWord_(statusWord) {
    // The peer never waits in a write: what the line does not take of an answer is lost,
    // and a flood goes on when the line takes more.
    ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~AnsweringPeer() { stopThread(); }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  std::string slavePath() const { return pty_.slaveName(); }
  std::atomic<bool> answering{true};
  std::vector<Clock::time_point> polls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
  }

  // From the next poll on, answers no more and sends the source's bytes without end:
  // bytesPerSecond of them, evenly spaced, or with 0 as fast as the line takes them.
  void flood(ByteSource source, int bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    answering = false;
    floodSource_ = std::move(source);
    floodRate_ = bytesPerSecond;
    floodArmed_ = true;
  }
  void stopFlood() {
    std::lock_guard<std::mutex> lock(mutex_);
    floodArmed_ = false;
    flooding_ = false;
  }
  // Bytes of the flood that the line has taken so far.
  std::uint64_t floodedBytes() const { return flooded_; }

  // The far end stops taking what the port sends (as a line held off by flow control), or
  // takes it again.
  void holdOutput(bool held) { ::tcflow(pty_.slave(), held ? TCOOFF : TCOON); }

  // The far end goes away: the master side is closed, and the slave's node with it.
  void hangUp() {
    stopThread();
    pty_.closeMaster();
  }

 private:
  void stopThread() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::vector<std::uint8_t> pending;
    while (!stop_) {
      const bool flooding = floodingNow();
      pollfd p{pty_.master(), static_cast<short>(POLLIN | (flooding ? POLLOUT : 0)), 0};
      const timespec wait = flooding ? timeToNextFloodByte() : timespec{0, 20'000'000};
      if (::ppoll(&p, 1, &wait, nullptr) < 0) continue;
      if (p.revents & POLLIN) receive(pending);
      if (flooding && (p.revents & POLLOUT)) sendFlood();
    }
  }

  void receive(std::vector<std::uint8_t>& pending) {
    std::uint8_t buf[256];
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n <= 0) return;
    pending.insert(pending.end(), buf, buf + n);
    for (;;) {
      auto it = std::search(pending.begin(), pending.end(), brovik::pollRequest.begin(),
                            brovik::pollRequest.end());
      if (it == pending.end()) break;
      pending.erase(pending.begin(), it + static_cast<long>(brovik::pollRequest.size()));
      std::lock_guard<std::mutex> lock(mutex_);
      polls_.push_back(Clock::now());
      if (floodArmed_ && !flooding_) {
        flooding_ = true;
        floodStart_ = Clock::now();
        floodSent_ = 0;
      }
      if (answering && !flooding_) {
        const std::vector<std::uint8_t> reply = brovik::encodeReply(statusWord_);
        [[maybe_unused]] const ssize_t w = ::write(pty_.master(), reply.data(), reply.size());
      }
    }
    // Keeps the tail that may be the start of a poll.
    if (pending.size() > brovik::pollRequest.size()) {
      pending.erase(pending.begin(), pending.end() - static_cast<long>(brovik::pollRequest.size()));
    }
  }

  bool floodingNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flooding_;
  }

  // How many bytes of the flood are due by now.
  std::uint64_t floodDue(Clock::time_point now) const {
    if (floodRate_ <= 0) return floodSent_ + kUnpacedChunk;
    const double seconds = std::chrono::duration<double>(now - floodStart_).count();
    return static_cast<std::uint64_t>(seconds * floodRate_) + 1;
  }

  timespec timeToNextFloodByte() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (floodRate_ <= 0) return {0, 20'000'000};
    const auto next =
        floodStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                          static_cast<double>(floodSent_) / floodRate_));
    const auto left = std::max(next - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  void sendFlood() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!flooding_) return;
    const std::uint64_t due = floodDue(Clock::now());
    if (due <= floodSent_) return;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(due - floodSent_));
    for (auto& b : bytes) b = floodSource_();
    const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
    if (n <= 0) return;  // the line takes nothing now; the bytes are drawn anew later
    floodSent_ += static_cast<std::uint64_t>(n);
    flooded_ += static_cast<std::uint64_t>(n);
  }

  static constexpr std::uint64_t kUnpacedChunk = 4096;

  PtyPair pty_;
  std::uint16_t statusWord_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Clock::time_point> polls_;
  ByteSource floodSource_;
  int floodRate_ = 0;
  bool floodArmed_ = false;
  bool flooding_ = false;
  Clock::time_point floodStart_{};
  std::uint64_t floodSent_ = 0;
  std::atomic<std::uint64_t> flooded_{0};
};

}  // namespace brovik::testing
