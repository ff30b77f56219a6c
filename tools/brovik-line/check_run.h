#pragma once

// The run of a check: the port opened, polled and closed, and the report printed.

#include <cstdio>

#include "check_options.h"
#include "check_print.h"

namespace brovik::line {

// Opens the port as the window does, polls the gateway options.polls times at the
// window's period, closes the port and prints the report (printReport). The check ends
// itself within its time-out: no poll starts within kTimeoutReserve of it, and should
// anything hold the check past it, an alarm prints an UNKNOWN status line and ends the
// process. A port held by another copy of this program is waited for, within the
// time-out. Ctrl-C, SIGTERM and SIGHUP end the run early with the report of the polls so
// far; a device that goes away ends it at once. Returns the exit code of the report.
int runCheck(const CheckOptions& options, std::FILE* out, std::FILE* err);

}  // namespace brovik::line
