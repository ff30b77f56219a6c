#pragma once

#include <chrono>

#include "log/event_log.h"

namespace brovik {

// The local clock and the thread pause that the handlers use.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalStamp now() = 0;
  // Blocks the calling (user-interface) thread.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The machine's local clock and a real sleep.
class SystemClock final : public Clock {
 public:
  LocalStamp now() override { return localStampNow(); }
  void pause(std::chrono::milliseconds duration) override;
};

}  // namespace brovik
