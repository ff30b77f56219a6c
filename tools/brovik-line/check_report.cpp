#include "check_report.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "link/state/frames.h"
#include "port/diagnostics.h"

namespace brovik::line {
namespace {

std::string fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A share in percent: whole numbers without decimals, others with one.
std::string percentText(double value) {
  char text[32];
  const bool whole = std::fabs(value - std::round(value)) < 0.05;
  std::snprintf(text, sizeof text, whole ? "%.0f" : "%.1f", value);
  return text;
}

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string hexText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char item[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(item, sizeof item, "%02X", static_cast<unsigned>(b));
    if (!text.empty()) text += " ";
    text += item;
  }
  return text;
}

// The local time of when, and the milliseconds within its second.
tm localParts(std::chrono::system_clock::time_point when, int& millis) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  const auto secs = floor<seconds>(sinceEpoch);
  millis = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - secs).count());
  const time_t t = static_cast<time_t>(secs.count());
  tm local{};
  ::localtime_r(&t, &local);
  return local;
}

std::string ctsAdvice(const std::string& device) {
  return "another program may have left hardware flow control on; stty -F " + device +
         " -crtscts switches it off";
}

// "expected 1,2,3,5,8: 5,8 missing, 4 unexpected".
std::string expectText(const Verdict& v, const CheckRules& rules) {
  std::string text = "expected " + controllerText(*rules.expect);
  std::string amiss;
  if (!v.missing.empty()) amiss = controllerText(v.missing) + " missing";
  if (!v.unexpected.empty()) {
    if (!amiss.empty()) amiss += ", ";
    amiss += controllerText(v.unexpected) + " unexpected";
  }
  return amiss.empty() ? text : text + ": " + amiss;
}

bool controllersAmiss(const Verdict& v) {
  return !v.missing.empty() || !v.unexpected.empty();
}

// The poll at which the device went away.
std::optional<int> disconnectedAt(const CheckReport& r) {
  for (const PollResult& p : r.polls) {
    if (p.disconnected) return p.n;
  }
  return std::nullopt;
}

std::string disconnectedText(const CheckReport& r) {
  const std::optional<int> at = disconnectedAt(r);
  return "disconnected" + (at ? " at poll " + std::to_string(*at) : std::string()) + ": " +
         r.label.text() + " is gone";
}

std::string windowName(const WindowSource& w) {
  return "the brovik window (pid " + std::to_string(w.pid) + ")";
}

// "no reply for 23 s" / "no reply since its Start".
std::string silenceText(const WindowSource& w) {
  if (!w.view.replyAgeMs) return "no reply since its Start";
  return "no reply for " + std::to_string(*w.view.replyAgeMs / 1000) + " s";
}

std::string verdictText(const CheckReport& r);

// The status line's text after "DEZ STATE - " for the polls of a window: whose they are,
// and how long the line has been silent when the window counts the link down.
std::string windowVerdictText(const CheckReport& r) {
  const WindowSource& w = *r.window;
  std::string text = "polled by " + windowName(w) + ": ";
  if (r.verdict.linkDownAtEnd) return text + silenceText(w) + ", link down";
  return text + verdictText(r);
}

// The lines about the window before the summary.
std::vector<std::string> windowLines(const CheckReport& r) {
  const WindowSource& w = *r.window;
  const LineView& view = w.view;
  std::string polls;
  for (const bool answered : view.lastPolls) polls += answered ? '1' : '0';
  std::vector<std::string> lines;
  lines.push_back(r.label.text() + ": polled by " + windowName(w) + ", " +
                  std::string(viewModeName(view.mode)) + "; since its Start " +
                  plural(static_cast<int>(view.sent), "poll", "polls") + " sent, " +
                  std::to_string(view.answered) + " answered, " + std::to_string(view.garbled) +
                  " garbled");
  if (!polls.empty()) {
    lines.push_back("its last " + plural(static_cast<int>(view.lastPolls.size()), "poll", "polls") +
                    ", oldest first (1 answered): " + polls);
  }
  std::string times = "its last poll ";
  times += w.tickAgeMs ? fixed1(static_cast<double>(*w.tickAgeMs) / 1000.0) + " s ago" : "none";
  times += ", its last reply ";
  times += view.replyAgeMs ? fixed1(static_cast<double>(*view.replyAgeMs) / 1000.0) +
                                 " s ago, status " + statusText(view.statusWord)
                           : std::string("none since its Start");
  lines.push_back(times);
  if (!w.verifiedBy.empty()) {
    lines.push_back("the view came from pid " + std::to_string(w.pid) + " of the user " + w.user +
                    ", verified by its " + w.verifiedBy);
  }
  return lines;
}

