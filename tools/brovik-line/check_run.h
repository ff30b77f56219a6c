#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "check_report.h"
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

// Opens the port as the window does, polls the gateway options.polls times at the
// window's period, closes the port and prints the report (printReport). The check ends
// itself within its time-out: no poll starts within kTimeoutReserve of it, and should
// anything hold the check past it, an alarm prints an UNKNOWN status line and ends the
// process. A port held by another copy of this program is waited for, within the
// time-out. Ctrl-C, SIGTERM and SIGHUP end the run early with the report of the polls so
// far; a device that goes away ends it at once. Returns the exit code of the report.
int runCheck(const CheckOptions& options, std::FILE* out, std::FILE* err);

// Prints a report as the options ask: the text lines, or the one JSON document.
void printReport(const CheckReport& report, const CheckOptions& options, std::FILE* out);

}  // namespace brovik::line
