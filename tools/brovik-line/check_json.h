#pragma once

// A check's report as the one JSON document.

#include <string>

#include "check_report.h"

namespace brovik::line {

// The version of the JSON document's layout.
inline constexpr int kJsonFormat = 1;

// The one JSON document of a check, in the same shape whatever happened: "state",
// "exit", "status_line", "port", "device", "thresholds", "polls", "summary" and "error"
// (null, or the reason that the check made no poll), "window" (null, or the view of
// the brovik window that polls the port) and "judged" ("window", "polls" or "none").
std::string jsonDocument(const CheckReport& report);

}  // namespace brovik::line