std::string windowJson(const WindowSource& w) {
  const LineView& view = w.view;
  std::string polls;
  for (const bool answered : view.lastPolls) polls += answered ? '1' : '0';
  JsonObject o;
  o.integer("pid", w.pid).text("mode", viewModeName(view.mode));
  o.text("last_polls", polls);
  o.integer("sent", static_cast<long long>(view.sent));
  o.integer("answered", static_cast<long long>(view.answered));
  o.integer("garbled", static_cast<long long>(view.garbled));
  o.integer("silent_polls", view.silentPolls).boolean("link_up", view.linkUp);
  o.optionalInteger("reply_age_ms",
                    view.replyAgeMs ? std::optional<long long>(*view.replyAgeMs) : std::nullopt);
  o.raw("controllers", jsonArray(view.controllers));
  o.text("status_word", statusText(view.statusWord));
  o.optionalInteger("tick_age_ms",
                    w.tickAgeMs ? std::optional<long long>(*w.tickAgeMs) : std::nullopt);
  o.optionalText("user", w.user).optionalText("verified_by", w.verifiedBy);
  return o.str();
}

std::string squatterJson(const ViewSquatter& s) {
  JsonObject o;
  o.text("name", s.name).integer("pid", s.pid).text("user", s.user).text("command", s.command);
  o.text("reason", s.reason);
  return o.str();
}

// The status line's text after "DEZ STATE - ".
std::string verdictText(const CheckReport& r) {
  const Verdict& v = r.verdict;
  std::string text;
  if (v.link.disconnected) text = disconnectedText(r) + "; ";
  if (v.polls == 0) {
    if (v.link.stopSignal != 0)
      return text + "interrupted by " + signalName(v.link.stopSignal) + " before the first poll";
    if (v.link.timedOutAfter)
      return text + "timed out after " + std::to_string(*v.link.timedOutAfter) +
             " s before the first poll";
    return text + "no poll made";
  }
  text += std::to_string(v.answered) + "/" + std::to_string(v.polls) + " answered";
  if (v.answered < v.polls) text += " (" + percentText(v.answeredPercent) + "%)";
  if (v.answered > 0 && v.linkDownAtEnd && !v.link.disconnected) {
    text += ", the last " + std::to_string(v.silentAtEnd) + " unanswered";
  }
  if (v.garbled > 0) text += ", " + std::to_string(v.garbled) + " garbled";
  if (v.controllersKnown) text += ", controllers " + controllerText(v.lastControllers);
  if (v.changedAt) {
    text += " (changed: " + controllerText(v.firstControllers) + " at first, " +
            controllerText(v.changedTo) + " at poll " + std::to_string(*v.changedAt) + ")";
  }
  if (r.rules.expect && controllersAmiss(v)) text += ", " + expectText(v, r.rules);
  if (v.ctsBlockedPolls > 0) text += ", CTS low with hardware flow control on";
  if (v.outputStuckPolls > 0) text += ", output stuck in the port";
  if (v.link.stopSignal != 0) text += ", interrupted by " + signalName(v.link.stopSignal);
  if (v.link.timedOutAfter) {
    text += ", timed out after " + std::to_string(*v.link.timedOutAfter) + " s";
  }
  return text;
}

