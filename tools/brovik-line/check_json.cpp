/*
 * Turns a check's report into one JSON document. jsonDocument builds the nested parts first, each
 * as a string of finished JSON, and joins them with raw, which takes JSON as it is, while text
 * takes plain strings. The helpers only read the report and share no state, so their order matters
 * only for the order of the members. The window, error and squatter members are written in every
 * document, as null when the report has none.
 */
#include "check_json.h"

#include "check_text.h"
#include "json.h"
#include "link/state/frame_text.h"
#include "time_text.h"

namespace brovik::line {
namespace {

std::string windowJson(const WindowSource& w) {
  const LineView& view = w.view;
  std::string polls;
  // One letter for each poll, joined in the order in which the view holds them.
  for (const ViewPoll& p : view.lastPolls) polls += pollLetter(p.outcome);
  JsonObject o;
  o.integer("pid", w.pid).text("mode", viewModeName(view.mode));
  o.text("last_polls", polls);
  o.integer("sent", static_cast<long long>(view.sent));
  o.integer("answered", static_cast<long long>(view.answered));
  o.integer("late", static_cast<long long>(view.late));
  o.integer("garbled", static_cast<long long>(view.garbled));
  o.integer("silent_polls", view.silentPolls).boolean("link_up", view.linkUp);
  // Passed on as an optional, so that an age not known stays apart from an age of 0 ms.
  o.optionalInteger("reply_age_ms",
                    view.replyAgeMs ? std::optional<long long>(*view.replyAgeMs) : std::nullopt);
  o.raw("controllers", jsonArray(view.controllers));
  o.text("status_word", statusWordText(view.statusWord));
  o.optionalInteger("tick_age_ms",
                    w.tickAgeMs ? std::optional<long long>(*w.tickAgeMs) : std::nullopt);
  o.optionalText("user", w.user).optionalText("verified_by", w.verifiedBy);
  return o.str();
}

// Does not depend on the window or the error: jsonDocument writes it beside either, or beside the
// check's own polls.
std::string squatterJson(const ViewSquatter& s) {
  JsonObject o;
  o.text("name", s.name).integer("pid", s.pid).text("user", s.user).text("command", s.command);
  o.text("reason", s.reason);
  return o.str();
}

std::string pollJson(const PollResult& poll) {
  JsonObject o;
  o.integer("n", poll.n).text("time", isoTime(poll.when));
  o.boolean("answered", poll.answered).boolean("late", poll.late);
  o.boolean("garbled", poll.garbled);
  o.optionalNumber("reply_ms", poll.replyMs, 1);
  o.optionalNumber("late_ms", poll.lateMs, 1);
  o.optionalNumber("gap_ms", poll.gapMs, 1);
  o.optionalNumber("read_ms", poll.readMs, 1);
  o.optionalInteger("status", poll.status ? std::optional<long long>(*poll.status) : std::nullopt);
  o.raw("controllers", jsonArray(poll.controllers));
  o.integer("bytes", static_cast<long long>(poll.bytes)).text("received", hexText(poll.received));
  o.integer("drained", static_cast<long long>(poll.drained));
  o.optionalText("error", poll.failure).boolean("disconnected", poll.disconnected);
  o.boolean("cts_blocked", poll.ctsBlocked());
  // Three cases: true, false, or null when the poll holds no state of CTS. Null must not become
  // false, which would read as a line that is not clear to send.
  if (poll.clearToSend)
    o.boolean("cts", *poll.clearToSend);
  else
    o.null("cts");
  o.boolean("hardware_flow_control", poll.hardwareFlowControl);
  o.integer("output_queued", poll.outputQueued).boolean("output_stalled", poll.outputStalled);
  return o.str();
}

// Takes its counts from the verdict, not from r.polls, so it also serves a report whose polls
// array is left empty because a window was judged.
std::string summaryJson(const CheckReport& r) {
  const Verdict& v = r.verdict;
  JsonObject o;
  o.integer("polls", v.polls).integer("answered", v.answered);
  o.number("answered_percent", v.answeredPercent, 1);
  o.integer("late", v.late).number("replied_percent", v.repliedPercent, 1);
  // A late reply is neither answered nor unanswered: of 10 polls with 7 answered and 2 late, 1 is
  // unanswered. Garbled polls are a separate count and are not subtracted.
  o.integer("unanswered", v.polls - v.answered - v.late).integer("garbled", v.garbled);
  // With no polls made, link_up is false even though no loss was seen: the link counts as up only
  // on the evidence of at least one poll.
  o.integer("silent_at_end", v.silentAtEnd)
      .boolean("link_up", v.polls > 0 && !v.linkDownAtEnd && !v.link.disconnected);
  // Null means that the controllers are not known, which a reader must keep apart from an empty
  // array, a known list with none in it.
  o.raw("controllers", v.controllersKnown ? jsonArray(v.lastControllers) : "null");
  // False also when the controllers are not known, so it says something only beside a controllers
  // array.
  o.boolean("controllers_from_late_reply", v.controllersKnown && v.lastControllersLate);
  o.optionalInteger("controllers_changed_at",
                    v.changedAt ? std::optional<long long>(*v.changedAt) : std::nullopt);
  o.raw("missing", jsonArray(v.missing)).raw("unexpected", jsonArray(v.unexpected));
  o.optionalNumber("reply_ms_median", v.medianMs, 1);
  o.optionalNumber("reply_ms_min", v.minMs, 1);
  o.optionalNumber("reply_ms_max", v.maxMs, 1);
  o.integer("cts_blocked_polls", v.ctsBlockedPolls);
  o.integer("output_stuck_polls", v.outputStuckPolls);
  o.boolean("disconnected", v.link.disconnected);
  // A stopSignal of 0 stands for no signal; signalName is asked only for a real one.
  o.boolean("interrupted", v.link.stopSignal != 0);
  o.optionalText("signal", v.link.stopSignal != 0 ? signalName(v.link.stopSignal) : "");
  o.boolean("timed_out", v.link.timedOutAfter.has_value());
  o.number("waited_for_port_s", r.waitedSeconds, 1);
  return o.str();
}

}  // namespace

std::string jsonDocument(const CheckReport& r) {
  std::vector<std::string> polls;
  // A window's polls are in its own member, as it tells them.
  if (!r.window) {
    for (const PollResult& p : r.polls) polls.push_back(pollJson(p));
  }
  JsonObject thresholds;
  thresholds.text("warning", r.rules.warning.text()).text("critical", r.rules.critical.text());
  // Null when no controllers were expected, so that "no expectation" differs from a list.
  thresholds.raw("expect", r.rules.expect ? jsonArray(*r.rules.expect) : "null");
  thresholds.boolean("expect_critical", r.rules.expectCritical);
  thresholds.integer("timeout_s", r.timeoutSeconds);
  // The JSON literal null, not a string: it goes through raw below and stays unless the report has
  // an error.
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
  // Both members come from r.state(), so the name and the exit code cannot disagree.
  o.text("state", stateName(r.state())).integer("exit", exitCode(r.state()));
  o.text("status_line", statusLine(r));
  o.optionalText("port", r.label.port).optionalText("device", r.label.device);
  o.raw("thresholds", thresholds.str());
  o.raw("polls", jsonRawArray(polls));
  // Written for an error too; the judged member tells whether a reader may take its counts as a
  // result.
  o.raw("summary", summaryJson(r));
  o.raw("error", error);
  // A report with both an error and a window shows the window here, yet judged is then "none", as
  // the error is tested first.
  o.raw("window", r.window ? windowJson(*r.window) : "null");
  o.raw("view_squatter", r.squatter ? squatterJson(*r.squatter) : "null");
  // Whose polls the verdict judged: a window's, the check's own, or none (an error).
  o.text("judged", r.error ? "none" : r.window ? "window" : "polls");
  return o.str();
}

}  // namespace brovik::line
