#pragma once

#include <time.h>

#include <chrono>

namespace brovik {

// A span of time as ppoll() and clock_nanosleep() take it; a negative one is zero.
timespec asTimespec(std::chrono::steady_clock::duration d);

// A moment on the monotonic clock (CLOCK_MONOTONIC, which steady_clock reads) by which a
// wait must end, and what is left of the time until it, in the forms that the waits of
// the system take. Each question takes the time it is asked at, now by default, so that
// the answers can be checked without real time passing.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  // The deadline d from now.
  static Deadline in(Clock::duration d, Clock::time_point now = Clock::now()) {
    return Deadline(now + d);
  }

  Clock::time_point at() const { return at_; }
  bool expired(Clock::time_point now = Clock::now()) const { return now >= at_; }
  // The time left; zero once the deadline has passed.
  Clock::duration remaining(Clock::time_point now = Clock::now()) const;
  // The time left for ppoll().
  timespec asTimespec(Clock::time_point now = Clock::now()) const;
  // The time left for poll(), in whole milliseconds rounded up (a wait that ends before
  // the deadline would only be waited again), at most INT_MAX.
  int pollMs(Clock::time_point now = Clock::now()) const;

 private:
  Clock::time_point at_;
};

}  // namespace brovik
