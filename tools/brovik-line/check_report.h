#pragma once

// A check's report: the polls, their verdict or the error that kept the check from
// polling. Its texts are told by check_text.h (the monitoring-plugin status line with its
// perfdata, the long output) and check_json.h (the one JSON document). Free of devices and
// clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_verdict.h"
#include "link/state/line_view.h"
#include "port/map/holders.h"

namespace brovik::line {

// The name of the gateway in the status line.
inline constexpr const char* kServiceName = "DEZ";

// What the port is, for texts: "COM2 (/dev/pts/3)" or a device path.
struct PortLabel {
  std::string port;    // "COM2", or empty for a device named directly
  std::string device;  // the path opened
  std::string text() const;
};

// Why a check made no poll.
struct CheckError {
  // "usage", "held", "missing", "gone", "forbidden", "port-map", "not-a-tty", "setup",
  // "timeout", "signal", "no-view" or "other".
  std::string kind;
  std::string message;
  CheckState state = CheckState::Unknown;
  std::vector<PortHolder> holders;  // of a held port
};

// The brovik window whose view of the line a check reports, instead of polling itself.
struct WindowSource {
  int pid = 0;
  LineView view;
  std::optional<std::int64_t> tickAgeMs;  // since its last poll tick, by this host's clock
  std::string user;                       // the user it runs as
  std::string verifiedBy;  // how it was found to run the brovik program ("program file")
};

// A process on the name of the window's view that is no window to go by: the check polls
// the port itself (where it is free), and tells who sits on the name.
struct ViewSquatter {
  std::string name;  // "@brovik/line/188:0"
  int pid = 0;
  std::string user;
  std::string command;  // its process name, "?" when it cannot be read
  std::string reason;   // why it is no window
};

// Everything a check says.
struct CheckReport {
  PortLabel label;
  CheckRules rules;
  int timeoutSeconds = 0;
  int pollsPlanned = 0;  // the polls asked for; fewer are made when the check ends early
  std::vector<PollResult> polls;
  Verdict verdict;
  std::optional<CheckError> error;  // the check made no poll for this reason
  // Lines about the port that come before the polls in the long output.
  std::vector<std::string> notes;
  // The time spent waiting for the port that another check held, and that check.
  double waitedSeconds = 0.0;
  std::vector<PortHolder> waitedFor;
  // The window whose last polls were judged, or whose view could not be gone by.
  std::optional<WindowSource> window;
  // The process on the view's name that was not gone by.
  std::optional<ViewSquatter> squatter;

  CheckState state() const { return error ? error->state : verdict.state; }
};

// A report of a check that could not poll.
CheckReport errorReport(const PortLabel& label, CheckError error);

// "1,2,3,5,8", or "none" (in the user's language).
std::string controllerText(const std::vector<int>& controllers);

// "SIGTERM"; "signal 40" for one without a name.
std::string signalName(int signal);

}  // namespace brovik::line
