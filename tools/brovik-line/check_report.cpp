#include "check_report.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "json.h"
#include "link/state/thresholds.h"

namespace brovik::line {
namespace {

std::string fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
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

}  // namespace

int exitCode(CheckState state) {
  return static_cast<int>(state);
}

const char* stateName(CheckState state) {
  switch (state) {
    case CheckState::Ok:
      return "OK";
    case CheckState::Warning:
      return "WARNING";
    case CheckState::Critical:
      return "CRITICAL";
    case CheckState::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

Verdict judge(const std::vector<PollResult>& polls, bool interrupted) {
  Verdict v;
  v.interrupted = interrupted;
  v.polls = static_cast<int>(polls.size());
  std::vector<double> replies;
  bool seenAnswer = false;
  for (const PollResult& p : polls) {
    // The window's counter: raised by every poll, back to 0 by a reply frame.
    v.silentAtEnd = p.answered ? 0 : v.silentAtEnd + 1;
    if (p.ctsBlocked) ++v.ctsBlockedPolls;
    if (p.outputQueued > 0 || p.outputStalled) ++v.outputStuckPolls;
    if (!p.answered) continue;
    ++v.answered;
    if (p.replyMs) replies.push_back(*p.replyMs);
    if (!seenAnswer) {
      v.firstControllers = p.controllers;
      seenAnswer = true;
    } else if (!v.changedAt && p.controllers != v.firstControllers) {
      v.changedAt = p.n;
      v.changedTo = p.controllers;
    }
    v.lastControllers = p.controllers;
  }
  v.linkDownAtEnd = !linkUp(v.silentAtEnd);
  if (!replies.empty()) {
    std::sort(replies.begin(), replies.end());
    const std::size_t mid = replies.size() / 2;
    v.medianMs = replies.size() % 2 ? replies[mid] : (replies[mid - 1] + replies[mid]) / 2;
    v.minMs = replies.front();
    v.maxMs = replies.back();
  }

  if (v.polls == 0)
    v.state = CheckState::Unknown;
  else if (v.answered == 0 || v.linkDownAtEnd)
    v.state = CheckState::Critical;
  else if (v.answered < v.polls || v.changedAt)
    v.state = CheckState::Warning;
  else
    v.state = CheckState::Ok;
  return v;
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

std::string pollLine(const PollResult& poll, int total) {
  std::string line = clockText(poll.when) + "  poll " + std::to_string(poll.n) + "/" +
                     std::to_string(total) + "  ";
  if (poll.answered) {
    line += "answered";
    if (poll.replyMs) line += "  reply " + fixed1(*poll.replyMs) + " ms";
    if (poll.status) line += "  status " + statusText(*poll.status);
    line += "  controllers " + controllerText(poll.controllers);
  } else {
    line += "no answer";
    if (!poll.failure.empty()) {
      line += "  (" + poll.failure + ")";
    } else if (poll.bytes > 0) {
      line += "  (" + plural(static_cast<int>(poll.bytes), "byte", "bytes") + ", no reply frame)";
    }
  }
  if (poll.ctsBlocked) line += "  [CTS low with hardware flow control on]";
  if (poll.outputQueued > 0) {
    line += "  [" + plural(poll.outputQueued, "byte", "bytes") + " still queued for output]";
  }
  return line;
}

std::string PortLabel::text() const {
  if (port.empty()) return device;
  return device.empty() ? port : port + " (" + device + ")";
}

std::vector<std::string> summaryLines(const Verdict& v, const PortLabel& label) {
  std::vector<std::string> lines;
  lines.push_back(label.text() + ": " + plural(v.polls, "poll", "polls") + ", " +
                  std::to_string(v.answered) + " answered, " +
                  std::to_string(v.polls - v.answered) + " unanswered");
  if (v.medianMs) {
    lines.push_back("reply time: median " + fixed1(*v.medianMs) + " ms, min " + fixed1(*v.minMs) +
                    " ms, max " + fixed1(*v.maxMs) + " ms");
  }
  if (v.answered > 0) {
    if (v.changedAt) {
      lines.push_back("controllers: " + controllerText(v.firstControllers) +
                      " at the first answer; " + controllerText(v.changedTo) + " at poll " +
                      std::to_string(*v.changedAt) + "; " + controllerText(v.lastControllers) +
                      " at the last");
    } else {
      lines.push_back("controllers: " + controllerText(v.lastControllers));
    }
  }
  if (v.polls > 0) {
    lines.push_back(v.linkDownAtEnd ? "link: down at the end, the last " +
                                          plural(v.silentAtEnd, "poll", "polls") + " unanswered"
                                    : std::string("link: up at the end"));
  }
  if (v.ctsBlockedPolls > 0) {
    lines.push_back("line: CTS low with hardware flow control (CRTSCTS) on at " +
                    plural(v.ctsBlockedPolls, "poll", "polls") +
                    ": the port holds back what it should send; " + ctsAdvice(label.device));
  }
  if (v.outputStuckPolls > 0) {
    lines.push_back("line: the port held back its output at " +
                    plural(v.outputStuckPolls, "poll", "polls") +
                    " (flow control, output stopped by the far end, or a stuck UART or "
                    "adapter)");
  }
  if (v.interrupted)
    lines.push_back("stopped by a signal after " + plural(v.polls, "poll", "polls"));
  return lines;
}

std::string pluginLine(const Verdict& v) {
  if (v.polls == 0) return unknownLine("stopped before the first poll");
  std::string text = std::to_string(v.answered) + "/" + std::to_string(v.polls) + " answered";
  if (v.answered > 0 && v.linkDownAtEnd) {
    text += ", the last " + std::to_string(v.silentAtEnd) + " unanswered";
  }
  if (v.answered > 0) text += ", controllers " + controllerText(v.lastControllers);
  if (v.changedAt) {
    text += " (changed: " + controllerText(v.firstControllers) + " at first, " +
            controllerText(v.changedTo) + " at poll " + std::to_string(*v.changedAt) + ")";
  }
  if (v.ctsBlockedPolls > 0) text += ", CTS low with hardware flow control on";
  if (v.outputStuckPolls > 0) text += ", output stuck in the port";
  if (v.interrupted) text += ", interrupted";
  const std::string reply = v.medianMs ? fixed1(*v.medianMs) + "ms" : "U";
  return std::string(kServiceName) + " " + stateName(v.state) + " - " + text +
         " | answered=" + std::to_string(v.answered) + ";;;0;" + std::to_string(v.polls) +
         " reply=" + reply;
}

std::string unknownLine(const std::string& reason) {
  return std::string(kServiceName) + " " + stateName(CheckState::Unknown) + " - " + reason;
}

std::string pollJson(const PollResult& poll) {
  JsonObject o;
  o.text("type", "poll").integer("n", poll.n).text("time", isoTime(poll.when));
  o.boolean("answered", poll.answered);
  o.optionalNumber("reply_ms", poll.replyMs, 1);
  o.optionalInteger("status", poll.status ? std::optional<long long>(*poll.status) : std::nullopt);
  o.raw("controllers", jsonArray(poll.controllers));
  o.integer("bytes", static_cast<long long>(poll.bytes));
  o.optionalText("error", poll.failure);
  o.boolean("cts_blocked", poll.ctsBlocked).integer("output_queued", poll.outputQueued);
  return o.str();
}

std::string summaryJson(const Verdict& v, const PortLabel& label) {
  JsonObject o;
  o.text("type", "summary").optionalText("port", label.port).optionalText("device", label.device);
  o.integer("polls", v.polls).integer("answered", v.answered);
  o.integer("silent_at_end", v.silentAtEnd).boolean("link_up", !v.linkDownAtEnd);
  o.raw("controllers", jsonArray(v.lastControllers));
  o.optionalInteger("controllers_changed_at",
                    v.changedAt ? std::optional<long long>(*v.changedAt) : std::nullopt);
  o.optionalNumber("reply_ms_median", v.medianMs, 1);
  o.optionalNumber("reply_ms_min", v.minMs, 1);
  o.optionalNumber("reply_ms_max", v.maxMs, 1);
  o.integer("cts_blocked_polls", v.ctsBlockedPolls);
  o.integer("output_stuck_polls", v.outputStuckPolls);
  o.boolean("interrupted", v.interrupted);
  o.text("state", stateName(v.state)).integer("exit", exitCode(v.state));
  return o.str();
}

std::string errorJson(const PortLabel& label, const std::string& kind, const std::string& message,
                      const std::vector<PortHolder>& holders) {
  std::vector<std::string> named;
  for (const PortHolder& h : holders) {
    named.push_back(JsonObject().integer("pid", h.pid).text("command", h.command).str());
  }
  JsonObject o;
  o.text("type", "error").optionalText("port", label.port).optionalText("device", label.device);
  o.text("error", kind).text("message", message).raw("holders", jsonRawArray(named));
  o.text("state", stateName(CheckState::Unknown)).integer("exit", kExitUnknown);
  return o.str();
}

}  // namespace brovik::line
