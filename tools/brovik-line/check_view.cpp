/*
 * Turns the view of the line fetched from a brovik window into a CheckReport, so that a check can
 * judge the window's polls instead of making its own. viewReport passes the view through a fixed
 * row of tests: the outcome of the fetch, the user, the program, the mode, the port's lock and the
 * age of the last poll. The first test that fails gives an UNKNOWN report; a view that passes them
 * is handed to judge. isWindow, pollsItself and viewSquatter answer the question before that:
 * whether the process on the name counts as a window at all.
 */
#include "check_view.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "link/state/frames.h"
#include "port/process/language.h"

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
  return fill(_("the brovik window (pid {1})"), {std::to_string(fetched.pid)});
}

// What the window shows beside its mode: the link, and the controllers lit.
std::string showsText(const LineView& view) {
  return fill(view.linkUp ? _("it shows the link up, controllers {1}")
                          : _("it shows the link down, controllers {1}"),
              {controllerText(view.controllers)});
}

// The window's last polls as the polls of a check: numbered as the window counts them
// since Start, each with the outcome, reply time and status word the window recorded for
// it. Controllers come from the status word of each reply decoded, never from the lamps,
// which the window clears before every poll.
std::vector<PollResult> windowPolls(const LineView& view) {
  std::vector<PollResult> polls;
  const std::size_t count = view.lastPolls.size();
  // The recorded polls are the last ones sent, so their numbers count back from sent: 57 sent and
  // 10 recorded start at 48 and end at 57. Should sent be smaller than the record, the unsigned
  // subtraction would wrap, so numbering starts at 1.
  const std::uint64_t first = view.sent >= count ? view.sent - count + 1 : 1;
  for (std::size_t i = 0; i < count; ++i) {
    const ViewPoll& seen = view.lastPolls[i];
    PollResult p;
    p.n = static_cast<int>(first + i);
    // A poll recorded as Garbled is neither answered nor late here; its flag is set below.
    p.answered = seen.outcome == PollOutcome::Answered;
    p.late = seen.outcome == PollOutcome::Late;
    p.replyMs = seen.replyMs;
    p.status = seen.status;
    if (p.status) p.controllers = controllersOf(*p.status);
    // A poll recorded under another outcome can still be garbled by its status word. The window's
    // record gives no byte count here, so 0 is passed and the question is asked only when there is
    // a status.
    p.garbled = seen.outcome == PollOutcome::Garbled || (p.status && garbledPoll(0, p.status));
    polls.push_back(std::move(p));
  }
  return polls;
}

CheckReport unknown(const PortLabel& label, std::string kind, std::string message) {
  // Puts the port before the message, so callers pass the bare sentence. The kind is a fixed word
  // that is not translated.
  return errorReport(
      label,
      CheckError{
          std::move(kind), label.text() + ": " + std::move(message), CheckState::Unknown, {}});
}

}  // namespace

