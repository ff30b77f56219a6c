#pragma once

// The alarm that ends a check held past its time-out: whatever holds the check (a port
// that does not take its output, a close that waits), the status line comes out in time.

#include "check_options.h"
#include "check_report.h"

namespace brovik::line {

// Arms the alarm for the check's time-out: when it rings, report (an UNKNOWN time-out) is
// printed as the options ask and the process ends with the exit code of UNKNOWN.
void armAlarm(const CheckReport& report, const CheckOptions& options);

// The port that the alarm gives back before the process ends (its queued output thrown
// away, its exclusive flag cleared); -1 for none.
void setAlarmPort(int handle);

// Disarms the alarm; it gives back no port any more.
void disarmAlarm();

}  // namespace brovik::line
