#include "check_view.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "link/state/frames.h"

namespace brovik::line {
namespace {

using Outcome = FetchedLineView::Outcome;

// "7.3 s", a duration in ms told in seconds.
std::string secondsText(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string windowText(const FetchedLineView& fetched) {
  return "the brovik window (pid " + std::to_string(fetched.pid) + ")";
}

// What the window shows beside its mode: the link, and the controllers lit.
std::string showsText(const LineView& view) {
  return std::string("it shows the link ") + (view.linkUp ? "up" : "down") + ", controllers " +
         controllerText(view.controllers);
}

// The window's last polls as the polls of a check: numbered as the window counts them
// since Start, each with the outcome, reply time and status word the window recorded for
// it. Controllers come from the status word of each reply decoded, never from the lamps,
// which the window clears before every poll.
std::vector<PollResult> windowPolls(const LineView& view) {
  std::vector<PollResult> polls;
  const std::size_t count = view.lastPolls.size();
  const std::uint64_t first = view.sent >= count ? view.sent - count + 1 : 1;
  for (std::size_t i = 0; i < count; ++i) {
    const ViewPoll& seen = view.lastPolls[i];
    PollResult p;
    p.n = static_cast<int>(first + i);
    p.answered = seen.outcome == PollOutcome::Answered;
    p.late = seen.outcome == PollOutcome::Late;
    p.replyMs = seen.replyMs;
    p.status = seen.status;
    if (p.status) p.controllers = controllersOf(*p.status);
    p.garbled = seen.outcome == PollOutcome::Garbled || (p.status && garbledPoll(0, p.status));
    polls.push_back(std::move(p));
  }
  return polls;
}

CheckReport unknown(const PortLabel& label, std::string kind, std::string message) {
  return errorReport(
      label,
      CheckError{
          std::move(kind), label.text() + ": " + std::move(message), CheckState::Unknown, {}});
}

}  // namespace

bool pollsItself(const FetchedLineView& fetched) {
  return fetched.outcome == Outcome::NoWindow || fetched.outcome == Outcome::NoDevice;
}

CheckReport viewReport(const FetchedLineView& fetched, const PortLabel& label,
                       const CheckRules& rules, std::int64_t nowMonoMs, const std::string& user) {
  switch (fetched.outcome) {
    case Outcome::Answered:
      break;
    case Outcome::Unanswered:
      return unknown(label, "view-refused",
                     "the window that polls it (pid " + std::to_string(fetched.pid) +
                         ") tells its view of the line to root, its own user and the device's "
                         "group only, not to the user " +
                         user);
    case Outcome::TimedOut:
      return unknown(
          label, "view-timeout",
          "the window that polls it" +
              (fetched.pid > 0 ? " (pid " + std::to_string(fetched.pid) + ")" : std::string()) +
              " gave no view of the line in time, stopped or hung: " + fetched.detail);
    case Outcome::NoDevice:
    case Outcome::NoWindow:
    case Outcome::Malformed:
    case Outcome::Failed:
      return unknown(label, "view-failed",
                     "the view of the window that polls it cannot be read: " + fetched.detail);
  }

  const LineView& view = fetched.view;
  WindowSource source{fetched.pid, view, std::nullopt};
  if (view.tickMonoMs) source.tickAgeMs = nowMonoMs - *view.tickMonoMs;
  const auto withWindow = [&](CheckReport report) {
    report.window = source;
    return report;
  };

  if (fetched.program == ProgramMatch::Other) {
    return withWindow(unknown(label, "view-unverified",
                              "unverified view: it came from pid " + std::to_string(fetched.pid) +
                                  (fetched.command.empty() ? "" : " (" + fetched.command + ")") +
                                  ", which does not run the brovik program"));
  }
  switch (view.mode) {
    case ViewMode::Idle:
      return withWindow(
          unknown(label, "window-idle",
                  windowText(fetched) + " has it selected and is not polling; " + showsText(view)));
    case ViewMode::PortFailed:
      return withWindow(unknown(
          label, "window-port-failed",
          windowText(fetched) + " could not open it and is not polling; " + showsText(view)));
    case ViewMode::Polling:
    case ViewMode::Sending:
      break;
  }
  if (!fetched.holdsLock) {
    return withWindow(unknown(label, "view-unverified",
                              "unverified view: " + windowText(fetched) +
                                  " says it polls the port, but does not hold its lock"));
  }
  if (source.tickAgeMs && *source.tickAgeMs < 0) {
    return withWindow(unknown(label, "view-failed",
                              "the view of the window that polls it cannot be read: its last "
                              "poll is " +
                                  std::to_string(-*source.tickAgeMs) + " ms in the future"));
  }
  if (!source.tickAgeMs) {
    return withWindow(unknown(label, "view-stale", windowText(fetched) + " has not polled it yet"));
  }
  if (*source.tickAgeMs > kViewStaleAfter.count()) {
    return withWindow(unknown(label, "view-stale",
                              "stale view: " + windowText(fetched) + " has not polled it for " +
                                  secondsText(*source.tickAgeMs)));
  }

  CheckReport report;
  report.label = label;
  report.rules = rules;
  report.polls = windowPolls(view);
  report.pollsPlanned = static_cast<int>(report.polls.size());
  LinkFacts facts;
  facts.silentPolls = view.silentPolls;
  report.verdict = judge(report.polls, facts, rules);
  report.window = source;
  return report;
}

}  // namespace brovik::line