std::string pollJson(const PollResult& poll) {
  JsonObject o;
  o.integer("n", poll.n).text("time", isoTime(poll.when));
  o.boolean("answered", poll.answered).boolean("garbled", poll.garbled);
  o.optionalNumber("reply_ms", poll.replyMs, 1);
  o.optionalInteger("status", poll.status ? std::optional<long long>(*poll.status) : std::nullopt);
  o.raw("controllers", jsonArray(poll.controllers));
  o.integer("bytes", static_cast<long long>(poll.bytes)).text("received", hexText(poll.received));
  o.optionalText("error", poll.failure).boolean("disconnected", poll.disconnected);
  o.boolean("cts_blocked", poll.ctsBlocked());
  if (poll.clearToSend)
    o.boolean("cts", *poll.clearToSend);
  else
    o.null("cts");
  o.boolean("hardware_flow_control", poll.hardwareFlowControl);
  o.integer("output_queued", poll.outputQueued).boolean("output_stalled", poll.outputStalled);
  return o.str();
}

std::string summaryJson(const CheckReport& r) {
  const Verdict& v = r.verdict;
  JsonObject o;
  o.integer("polls", v.polls).integer("answered", v.answered);
  o.number("answered_percent", v.answeredPercent, 1);
  o.integer("unanswered", v.polls - v.answered).integer("garbled", v.garbled);
  o.integer("silent_at_end", v.silentAtEnd)
      .boolean("link_up", v.polls > 0 && !v.linkDownAtEnd && !v.link.disconnected);
  o.raw("controllers", v.controllersKnown ? jsonArray(v.lastControllers) : "null");
  o.optionalInteger("controllers_changed_at",
                    v.changedAt ? std::optional<long long>(*v.changedAt) : std::nullopt);
  o.raw("missing", jsonArray(v.missing)).raw("unexpected", jsonArray(v.unexpected));
  o.optionalNumber("reply_ms_median", v.medianMs, 1);
  o.optionalNumber("reply_ms_min", v.minMs, 1);
  o.optionalNumber("reply_ms_max", v.maxMs, 1);
  o.integer("cts_blocked_polls", v.ctsBlockedPolls);
  o.integer("output_stuck_polls", v.outputStuckPolls);
  o.boolean("disconnected", v.link.disconnected);
  o.boolean("interrupted", v.link.stopSignal != 0);
  o.optionalText("signal", v.link.stopSignal != 0 ? signalName(v.link.stopSignal) : "");
  o.boolean("timed_out", v.link.timedOutAfter.has_value());
  o.number("waited_for_port_s", r.waitedSeconds, 1);
  return o.str();
}

}  // namespace

std::string PortLabel::text() const {
  return portLabel(port, device);
}

CheckReport errorReport(const PortLabel& label, CheckError error) {
  CheckReport r;
  r.label = label;
  r.verdict = judge({}, {});
  r.error = std::move(error);
  return r;
}

std::string controllerText(const std::vector<int>& controllers) {
  if (controllers.empty()) return "none";
  std::string text;
  for (const int c : controllers) {
    if (!text.empty()) text += ",";
    text += std::to_string(c);
  }
  return text;
}

std::string statusText(std::uint16_t status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
  return text;
}

std::string clockText(std::chrono::system_clock::time_point when) {
  int millis = 0;
  const tm local = localParts(when, millis);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                millis);
  return text;
}

