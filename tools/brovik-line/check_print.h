#pragma once

// A check's report on standard output, as the options ask for it.

#include <cstdio>
#include <string>

#include "check_options.h"
#include "check_report.h"

namespace brovik::line {

// A report as the options ask for it: the text lines, or the one JSON document, each
// line ending in a newline.
std::string reportText(const CheckReport& report, const CheckOptions& options);

// Prints a report as the options ask: the text lines, or the one JSON document.
void printReport(const CheckReport& report, const CheckOptions& options, std::FILE* out);

}  // namespace brovik::line
