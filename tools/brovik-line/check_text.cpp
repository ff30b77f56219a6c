/*
 * Turns a finished CheckReport into lines of text; the judging is done before, and the functions
 * here only read its result. textOutput puts the status line first, then the notes, the polls (or
 * the lines about a window that did the polling) and the summary. The status line joins the state
 * name, the verdict's text and the perfdata. Sentences pass through _ or P_ and then fill, which
 * puts the values at {1}, {2} and so on, while perfdata and state names stay untranslated. A
 * report with an error is cut short: its message replaces the verdict, and there is no perfdata.
 */
#include "check_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "link/state/frame_text.h"
#include "link/state/frames.h"
#include "port/process/language.h"
#include "port/serial/open_failure.h"
#include "time_text.h"

namespace brovik::line {
namespace {

std::string fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A share in percent: whole numbers without decimals, others with one.
std::string percentText(double value) {
  // A value less than 0.05 from a whole number prints without decimals, so 99.96 gives "100" and
  // never "100.0", while 66.67 gives "66.7".
  char text[32];
  const bool whole = std::fabs(value - std::round(value)) < 0.05;
  std::snprintf(text, sizeof text, whole ? "%.0f" : "%.1f", value);
  return text;
}

// count in the form the number asks for: pattern is P_("{1} poll", "{1} polls", count).
std::string counted(const char* pattern, long long count) {
  // The caller has already let P_ choose singular or plural; here only the number is put in. The
  // same count must go to P_ and to this call, or the form and the number disagree.
  return fill(pattern, {std::to_string(count)});
}

std::string pollCount(long long count) {
  return counted(P_("{1} poll", "{1} polls", count), count);
}

std::string byteCount(long long count) {
  return counted(P_("{1} byte", "{1} bytes", count), count);
}

// The device path goes into the stty command as it is, so this needs the path of the port and not
// its display label.
std::string ctsAdvice(const std::string& device) {
  return fill(_("another program may have left hardware flow control on; stty -F {1} -crtscts "
                "switches it off"),
              {device});
}

// "expected 1,2,3,5,8: 5,8 missing, 4 unexpected".
std::string expectText(const Verdict& v, const CheckRules& rules) {
  // Reads rules.expect without a test, so callers must check that it is set. The missing and
  // unexpected lists come ready from judge; with both empty the text stops after the expected
  // controllers.
  std::string text = fill(_("expected {1}"), {controllerText(*rules.expect)});
  std::string amiss;
  if (!v.missing.empty()) amiss = fill(_("{1} missing"), {controllerText(v.missing)});
  if (!v.unexpected.empty()) {
    // The comma goes in only when a missing part stands before it; unexpected controllers alone
    // give "expected 1,2: 3 unexpected".
    if (!amiss.empty()) amiss += ", ";
    amiss += fill(_("{1} unexpected"), {controllerText(v.unexpected)});
  }
  return amiss.empty() ? text : text + ": " + amiss;
}

bool controllersAmiss(const Verdict& v) {
  return !v.missing.empty() || !v.unexpected.empty();
}

// The poll at which the device went away.
std::optional<int> disconnectedAt(const CheckReport& r) {
  // The first poll flagged wins. The result is empty when no poll carries the flag, which can
  // happen although the link facts say disconnected.
  for (const PollResult& p : r.polls) {
    if (p.disconnected) return p.n;
  }
  return std::nullopt;
}

std::string disconnectedText(const CheckReport& r) {
  const std::optional<int> at = disconnectedAt(r);
  // The wording without a poll number covers a device reported gone by the link facts while no
  // poll recorded it.
  return at ? fill(_("disconnected at poll {1}: {2} is gone"),
                   {std::to_string(*at), r.label.text()})
            : fill(_("disconnected: {1} is gone"), {r.label.text()});
}

std::string windowName(const WindowSource& w) {
  return fill(_("the brovik window (pid {1})"), {std::to_string(w.pid)});
}

// "no reply for 23 s" / "no reply since its Start".
std::string silenceText(const WindowSource& w) {
  // An empty age means that no reply has come since the window's Start. Otherwise the integer
  // division drops the fraction: 23900 ms reads as 23 s.
  if (!w.view.replyAgeMs) return _("no reply since its Start");
  return fill(_("no reply for {1} s"), {std::to_string(*w.view.replyAgeMs / 1000)});
}

// Declared ahead of its definition because windowVerdictText falls back on it.
std::string verdictText(const CheckReport& r);

// The status line's text after "DEZ STATE - " for the polls of a window: whose they are,
// and how long the line has been silent when the window counts the link down.
std::string windowVerdictText(const CheckReport& r) {
  // Needs r.window to be set; statusLine calls it only then.
  const WindowSource& w = *r.window;
  std::string text = fill(_("polled by {1}: "), {windowName(w)});
  // With the link down, the length of the silence replaces the counts of verdictText, as the
  // window may have been silent for longer than its few recorded polls can show.
  if (r.verdict.linkDownAtEnd) return text + fill(_("{1}, link down"), {silenceText(w)});
  return text + verdictText(r);
}

// The lines about the window before the summary.
std::vector<std::string> windowLines(const CheckReport& r) {
  const WindowSource& w = *r.window;
  const LineView& view = w.view;
  std::string polls;
  // One letter for each poll in the order the view holds them, so the position in the string is
  // the position in time.
  for (const ViewPoll& p : view.lastPolls) polls += pollLetter(p.outcome);
  std::vector<std::string> lines;
  // TRANSLATORS: {1} is the port, {2} the window, {3} its mode (a word for programs),
  // {4} "N polls", {5} and {6} numbers.
  std::string since =
      fill(_("{1}: polled by {2}, {3}; since its Start {4} sent, {5} answered, "),
           {r.label.text(), windowName(w), viewModeName(view.mode),
            pollCount(static_cast<long long>(view.sent)), std::to_string(view.answered)});
  // Late replies are named only when there are some; the garbled count is always given and closes
  // the sentence, so the comma pieces before it never dangle.
  if (view.late > 0) since += fill(_("{1} late, "), {std::to_string(view.late)});
  since += fill(_("{1} garbled"), {std::to_string(view.garbled)});
  lines.push_back(since);
  if (!polls.empty()) {
    // The plural form follows the number of recorded polls, not view.sent, which counts from the
    // window's Start and can be far larger.
    const long long n = static_cast<long long>(view.lastPolls.size());
    lines.push_back(fill(
        P_("its last {1} poll, oldest first (1 answered, L late, 0 unanswered, G garbled): {2}",
           "its last {1} polls, oldest first (1 answered, L late, 0 unanswered, G garbled): "
           "{2}",
           n),
        {std::to_string(n), polls}));
  }
  // Both ages may be missing, each by itself: a window that has not polled has no tick age, and
  // one that has had no reply has no reply age. The status word is shown only beside a reply.
  const std::string poll = w.tickAgeMs ? fill(_("its last poll {1} s ago"),
                                              {fixed1(static_cast<double>(*w.tickAgeMs) / 1000.0)})
                                       : std::string(_("its last poll none"));
  const std::string reply = view.replyAgeMs
                                ? fill(_("its last reply {1} s ago, status {2}"),
                                       {fixed1(static_cast<double>(*view.replyAgeMs) / 1000.0),
                                        statusWordText(view.statusWord)})
                                : std::string(_("its last reply none since its Start"));
  lines.push_back(poll + ", " + reply);
  if (!w.verifiedBy.empty()) {
    // verifiedBy holds an untranslated key; it is translated here, when it is printed. A new value
    // for it must therefore be marked for translation where it is set.
    lines.push_back(fill(_("the view came from pid {1} of the user {2}, verified by its {3}"),
                         {std::to_string(w.pid), w.user, _(w.verifiedBy.c_str())}));
  }
  return lines;
}

// The status line's text after "DEZ STATE - ".
std::string verdictText(const CheckReport& r) {
  const Verdict& v = r.verdict;
  std::string text;
  // The disconnect stands first and ends in "; ", since either a reason for having no polls or the
  // counts follow it.
  if (v.link.disconnected) text = disconnectedText(r) + "; ";
  // Without polls there are no shares or controllers to tell, so only the reason is given. A
  // signal is named before a time-out when both are set.
  if (v.polls == 0) {
    if (v.link.stopSignal != 0) {
      return text +
             fill(_("interrupted by {1} before the first poll"), {signalName(v.link.stopSignal)});
    }
    if (v.link.timedOutAfter) {
      return text + fill(_("timed out after {1} s before the first poll"),
                         {std::to_string(*v.link.timedOutAfter)});
    }
    return text + _("no poll made");
  }
  text += fill(_("{1}/{2} answered"), {std::to_string(v.answered), std::to_string(v.polls)});
  // The share is added only when some poll went without an answer in time: 9 of 10 reads "9/10
  // answered (90%)", 10 of 10 just "10/10 answered". Late replies are not in v.answered, so they
  // lower this share too.
  if (v.answered < v.polls) text += " (" + percentText(v.answeredPercent) + "%)";
  if (v.late > 0) text += fill(_(", {1} late"), {std::to_string(v.late)});
  // Said only when some reply came during the run: with none, "0/10 answered" tells it already.
  // After a disconnect the leading text explains the silence.
  if (v.answered + v.late > 0 && v.linkDownAtEnd && !v.link.disconnected) {
    text += fill(_(", the last {1} unanswered"), {std::to_string(v.silentAtEnd)});
  }
  if (v.garbled > 0) text += fill(_(", {1} garbled"), {std::to_string(v.garbled)});
  if (v.controllersKnown) {
    // These are the controllers of the last poll that told them, which need not be the last poll
    // of the run.
    text += fill(_(", controllers {1}"), {controllerText(v.lastControllers)});
    if (v.lastControllersLate) text += _(" (from a late reply)");
  }
  if (v.changedAt) {
    text += fill(_(" (changed: {1} at first, {2} at poll {3})"),
                 {controllerText(v.firstControllers), controllerText(v.changedTo),
                  std::to_string(*v.changedAt)});
  }
  // The status line mentions the expectation only when it is not met; the summary gives it either
  // way. The test of r.rules.expect must come first, because expectText dereferences it.
  if (r.rules.expect && controllersAmiss(v)) text += ", " + expectText(v, r.rules);
  if (v.ctsBlockedPolls > 0) text += _(", CTS low with hardware flow control on");
  if (v.outputStuckPolls > 0) text += _(", output stuck in the port");
  if (v.link.stopSignal != 0) {
    text += fill(_(", interrupted by {1}"), {signalName(v.link.stopSignal)});
  }
  if (v.link.timedOutAfter) {
    text += fill(_(", timed out after {1} s"), {std::to_string(*v.link.timedOutAfter)});
  }
  return text;
}

}  // namespace

// The status word and controllers of a poll that read a reply frame.
std::string replyStatusText(const PollResult& poll) {
  // Serves answered and late polls alike. A garbled reply shows its raw status word but no
  // controllers, since bits beyond the last controller make the rest of the word doubtful.
  std::string text;
  if (poll.status) text += "  " + fill(_("status {1}"), {statusWordText(*poll.status)});
  if (poll.garbled) {
    text += "  " + fill(_("garbled: status bits beyond controller {1}"),
                        {std::to_string(kDecodedStations)});
  } else {
    text += "  " + fill(_("controllers {1}"), {controllerText(poll.controllers)});
  }
  return text;
}

std::string pollLine(const PollResult& poll, int total) {
  std::string line = clockText(poll.when) + "  " +
                     fill(_("poll {1}/{2}"), {std::to_string(poll.n), std::to_string(total)}) +
                     "  ";
  // An answered poll may lack a reply time, which is then left out.
  if (poll.answered) {
    line += _("answered");
    if (poll.replyMs) line += "  " + fill(_("reply {1} ms"), {fixed1(*poll.replyMs)});
    line += replyStatusText(poll);
  } else if (poll.late) {
    // Without lateMs there is no time to give: the reply was already waiting when the request went
    // out.
    line += poll.lateMs
                ? fill(_("late: the reply came {1} ms after the request"), {fixed1(*poll.lateMs)})
                : std::string(_("late: the reply was waiting before the request"));
    line += replyStatusText(poll);
  } else {
    line += _("no answer");
    // The most telling cause comes first: a device gone, then another failed transfer, then bytes
    // without a reply frame. Plain silence gets no bracket at all.
    if (poll.disconnected) {
      line += "  (" + fill(_("disconnected: {1}"), {poll.failure}) + ")";
    } else if (!poll.failure.empty()) {
      line += "  (" + poll.failure + ")";
    } else if (poll.bytes > 0) {
      line +=
          "  (" +
          fill(_("garbled: {1}, no reply frame"), {byteCount(static_cast<long long>(poll.bytes))}) +
          ")";
    }
  }
  if (poll.ctsBlocked())
    line += std::string("  [") + _("CTS low with hardware flow control on") + "]";
  // Appended whatever the outcome was, since a request still in the queue can explain why no
  // answer came.
  if (poll.outputQueued > 0) {
    line += "  [" + fill(_("{1} still queued for output"), {byteCount(poll.outputQueued)}) + "]";
  }
  return line;
}

std::string pollDiagnostics(const PollResult& poll) {
  std::string line = "    ";
  // The "line:" prefix belongs to whichever part comes first, so both branches carry it in their
  // own whole sentence for the translators. The stale bytes are counted apart from poll.bytes.
  if (poll.drained > 0) {
    line += fill(P_("line: {1} stale byte thrown away before the request, ",
                    "line: {1} stale bytes thrown away before the request, ",
                    static_cast<long long>(poll.drained)),
                 {std::to_string(poll.drained)});
    line += fill(_("{1} read"), {byteCount(static_cast<long long>(poll.bytes))});
  } else {
    line += fill(_("line: {1} read"), {byteCount(static_cast<long long>(poll.bytes))});
  }
  if (!poll.received.empty()) line += " (" + hexText(poll.received) + ")";
  if (poll.gapMs) line += ", " + fill(_("longest gap {1} ms"), {fixed1(*poll.gapMs)});
  line += ", ";
  // Three cases: no value means the state of CTS is not known, which must not be read as low.
  line += poll.clearToSend ? (*poll.clearToSend ? _("CTS high") : _("CTS low")) : _("CTS unknown");
  line += ", ";
  line += poll.hardwareFlowControl ? _("hardware flow control on") : _("hardware flow control off");
  line += ", " + fill(_("{1} queued for output"), {byteCount(poll.outputQueued)});
  if (poll.outputStalled) line += _(", the write gave up");
  return line;
}

std::vector<std::string> summaryLines(const CheckReport& r) {
  const Verdict& v = r.verdict;
  std::vector<std::string> lines;
  // The wait is told even when the check then failed, so this comes before the return on an error.
  if (r.waitedSeconds > 0.0) {
    lines.push_back(r.waitedFor.empty()
                        ? fill(_("waited {1} s for the port"), {fixed1(r.waitedSeconds)})
                        : fill(_("waited {1} s for the port, held by {2}"),
                               {fixed1(r.waitedSeconds), holdersText(r.waitedFor)}));
  }
  // With an error there are no results to sum up; the message itself stands in the status line.
  if (r.error) return lines;
  // TRANSLATORS: {1} is the port, {2} "N polls", {3} to {5} numbers.
  std::string counts = fill(_("{1}: {2}, {3} answered, "),
                            {r.label.text(), pollCount(v.polls), std::to_string(v.answered)});
  if (v.late > 0) counts += fill(_("{1} late, "), {std::to_string(v.late)});
  // Unanswered is what remains: 10 polls with 7 answered and 1 late leave 2. Garbled polls are not
  // subtracted, because they overlap the other counts: one with a reply frame is also answered or
  // late, one without is also unanswered.
  counts += fill(_("{1} unanswered, {2} garbled"),
                 {std::to_string(v.polls - v.answered - v.late), std::to_string(v.garbled)});
  lines.push_back(counts);
  // judge sets the median, minimum and maximum together, so testing the median covers the other
  // two. Late replies are not among these times.
  if (v.medianMs) {
    lines.push_back(fill(_("reply time: median {1} ms, min {2} ms, max {3} ms"),
                         {fixed1(*v.medianMs), fixed1(*v.minMs), fixed1(*v.maxMs)}));
  }
  if (v.controllersKnown) {
    std::string line = _("controllers: ");
    // changedTo is the first differing set and lastControllers the final one; they can differ when
    // the controllers changed more than once, so both are printed.
    if (v.changedAt) {
      line += fill(_("{1} at the first answer; {2} at poll {3}; {4} at the last"),
                   {controllerText(v.firstControllers), controllerText(v.changedTo),
                    std::to_string(*v.changedAt), controllerText(v.lastControllers)});
    } else {
      line += controllerText(v.lastControllers);
    }
    if (v.lastControllersLate) line += _(", from a late reply");
    if (r.rules.expect) line += " (" + expectText(v, r.rules) + ")";
    // Replies came but none told the controllers. The condition on the counts matches the one
    // under which judge fills v.missing, so expectText has its list here; with no reply at all the
    // line is left out.
    lines.push_back(line);
  } else if (r.rules.expect && v.answered + v.late > 0) {
    lines.push_back(
        fill(_("controllers: unknown, every answer was garbled ({1})"), {expectText(v, r.rules)}));
  }
  // A disconnect replaces the usual link line, whose count of silent polls would hide the cause.
  // Without polls and without a disconnect, nothing is said of the link.
  if (v.link.disconnected) {
    lines.push_back(fill(_("link: down, {1}"), {disconnectedText(r)}));
  } else if (v.polls > 0) {
    lines.push_back(
        v.linkDownAtEnd
            ? fill(P_("link: down at the end, the last {1} poll unanswered",
                      "link: down at the end, the last {1} polls unanswered", v.silentAtEnd),
                   {std::to_string(v.silentAtEnd)})
            : std::string(_("link: up at the end")));
  }
  if (v.ctsBlockedPolls > 0) {
    lines.push_back(fill(_("line: CTS low with hardware flow control (CRTSCTS) on at {1}: the "
                           "port holds back what it should send; {2}"),
                         {pollCount(v.ctsBlockedPolls), ctsAdvice(r.label.device)}));
  }
  if (v.outputStuckPolls > 0) {
    lines.push_back(fill(_("line: the port held back its output at {1} (flow control, output "
                           "stopped by the far end, or a stuck UART or adapter)"),
                         {pollCount(v.outputStuckPolls)}));
  }
  if (v.link.stopSignal != 0) {
    lines.push_back(
        fill(_("stopped by {1} after {2}"), {signalName(v.link.stopSignal), pollCount(v.polls)}));
  }
  if (v.link.timedOutAfter) {
    lines.push_back(fill(_("timed out after {1} s, after {2}"),
                         {std::to_string(*v.link.timedOutAfter), pollCount(v.polls)}));
  }
  return lines;
}

// Each item has the plugin form label=value;warning;critical;minimum;maximum, with empty fields
// kept as bare semicolons. 9 of 10 answered under the default ranges starts
// "answered=90%;100:;1:;0;100 polls=10;;;0".
std::string perfdata(const CheckReport& r) {
  if (r.error) return "";
  const Verdict& v = r.verdict;
  if (v.polls == 0) return "";
  // "U" is the plugin convention for an undetermined value. A 0 here would be recorded as a real
  // reply time or as no controllers present.
  const std::string reply = v.medianMs ? fixed1(*v.medianMs) + "ms" : "U";
  const std::string controllers =
      v.controllersKnown ? std::to_string(v.lastControllers.size()) : "U";
  return "answered=" + percentText(v.answeredPercent) + "%;" + r.rules.warning.text() + ";" +
         r.rules.critical.text() + ";0;100 polls=" + std::to_string(v.polls) +
         ";;;0 garbled=" + std::to_string(v.garbled) + ";;;0 late=" + std::to_string(v.late) +
         ";;;0 controllers=" + controllers + ";;;0;" + std::to_string(kDecodedStations) +
         " reply=" + reply + ";;;0";
}

std::string statusLine(const CheckReport& r) {
  // The state comes from r.state() and not from the verdict, so that an error's own state counts
  // too.
  std::string line = std::string(kServiceName) + " " + stateName(r.state()) + " - ";
  if (r.error) return line + r.error->message;
  line += r.window ? windowVerdictText(r) : verdictText(r);
  const std::string data = perfdata(r);
  // The bar separates text from perfdata for the monitoring system and is left out when there is
  // no data to follow it.
  return data.empty() ? line : line + " | " + data;
}

std::vector<std::string> textOutput(const CheckReport& r, bool quiet, bool verbose) {
  std::vector<std::string> lines{statusLine(r)};
  // Quiet wins over verbose: the status line is then the whole output.
  if (quiet) return lines;
  for (const std::string& note : r.notes) lines.push_back(note);
  if (r.window) {
    // A window's polls carry no times nor bytes of their own: the window's lines tell them.
    for (std::string& line : windowLines(r)) lines.push_back(std::move(line));
  } else {
    // The larger of the two keeps a poll from being numbered beyond its total, as in "poll 11/10".
    // A run that ended early still shows the number planned.
    const int total = std::max(r.pollsPlanned, static_cast<int>(r.polls.size()));
    for (const PollResult& p : r.polls) {
      lines.push_back(pollLine(p, total));
      if (verbose) lines.push_back(pollDiagnostics(p));
    }
  }
  for (std::string& line : summaryLines(r)) lines.push_back(std::move(line));
  // The rules are repeated in verbose output so that a reader can follow why a state was given. An
  // error was not reached through thresholds, so they are left out then.
  if (verbose && !r.error) {
    std::string rules = fill(_("thresholds on the answered share: warning {1}, critical {2}"),
                             {r.rules.warning.text(), r.rules.critical.text()});
    if (r.rules.expect) {
      rules +=
          fill(_("; controllers expected {1} ({2} when amiss)"),
               {controllerText(*r.rules.expect),
                stateName(r.rules.expectCritical ? CheckState::Critical : CheckState::Warning)});
    }
    lines.push_back(rules + fill(_("; time-out {1} s"), {std::to_string(r.timeoutSeconds)}));
  }
  return lines;
}

}  // namespace brovik::line
