#include "check_view.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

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
// since Start, the status word and controllers on the last answered one (the reply that
// the window decoded last).
std::vector<PollResult> windowPolls(const LineView& view) {
  std::vector<PollResult> polls;
  const std::size_t count = view.lastPolls.size();
  const std::uint64_t first = view.sent >= count ? view.sent - count + 1 : 1;
  const auto silent = static_cast<std::size_t>(view.silentPolls);
  for (std::size_t i = 0; i < count; ++i) {
    PollResult p;
    p.n = static_cast<int>(first + i);
    p.answered = view.lastPolls[i];
    if (p.answered && silent < count && i == count - 1 - silent) {
      p.status = view.statusWord;
      p.controllers = view.controllers;
      p.garbled = isGarbled(0, true, p.status);
    }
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

std::string userNameOf(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

namespace {

bool namedUser(uid_t uid, const std::vector<uid_t>& windowUsers) {
  return windowUsers.empty() ||
         std::find(windowUsers.begin(), windowUsers.end(), uid) != windowUsers.end();
}

// Nothing is known to listen on the name.
bool nobodyOnTheName(const FetchedLineView& fetched) {
  return fetched.outcome == Outcome::NoWindow || fetched.outcome == Outcome::NoDevice ||
         fetched.pid <= 0;
}

// Another user's process whose user the reader names: the user vouches for it.
bool vouchedByItsUser(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  return fetched.exeHidden && !windowUsers.empty() && namedUser(fetched.uid, windowUsers);
}

}  // namespace

bool isWindow(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  if (nobodyOnTheName(fetched) || fetched.outcome == Outcome::NotProgram) return false;
  if (fetched.basis == ProgramBasis::None) return vouchedByItsUser(fetched, windowUsers);
  return namedUser(fetched.uid, windowUsers);
}

bool pollsItself(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  return !isWindow(fetched, windowUsers);
}

std::optional<ViewSquatter> viewSquatter(const FetchedLineView& fetched,
                                         const std::vector<uid_t>& windowUsers) {
  if (nobodyOnTheName(fetched) || isWindow(fetched, windowUsers)) return std::nullopt;
  ViewSquatter s;
  s.name = fetched.name;
  s.pid = fetched.pid;
  s.user = userNameOf(fetched.uid);
  s.command = fetched.command.empty() ? "?" : fetched.command;
  if (fetched.basis == ProgramBasis::None && fetched.exeHidden) {
    s.reason = "its program is hidden from this user, and it holds no lock on the port" +
               std::string(windowUsers.empty() ? "" : " nor runs as a --window-user user");
  } else if (fetched.basis == ProgramBasis::None) {
    s.reason = "it is not seen to run the brovik program";
  } else {
    s.reason = "its user is none of the --window-user users";
  }
  return s;
}

std::string squatterText(const ViewSquatter& s) {
  return s.name + " is taken by pid " + std::to_string(s.pid) + " (" + s.command +
         ") of the user " + s.user + ", which is no brovik window: " + s.reason +
         "; its view is not gone by";
}

CheckReport viewReport(const FetchedLineView& fetched, const PortLabel& label,
                       const CheckRules& rules, std::int64_t nowMonoMs, const std::string& user,
                       const std::vector<uid_t>& windowUsers) {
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
    case Outcome::NotProgram:
    case Outcome::Malformed:
    case Outcome::Failed:
      return unknown(label, "view-failed",
                     "the view of the window that polls it cannot be read: " + fetched.detail);
  }

  const LineView& view = fetched.view;
  WindowSource source{fetched.pid, view, std::nullopt, userNameOf(fetched.uid),
                      fetched.basis == ProgramBasis::None && fetched.exeHidden
                          ? std::string("user, named by --window-user")
                          : std::string(basisName(fetched.basis))};
  if (view.tickMonoMs) source.tickAgeMs = nowMonoMs - *view.tickMonoMs;
  const auto withWindow = [&](CheckReport report) {
    report.window = source;
    return report;
  };

  if (!windowUsers.empty() &&
      std::find(windowUsers.begin(), windowUsers.end(), fetched.uid) == windowUsers.end()) {
    return withWindow(unknown(label, "view-unverified",
                              "unverified view: it came from pid " + std::to_string(fetched.pid) +
                                  (fetched.command.empty() ? "" : " (" + fetched.command + ")") +
                                  " of the user " + userNameOf(fetched.uid) +
                                  ", who is none of the --window-user users"));
  }
  if (fetched.basis == ProgramBasis::None && !vouchedByItsUser(fetched, windowUsers)) {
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