std::string userNameOf(uid_t uid) {
  // The name is copied into the returned string at once, because getpwuid may reuse its storage at
  // the next call. A uid without a passwd entry gives text such as "uid 1000".
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

namespace {

bool namedUser(uid_t uid, const std::vector<uid_t>& windowUsers) {
  // An empty list means that no user was named, and then every uid passes.
  return windowUsers.empty() ||
         std::find(windowUsers.begin(), windowUsers.end(), uid) != windowUsers.end();
}

// Nothing is known to listen on the name.
bool nobodyOnTheName(const FetchedLineView& fetched) {
  // Without a pid above 0 there is no process to judge, whatever the outcome says.
  return fetched.outcome == Outcome::NoWindow || fetched.outcome == Outcome::NoDevice ||
         fetched.pid <= 0;
}

// Another user's process whose user the reader names: the user vouches for it.
bool vouchedByItsUser(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  // The list must be tested for being non-empty here, since namedUser passes everyone on an empty
  // one; otherwise each process with a hidden program would count as vouched for.
  return fetched.exeHidden && !windowUsers.empty() && namedUser(fetched.uid, windowUsers);
}

}  // namespace

bool isWindow(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  // The outcome is not required to be Answered: a window that refused or timed out is still a
  // window, and it still polls the port.
  if (nobodyOnTheName(fetched) || fetched.outcome == Outcome::NotProgram) return false;
  // With no basis that ties the process to the program, only a named user can stand in for it.
  // With a basis, the user must still be on the list if there is one.
  if (fetched.basis == ProgramBasis::None) return vouchedByItsUser(fetched, windowUsers);
  return namedUser(fetched.uid, windowUsers);
}

bool pollsItself(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers) {
  // The exact opposite of isWindow: where no window is recognised, the check has to poll for
  // itself.
  return !isWindow(fetched, windowUsers);
}

std::optional<ViewSquatter> viewSquatter(const FetchedLineView& fetched,
                                         const std::vector<uid_t>& windowUsers) {
  // Empty both when no process is known on the name and when the process is a window, so a result
  // means that somebody else holds it.
  if (nobodyOnTheName(fetched) || isWindow(fetched, windowUsers)) return std::nullopt;
  ViewSquatter s;
  s.name = fetched.name;
  s.pid = fetched.pid;
  s.user = userNameOf(fetched.uid);
  s.command = fetched.command.empty() ? "?" : fetched.command;
  // The reasons follow the way isWindow failed. A hidden program is told apart from one that was
  // looked at and not recognised, and the hint about --window-user appears only when that list is
  // in use.
  if (fetched.basis == ProgramBasis::None && fetched.exeHidden) {
    s.reason = windowUsers.empty()
                   ? _("its program is hidden from this user, and it holds no lock on the port")
                   : _("its program is hidden from this user, and it holds no lock on the port "
                       "nor runs as a --window-user user");
  } else if (fetched.basis == ProgramBasis::None) {
    s.reason = _("it is not seen to run the brovik program");
  } else {
    s.reason = _("its user is none of the --window-user users");
  }
  return s;
}

std::string squatterText(const ViewSquatter& s) {
  return fill(_("{1} is taken by pid {2} ({3}) of the user {4}, which is no brovik window: {5}; "
                "its view is not gone by"),
              {s.name, std::to_string(s.pid), s.command, s.user, s.reason});
}

CheckReport viewReport(const FetchedLineView& fetched, const PortLabel& label,
                       const CheckRules& rules, std::int64_t nowMonoMs, const std::string& user,
                       const std::vector<uid_t>& windowUsers) {
  // Only an answered fetch has a view to go on with; every other outcome returns here, before
  // fetched.view is read. No window is attached to these reports.
  switch (fetched.outcome) {
    case Outcome::Answered:
      break;
    case Outcome::Unanswered:
      return unknown(label, "view-refused",
                     fill(_("the window that polls it (pid {1}) tells its view of the line to "
                            "root, its own user and the device's group only, not to the user {2}"),
                          {std::to_string(fetched.pid), user}));
    case Outcome::TimedOut:
      return unknown(
          label, "view-timeout",
          fetched.pid > 0
              ? fill(_("the window that polls it (pid {1}) gave no view of the line in time, "
                       "stopped or hung: {2}"),
                     {std::to_string(fetched.pid), fetched.detail})
              : fill(_("the window that polls it gave no view of the line in time, stopped or "
                       "hung: {1}"),
                     {fetched.detail}));
    case Outcome::NoDevice:
    case Outcome::NoWindow:
    case Outcome::NotProgram:
    case Outcome::Malformed:
    case Outcome::Failed:
      return unknown(
          label, "view-failed",
          fill(_("the view of the window that polls it cannot be read: {1}"), {fetched.detail}));
  }

  const LineView& view = fetched.view;
  // The last field says what the view was accepted on. N_ only marks the phrase for translation;
  // it is kept untranslated and translated when the window's lines are printed.
  WindowSource source{fetched.pid, view, std::nullopt, userNameOf(fetched.uid),
                      fetched.basis == ProgramBasis::None && fetched.exeHidden
                          ? std::string(N_("user, named by --window-user"))
                          : std::string(basisName(fetched.basis))};
  // Both times must come from the same monotonic clock, or the age means nothing. It stays empty
  // when the window has not polled.
  if (view.tickMonoMs) source.tickAgeMs = nowMonoMs - *view.tickMonoMs;
  // Attaches the window to refused views as well, so that the output can still tell whose view it
  // was and what it held.
  const auto withWindow = [&](CheckReport report) {
    report.window = source;
    return report;
  };

  // The user is tested before the program: with a list in use, even a process known to run brovik
  // is refused when its user is not on it.
  if (!windowUsers.empty() &&
      std::find(windowUsers.begin(), windowUsers.end(), fetched.uid) == windowUsers.end()) {
    return withWindow(unknown(
        label, "view-unverified",
        fetched.command.empty()
            ? fill(_("unverified view: it came from pid {1} of the user "
                     "{2}, who is none of the --window-user users"),
                   {std::to_string(fetched.pid), userNameOf(fetched.uid)})
            : fill(_("unverified view: it came from pid {1} ({3}) of the "
                     "user {2}, who is none of the --window-user users"),
                   {std::to_string(fetched.pid), userNameOf(fetched.uid), fetched.command})));
  }
  // Reached only by a user that the list allows, or when there is no list. A hidden program passes
  // if the list names its user; a program that was seen and not recognised does not.
  if (fetched.basis == ProgramBasis::None && !vouchedByItsUser(fetched, windowUsers)) {
    return withWindow(unknown(label, "view-unverified",
                              fetched.command.empty()
                                  ? fill(_("unverified view: it came from pid {1}, which does "
                                           "not run the brovik program"),
                                         {std::to_string(fetched.pid)})
                                  : fill(_("unverified view: it came from pid {1} ({2}), which "
                                           "does not run the brovik program"),
                                         {std::to_string(fetched.pid), fetched.command})));
  }
  // A window that is not polling has no current polls to judge, so its last ones are not used.
  // This comes before the lock test, so an idle window is reported as idle whether or not it holds
  // the lock.
  switch (view.mode) {
    case ViewMode::Idle:
      return withWindow(unknown(label, "window-idle",
                                fill(_("{1} has it selected and is not polling; {2}"),
                                     {windowText(fetched), showsText(view)})));
    case ViewMode::PortFailed:
      return withWindow(unknown(label, "window-port-failed",
                                fill(_("{1} could not open it and is not polling; {2}"),
                                     {windowText(fetched), showsText(view)})));
    case ViewMode::Polling:
    case ViewMode::Sending:
      break;
  }
  // A view that claims to be polling must be backed by the port's lock; without it, its polls may
  // not belong to this port.
  if (!fetched.holdsLock) {
    return withWindow(unknown(label, "view-unverified",
                              fill(_("unverified view: {1} says it polls the port, but does "
                                     "not hold its lock"),
                                   {windowText(fetched)})));
  }
  // Must come before the test for staleness: a negative age is below any limit and would pass
  // there as fresh.
  if (source.tickAgeMs && *source.tickAgeMs < 0) {
    return withWindow(unknown(label, "view-failed",
                              fill(_("the view of the window that polls it cannot be read: "
                                     "its last poll is {1} ms in the future"),
                                   {std::to_string(-*source.tickAgeMs)})));
  }
  if (!source.tickAgeMs) {
    return withWindow(
        unknown(label, "view-stale", fill(_("{1} has not polled it yet"), {windowText(fetched)})));
  }
  // An age of exactly kViewStaleAfter still passes; one millisecond more is stale.
  if (*source.tickAgeMs > kViewStaleAfter.count()) {
    return withWindow(unknown(label, "view-stale",
                              fill(_("stale view: {1} has not polled it for {2}"),
                                   {windowText(fetched), secondsText(*source.tickAgeMs)})));
  }

  CheckReport report;
  report.label = label;
  report.rules = rules;
  report.polls = windowPolls(view);
  // The window has no planned number of polls, so the plan is set to the number it recorded.
  report.pollsPlanned = static_cast<int>(report.polls.size());
  LinkFacts facts;
  // The window's own count of silent polls may exceed its record: with 10 polls recorded and 40
  // silent, judge must see 40. The other link facts keep their defaults, so no disconnect, signal
  // or time-out enters the verdict.
  facts.silentPolls = view.silentPolls;
  report.verdict = judge(report.polls, facts, rules);
  report.window = source;
  return report;
}

}  // namespace brovik::line
