/*
 * Turns the time left until a fixed moment into arguments for the system's waits, with remaining()
 * keeping it at zero or above.
 */
#include "port/process/deadline.h"

#include <algorithm>
#include <climits>

namespace brovik {

timespec asTimespec(std::chrono::steady_clock::duration d) {
  const auto ns = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(d),
                           std::chrono::nanoseconds::zero());
  // 1.5 s gives tv_sec 1 and tv_nsec 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((ns - secs).count());
  return ts;
}

Deadline::Clock::duration Deadline::remaining(Clock::time_point now) const {
  return expired(now) ? Clock::duration::zero() : at_ - now;
}

timespec Deadline::asTimespec(Clock::time_point now) const {
  return brovik::asTimespec(remaining(now));
}

int Deadline::pollMs(Clock::time_point now) const {
  // 0.2 ms becomes 1; cut to 0, it would make poll() return at once.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining(now));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), INT_MAX));
}

}  // namespace brovik
