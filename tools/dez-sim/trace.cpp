#include "trace.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace brovik::sim {

namespace {

// With --timestamps, lines start with the monotonic clock as well.
bool monotonicStamps = false;

std::string wallTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

// The queue between the run and standard output, and the thread that writes it.
class TraceQueue {
 public:
  void push(std::string line) {
    std::unique_lock lock(mutex_);
    if (closed_ || broken_ || queuedBytes_ + line.size() > kTraceQueueBytes) {
      ++dropped_;
      return;
    }
    queuedBytes_ += line.size();
    lines_.push_back(std::move(line));
  }

  void handOver() {
    std::unique_lock lock(mutex_);
    if (lines_.empty()) return;
    if (!started_) {
      started_ = true;
      // Not joined: a thread stuck in a write that nobody takes must not hold the end
      // of the run. It and this queue live until the process ends.
      std::thread([this] { writeAll(); }).detach();
    }
    handedOver_ = lines_.size();
    wake_.notify_one();
  }

  std::uint64_t dropped() {
    std::unique_lock lock(mutex_);
    return dropped_;
  }

  std::uint64_t finish(std::chrono::milliseconds wait) {
    handOver();
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, wait, [this] { return lines_.empty() && !writing_; });
    closed_ = true;
    // A line still being written counts as dropped: a reader that takes nothing never
    // gets it whole.
    dropped_ += lines_.size() + (writing_ ? 1 : 0);
    lines_.clear();
    queuedBytes_ = 0;
    handedOver_ = 0;
    return dropped_;
  }

 private:
  void writeAll() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return handedOver_ > 0 && !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      --handedOver_;
      queuedBytes_ -= line.size();
      writing_ = true;
      lock.unlock();
      const bool written = writeLine(line);
      lock.lock();
      writing_ = false;
      if (!written && !closed_) {
        // Standard output is gone (its reader ended, the disk is full): this line and
        // every later one are lost.
        broken_ = true;
        dropped_ += 1 + lines_.size();
        lines_.clear();
        queuedBytes_ = 0;
        handedOver_ = 0;
      }
      drained_.notify_all();
    }
  }

  static bool writeLine(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};  // a standard output left non-blocking
        ::poll(&p, 1, -1);
      } else if (!(n < 0 && errno == EINTR)) {
        return false;
      }
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;     // a line was queued
  std::condition_variable drained_;  // a line was written
  std::deque<std::string> lines_;
  std::size_t queuedBytes_ = 0;
  std::size_t handedOver_ = 0;  // the first lines of the queue that the thread may write
  std::uint64_t dropped_ = 0;
  bool started_ = false;
  bool writing_ = false;
  bool broken_ = false;
  bool closed_ = false;
};

// Never destroyed: the writing thread may still use it while the process ends.
TraceQueue& traceQueue() {
  static TraceQueue* const queue = new TraceQueue;
  return *queue;
}

}  // namespace

void setMonotonicStamps(bool on) {
  monotonicStamps = on;
}

std::string monotonicTime(SteadyClock::time_point at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us.count() / 1000000),
                static_cast<long long>(us.count() % 1000000));
  return text;
}

void emit(const std::string& text, SteadyClock::time_point at) {
  std::string line = wallTime() + " " + text + "\n";
  if (monotonicStamps) line = monotonicTime(at) + " " + line;
  traceQueue().push(std::move(line));
}

void handOverTrace() {
  traceQueue().handOver();
}

std::uint64_t droppedTraceLines() {
  return traceQueue().dropped();
}

std::uint64_t finishTrace(std::chrono::milliseconds wait) {
  return traceQueue().finish(wait);
}

void trace(std::string_view direction, std::span<const std::uint8_t> bytes, const std::string& what,
           SteadyClock::time_point at) {
  emit(std::string(direction) + " " + hexText(bytes) + "  " + what, at);
}

}  // namespace brovik::sim