std::string isoTime(std::chrono::system_clock::time_point when) {
  int millis = 0;
  const tm local = localParts(when, millis);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

std::string signalName(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

std::string pollLine(const PollResult& poll, int total) {
  std::string line = clockText(poll.when) + "  poll " + std::to_string(poll.n) + "/" +
                     std::to_string(total) + "  ";
  if (poll.answered) {
    line += "answered";
    if (poll.replyMs) line += "  reply " + fixed1(*poll.replyMs) + " ms";
    if (poll.status) line += "  status " + statusText(*poll.status);
    if (poll.garbled) {
      line += "  garbled: status bits beyond controller " + std::to_string(kDecodedStations);
    } else {
      line += "  controllers " + controllerText(poll.controllers);
    }
  } else {
    line += "no answer";
    if (poll.disconnected) {
      line += "  (disconnected: " + poll.failure + ")";
    } else if (!poll.failure.empty()) {
      line += "  (" + poll.failure + ")";
    } else if (poll.bytes > 0) {
      line += "  (garbled: " + plural(static_cast<int>(poll.bytes), "byte", "bytes") +
              ", no reply frame)";
    }
  }
  if (poll.ctsBlocked()) line += "  [CTS low with hardware flow control on]";
  if (poll.outputQueued > 0) {
    line += "  [" + plural(poll.outputQueued, "byte", "bytes") + " still queued for output]";
  }
  return line;
}

std::string pollDiagnostics(const PollResult& poll) {
  std::string line = "    line: " + plural(static_cast<int>(poll.bytes), "byte", "bytes") + " read";
  if (!poll.received.empty()) line += " (" + hexText(poll.received) + ")";
  line += ", CTS ";
  line += poll.clearToSend ? (*poll.clearToSend ? "high" : "low") : "unknown";
  line += ", hardware flow control ";
  line += poll.hardwareFlowControl ? "on" : "off";
  line += ", " + plural(poll.outputQueued, "byte", "bytes") + " queued for output";
  if (poll.outputStalled) line += ", the write gave up";
  return line;
}

std::vector<std::string> summaryLines(const CheckReport& r) {
  const Verdict& v = r.verdict;
  std::vector<std::string> lines;
  if (r.waitedSeconds > 0.0) {
    lines.push_back("waited " + fixed1(r.waitedSeconds) + " s for the port" +
                    (r.waitedFor.empty() ? "" : ", held by " + holdersText(r.waitedFor)));
  }
  if (r.error) return lines;
  std::string counts = r.label.text() + ": " + plural(v.polls, "poll", "polls") + ", " +
                       std::to_string(v.answered) + " answered, " +
                       std::to_string(v.polls - v.answered) + " unanswered, " +
                       std::to_string(v.garbled) + " garbled";
  lines.push_back(counts);
  if (v.medianMs) {
    lines.push_back("reply time: median " + fixed1(*v.medianMs) + " ms, min " + fixed1(*v.minMs) +
                    " ms, max " + fixed1(*v.maxMs) + " ms");
  }
  if (v.controllersKnown) {
    std::string line = "controllers: ";
    if (v.changedAt) {
      line += controllerText(v.firstControllers) + " at the first answer; " +
              controllerText(v.changedTo) + " at poll " + std::to_string(*v.changedAt) + "; " +
              controllerText(v.lastControllers) + " at the last";
    } else {
      line += controllerText(v.lastControllers);
    }
    if (r.rules.expect) line += " (" + expectText(v, r.rules) + ")";
    lines.push_back(line);
  } else if (r.rules.expect && v.answered > 0) {
    lines.push_back("controllers: unknown, every answer was garbled (" + expectText(v, r.rules) +
                    ")");
  }
  if (v.link.disconnected) {
    lines.push_back("link: down, " + disconnectedText(r));
  } else if (v.polls > 0) {
    lines.push_back(v.linkDownAtEnd ? "link: down at the end, the last " +
                                          plural(v.silentAtEnd, "poll", "polls") + " unanswered"
                                    : std::string("link: up at the end"));
  }
  if (v.ctsBlockedPolls > 0) {
    lines.push_back("line: CTS low with hardware flow control (CRTSCTS) on at " +
                    plural(v.ctsBlockedPolls, "poll", "polls") +
                    ": the port holds back what it should send; " + ctsAdvice(r.label.device));
  }
  if (v.outputStuckPolls > 0) {
    lines.push_back("line: the port held back its output at " +
                    plural(v.outputStuckPolls, "poll", "polls") +
                    " (flow control, output stopped by the far end, or a stuck UART or "
                    "adapter)");
  }
  if (v.link.stopSignal != 0) {
    lines.push_back("stopped by " + signalName(v.link.stopSignal) + " after " +
                    plural(v.polls, "poll", "polls"));
  }
  if (v.link.timedOutAfter) {
    lines.push_back("timed out after " + std::to_string(*v.link.timedOutAfter) + " s, after " +
                    plural(v.polls, "poll", "polls"));
  }
  return lines;
}

std::string perfdata(const CheckReport& r) {
  if (r.error) return "";
  const Verdict& v = r.verdict;
  if (v.polls == 0) return "";
  const std::string reply = v.medianMs ? fixed1(*v.medianMs) + "ms" : "U";
  const std::string controllers =
      v.controllersKnown ? std::to_string(v.lastControllers.size()) : "U";
  return "answered=" + percentText(v.answeredPercent) + "%;" + r.rules.warning.text() + ";" +
         r.rules.critical.text() + ";0;100 polls=" + std::to_string(v.polls) +
         ";;;0 garbled=" + std::to_string(v.garbled) + ";;;0 controllers=" + controllers + ";;;0;" +
         std::to_string(kDecodedStations) + " reply=" + reply + ";;;0";
}

std::string statusLine(const CheckReport& r) {
  std::string line = std::string(kServiceName) + " " + stateName(r.state()) + " - ";
  if (r.error) return line + r.error->message;
  line += r.window ? windowVerdictText(r) : verdictText(r);
  const std::string data = perfdata(r);
  return data.empty() ? line : line + " | " + data;
}

std::vector<std::string> textOutput(const CheckReport& r, bool quiet, bool verbose) {
  std::vector<std::string> lines{statusLine(r)};
  if (quiet) return lines;
  for (const std::string& note : r.notes) lines.push_back(note);
  if (r.window) {
    // A window's polls carry no times nor bytes of their own: the window's lines tell them.
    for (std::string& line : windowLines(r)) lines.push_back(std::move(line));
  } else {
    const int total = std::max(r.pollsPlanned, static_cast<int>(r.polls.size()));
    for (const PollResult& p : r.polls) {
      lines.push_back(pollLine(p, total));
      if (verbose) lines.push_back(pollDiagnostics(p));
    }
  }
  for (std::string& line : summaryLines(r)) lines.push_back(std::move(line));
  if (verbose && !r.error) {
    std::string rules = "thresholds on the answered share: warning " + r.rules.warning.text() +
                        ", critical " + r.rules.critical.text();
    if (r.rules.expect) {
      rules += "; controllers expected " + controllerText(*r.rules.expect) + " (" +
               (r.rules.expectCritical ? "CRITICAL" : "WARNING") + " when amiss)";
    }
    lines.push_back(rules + "; time-out " + std::to_string(r.timeoutSeconds) + " s");
  }
  return lines;
}

std::string jsonDocument(const CheckReport& r) {
  std::vector<std::string> polls;
  // A window's polls are in its own member, as it tells them.
  if (!r.window) {
    for (const PollResult& p : r.polls) polls.push_back(pollJson(p));
  }
  JsonObject thresholds;
  thresholds.text("warning", r.rules.warning.text()).text("critical", r.rules.critical.text());
  thresholds.raw("expect", r.rules.expect ? jsonArray(*r.rules.expect) : "null");
  thresholds.boolean("expect_critical", r.rules.expectCritical);
  thresholds.integer("timeout_s", r.timeoutSeconds);
  std::string error = "null";
  if (r.error) {
    std::vector<std::string> holders;
    for (const PortHolder& h : r.error->holders) {
      holders.push_back(JsonObject().integer("pid", h.pid).text("command", h.command).str());
    }
    error = JsonObject()
                .text("kind", r.error->kind)
                .text("message", r.error->message)
                .raw("holders", jsonRawArray(holders))
                .str();
  }
  JsonObject o;
  o.integer("format", kJsonFormat);
  o.text("state", stateName(r.state())).integer("exit", exitCode(r.state()));
  o.text("status_line", statusLine(r));
  o.optionalText("port", r.label.port).optionalText("device", r.label.device);
  o.raw("thresholds", thresholds.str());
  o.raw("polls", jsonRawArray(polls));
  o.raw("summary", summaryJson(r));
  o.raw("error", error);
  o.raw("window", r.window ? windowJson(*r.window) : "null");
  o.raw("view_squatter", r.squatter ? squatterJson(*r.squatter) : "null");
  return o.str();
}

}  // namespace brovik::line
