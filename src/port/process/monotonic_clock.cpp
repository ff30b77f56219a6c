/*
 * Reads the monotonic clock and drops the fraction of a millisecond: 2 s and 1,999,999 ns give
 * 2001.
 */
#include "port/process/monotonic_clock.h"

#include <time.h>

namespace brovik {

std::int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace brovik
