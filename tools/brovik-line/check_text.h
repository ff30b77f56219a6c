#pragma once

// A check's report as text: the monitoring-plugin status line with its perfdata, and the
// long output of poll lines and summary.

#include <string>
#include <vector>

#include "check_report.h"

namespace brovik::line {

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

}  // namespace brovik::line
