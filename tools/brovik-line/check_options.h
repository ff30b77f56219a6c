#pragma once

// What a check is asked to do: its options, and the defaults and bounds of its time.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "check_verdict.h"

namespace brovik::line {

inline constexpr int kDefaultPolls = 10;
// The time-out of a check when none is given, well inside the 60 s that the common
// monitoring engines allow a check by default.
inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr int kMaxTimeoutSeconds = 3600;
// The end of a check's time-out kept for its last poll, the close and the report: no poll
// starts later than this before the time-out (half the time-out for a shorter one).
inline constexpr std::chrono::milliseconds kTimeoutReserve{1000};
// How often a check that waits for a port held by another check looks again.
inline constexpr std::chrono::milliseconds kHeldPortLook{100};

struct CheckOptions {
  std::string port;              // "COM1".."COM8"; the window's start port by default
  std::filesystem::path device;  // a device named directly; then port is not used
  int polls = kDefaultPolls;
  int timeoutSeconds = kDefaultTimeoutSeconds;
  CheckRules rules;
  bool json = false;
  bool quiet = false;     // the status line only
  bool verbose = false;   // the line diagnostics of each poll
  bool viewOnly = false;  // a window's view only: the port is never opened
  // A window's view counts only when the window runs as one of these users; any user
  // when empty.
  std::vector<uid_t> windowUsers;
};

}  // namespace brovik::line
