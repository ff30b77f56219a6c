#pragma once

#include <chrono>

#include "log/event_log.h"

namespace brovik {

// The local clock and the thread pause that the handlers use.
class LocalClock {
 public:
  virtual ~LocalClock() = default;
  virtual LocalStamp now() = 0;
  // Blocks the calling (user-interface) thread.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The machine's local clock and a real sleep.
class SystemLocalClock final : public LocalClock {
 public:
  LocalStamp now() override { return localStampNow(); }
  void pause(std::chrono::milliseconds duration) override;
};

}  // namespace brovik
