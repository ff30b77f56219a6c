/*
 * Builds the report of a check that made no poll, and the small texts that reports share.
 */
#include "check_report.h"

#include <string.h>

#include "port/process/language.h"
#include "port/serial/open_failure.h"

namespace brovik::line {

std::string PortLabel::text() const {
  return portLabel(port, device);
}

CheckReport errorReport(const PortLabel& label, CheckError error) {
  CheckReport r;
  r.label = label;
  // Judged over no polls; state() takes the error's state before this verdict's.
  r.verdict = judge({}, {});
  r.error = std::move(error);
  return r;
}

std::string controllerText(const std::vector<int>& controllers) {
  if (controllers.empty()) return _("none");
  std::string text;
  for (const int c : controllers) {
    if (!text.empty()) text += ",";
    text += std::to_string(c);
  }
  return text;
}

std::string signalName(int signal) {
  // sigabbrev_np gives "TERM" without its prefix, and null for a number it has no name for.
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return fill(_("signal {1}"), {std::to_string(signal)});
}

}  // namespace brovik::line
