/*
 * Turns a read's progress into deadlines: the read loop sleeps until the wake-up time, then asks
 * whether the read is over, and both answers use the same clamped hold-back.
 */
#include "port/serial/read_rule.h"

#include <algorithm>

namespace brovik {

namespace {

using std::chrono::microseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TimePoint totalEnd(const ReadProgress& read, microseconds holdBack) {
  const auto bytes =
      static_cast<std::chrono::milliseconds::rep>(std::min(read.asked, kReadTotalLimitBytes));
  // Asking for 5 bytes with a 2 ms hold-back gives 10 + 5 + 2 = 17 ms from the start.
  return read.start + kReadTotalConstant + kReadTotalPerByte * bytes + holdBack;
}

TimePoint gapEnd(const ReadProgress& read, microseconds holdBack) {
  return read.lastArrival + kReadInterval + holdBack;
}

}  // namespace

microseconds readHoldBack(microseconds holdBack) {
  return std::clamp<microseconds>(holdBack, microseconds::zero(), kHoldBackLimit);
}

TimePoint readWakeUp(const ReadProgress& read, microseconds holdBack) {
  const microseconds widened = readHoldBack(holdBack);
  const TimePoint total = totalEnd(read, widened);
  // Before the first byte lastArrival is not set, so only the total counts.
  return read.got == 0 ? total : std::min(total, gapEnd(read, widened));
}

bool readOver(const ReadProgress& read, microseconds holdBack, TimePoint now) {
  if (read.got >= read.asked) return true;
  const microseconds widened = readHoldBack(holdBack);
  if (now >= totalEnd(read, widened)) return true;
  // At exactly the gap's end the read still goes on.
  return read.got > 0 && now > gapEnd(read, widened);
}

}  // namespace brovik
