#pragma once

// A check's report: the polls, their verdict or the error that kept the check from
// polling, and its texts: the monitoring-plugin status line with its perfdata, the long
// output of poll lines and summary, and the one JSON document. Free of devices and clocks.

#include <chrono>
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

// The version of the JSON document's layout.
inline constexpr int kJsonFormat = 1;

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

// "1,2,3,5,8", or "none".
std::string controllerText(const std::vector<int>& controllers);

// "14:03:07.123", local time.
std::string clockText(std::chrono::system_clock::time_point when);

// "2024-05-01T14:03:07.123+03:00", local time.
std::string isoTime(std::chrono::system_clock::time_point when);

// "SIGTERM"; "signal 40" for one without a name.
std::string signalName(int signal);

// The text of one poll.
std::string pollLine(const PollResult& poll, int total);

// The line diagnostics of one poll: the bytes read, CTS, flow control, the output queue.
std::string pollDiagnostics(const PollResult& poll);

// The lines of the summary after the polls.
std::vector<std::string> summaryLines(const CheckReport& report);

// The first line of the output, in the form of a monitoring plugin:
// "DEZ OK - 10/10 answered, controllers 1,2,3,5,8 | answered=100%;100:;1:;0;100 ...".
std::string statusLine(const CheckReport& report);

// The perfdata of the status line; empty for a check that made no poll.
std::string perfdata(const CheckReport& report);

// The text output: the status line, then (unless quiet) the poll lines and the summary
// as the long output; verbose adds each poll's line diagnostics. One line per element.
std::vector<std::string> textOutput(const CheckReport& report, bool quiet, bool verbose);

// The one JSON document of a check, in the same shape whatever happened: "state",
// "exit", "status_line", "port", "device", "thresholds", "polls", "summary" and "error"
// (null, or the reason that the check made no poll), "window" (null, or the view of
// the brovik window that polls the port) and "judged" ("window", "polls" or "none").
std::string jsonDocument(const CheckReport& report);

}  // namespace brovik::line
