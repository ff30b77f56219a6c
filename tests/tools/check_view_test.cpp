// A check of a port that a brovik window polls: the window's view, as fetched, judged and
// told. No socket, no clock: the fetch's result and the time are given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_report.h"
#include "check_view.h"
#include "common/on_fakes.h"
#include "link/state/frames.h"
#include "link/state/line_view_recorder.h"

namespace brovik::line {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = FetchedLineView::Outcome;

constexpr std::int64_t kNow = 5'000'000;
constexpr std::int64_t kTickMs = 560;

// A window's view as the window records it: its real handlers on fakes, the real recorder
// around each poll tick and after each refresh, the gateway played from a script, one
// letter a poll: '1' a reply within the poll's read lighting 1,3,5 (0x0015); 'c' one
// lighting 1,3 (0x0005); 'L' the reply of an earlier poll waiting before the request
// (late); '0' silence; 'G' bytes without a reply frame. Polls before the script ('1's)
// number the scripted ones as a window long started does. The last tick is lastTickAgo
// before kNow; stop: the operator pressed Stop after the script, and idleTicks ticks came
// after; sending: then a one-shot send runs, and the view is taken during its pause.
struct Window {
  std::string script;
  int before = 114;
  std::int64_t lastTickAgo = 300;
  bool stop = false;
  bool openFails = false;
  int idleTicks = 0;
  bool sending = false;
};

LineView recordedView(const Window& w) {
  brovik::testing::OnFakes fakes;
  LineViewRecorder recorder;
  const std::string polls = std::string(static_cast<std::size_t>(w.before), '1') + w.script;
  std::size_t at = 0;
  fakes.port.gateway = [&](std::vector<std::uint8_t>& out) {
    const char c = polls.at(at++);
    if (c == '1' || c == 'L') out = encodeReply(0x0015);
    if (c == 'c') out = encodeReply(0x0005);
    if (c == 'G') out = {0x55, 0x10, 0x02, 0x04, 0x01};
    return PortError{};
  };
  for (const char c : polls) fakes.port.waitingBytes.push_back(c == 'L' ? 7 : 0);
  fakes.port.openFails = w.openFails;
  const auto n = static_cast<std::int64_t>(polls.size()) + w.idleTicks;
  const auto refresh = [&] {
    fakes.monitor.Timer1Timer();
    recorder.afterRefresh(fakes.state, fakes.view.position);
  };
  fakes.monitor.StartClick();
  refresh();
  for (std::int64_t i = 0; i < n; ++i) {
    if (i == static_cast<std::int64_t>(polls.size()) && (w.stop || w.idleTicks > 0))
      fakes.monitor.StopClick();
    recorder.beforePollTick(fakes.state);
    const std::optional<PollStep> poll = fakes.monitor.Timer2Timer();
    recorder.afterPollTick(poll, fakes.state, kNow - w.lastTickAgo - kTickMs * (n - 1 - i));
  }
  if (w.stop && w.idleTicks == 0) fakes.monitor.StopClick();
  std::optional<LineView> during;
  if (w.sending) {
    fakes.clock.onPause = [&] {
      if (during) return;
      refresh();
      during = recorder.view(kNow);
    };
    fakes.monitor.Button2Click();
    return *during;
  }
  refresh();
  return recorder.view(kNow);
}

// A window that polls COM2 and holds its lock.
FetchedLineView polling(const Window& w) {
  FetchedLineView f;
  f.outcome = Outcome::Answered;
  f.pid = 7472;
  f.holdsLock = true;
  f.program = ProgramMatch::Same;
  f.command = "brovik";
  f.view = recordedView(w);
  f.view.device = "/dev/ttyUSB0";
  return f;
}

FetchedLineView polling(const std::string& script) {
  return polling(Window{script});
}

const PortLabel kLabel{"COM2", "/dev/ttyUSB0"};

CheckReport reportOf(const FetchedLineView& f, const CheckRules& rules = {}) {
  return viewReport(f, kLabel, rules, kNow, "nagios");
}

struct Case {
  const char* name;
  FetchedLineView fetched;
  CheckState state;
  std::string status;  // the start of the status line
};

TEST(CheckView, TheWindowsViewIsJudgedOrRefusedWithTheReason) {
  const auto with = [](FetchedLineView f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"every poll answered", polling("1111111111"), CheckState::Ok,
       "DEZ OK - polled by the brovik window (pid 7472): 10/10 answered, controllers 1,3,5 | "
       "answered=100%;100:;1:;0;100 polls=10;;;0 garbled=0;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=U;;;0"},
      {"one missed, the link up", polling("1111101111"), CheckState::Warning,
       "DEZ WARNING - polled by the brovik window (pid 7472): 9/10 answered (90%), controllers "
       "1,3,5 |"},
      {"one poll since Start", polling(Window{"1", 0}), CheckState::Ok,
       "DEZ OK - polled by the brovik window (pid 7472): 1/1 answered"},
      {"the gateway silent for 23 s", polling(std::string(41, '0')), CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply for 23 s, link down | "
       "answered=0%"},
      {"the last two unanswered", polling("1111111100"), CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply for 1 s, link down |"},
      {"no reply since Start", polling(Window{"0000", 0}), CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply since its Start, link "
       "down"},
      {"another user's window, its name the program's",
       with(polling("1111111111"), [](auto& f) { f.program = ProgramMatch::Hidden; }),
       CheckState::Ok, "DEZ OK - polled by the brovik window (pid 7472): 10/10 answered"},
      {"stale: no tick for 7 s", polling(Window{"1111111111", 114, 7'300}), CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): stale view: the brovik window (pid 7472) has not "
       "polled it for 7.3 s"},
      {"a tick just inside the limit", polling(Window{"1111111111", 114, 5'000}), CheckState::Ok,
       "DEZ OK - polled by"},
      // The ticks of a window that does not poll are no polls: its last polls are 10 idle
      // ticks old when a one-shot send makes it look busy.
      {"a send after idle ticks: stale",
       polling(Window{"1111111111", 114, 300, true, false, 10, true}), CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): stale view: the brovik window (pid 7472) has not "
       "polled it for 5.9 s"},
      {"no tick yet", polling(Window{"", 0}), CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) has not polled it yet"},
      {"idle", polling(Window{"1", 0, 300, true}), CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) has it selected and is "
       "not polling; it shows the link up, controllers 1,3,5"},
      {"its port failed",
       with(polling(Window{"", 0, 300, false, true}), [](auto& f) { f.holdsLock = false; }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) could not open it and "
       "is not polling; it shows the link down, controllers none"},
      {"another program answers",
       with(polling("1111111111"),
            [](auto& f) {
              f.program = ProgramMatch::Other;
              f.command = "python3";
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): unverified view: it came from pid 7472 (python3), "
       "which does not run the brovik program"},
      {"a window without the port's lock",
       with(polling("000000000000"), [](auto& f) { f.holdsLock = false; }), CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): unverified view: the brovik window (pid 7472) says it "
       "polls the port, but does not hold its lock"},
      {"no view for this user",
       with(FetchedLineView{},
            [](auto& f) {
              f.outcome = Outcome::Unanswered;
              f.pid = 7472;
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the window that polls it (pid 7472) tells its view of "
       "the line to root, its own user and the device's group only, not to the user nagios"},
      {"a stopped window",
       with(FetchedLineView{},
            [](auto& f) {
              f.outcome = Outcome::TimedOut;
              f.pid = 7472;
              f.detail = "no view from @brovik/line/188:0 within 2000 ms";
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the window that polls it (pid 7472) gave no view of "
       "the line in time, stopped or hung: no view from @brovik/line/188:0 within 2000 ms"},
      {"garbage",
       with(FetchedLineView{},
            [](auto& f) {
              f.outcome = Outcome::Malformed;
              f.detail = "@brovik/line/188:0: line 1 is not format=brovik-line-view";
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the view of the window that polls it cannot be "
       "read: @brovik/line/188:0: line 1 is not format=brovik-line-view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckReport r = reportOf(c.fetched);
    EXPECT_EQ(r.state(), c.state);
    EXPECT_THAT(statusLine(r), StartsWith(c.status));
  }
}

TEST(CheckView, ThePollsAreTheWindowsNumberedAsItCountsThem) {
  const CheckReport r = reportOf(polling("1111111100"));
  ASSERT_EQ(r.polls.size(), 10u);
  EXPECT_EQ(r.polls.front().n, 115);
  EXPECT_EQ(r.polls.back().n, 124);
  // Each answered poll carries the status word of its own reply.
  EXPECT_EQ(r.polls[6].status, 0x0015);
  EXPECT_EQ(r.polls[7].status, 0x0015);
  EXPECT_FALSE(r.polls[8].status);
  EXPECT_EQ(r.verdict.silentAtEnd, 2);
  EXPECT_TRUE(r.verdict.linkDownAtEnd);
}

// The window clears its lamps before every poll: a check that took the controllers from
// them found none after one missed poll. They come from the replies' status words.
TEST(CheckView, ControllersComeFromTheLastReplyDecodedNeverFromTheLamps) {
  CheckRules rules;
  rules.warning = *ThresholdRange::parse("50:");
  rules.expect = std::vector<int>{1, 3, 5};
  rules.expectCritical = true;
  struct Row {
    const char* script;
    CheckState state;
    const char* status;
  };
  const Row rows[] = {
      {"1111111110", CheckState::Ok,
       "DEZ OK - polled by the brovik window (pid 7472): 9/10 answered (90%), controllers 1,3,5 |"},
      {"1111111G10", CheckState::Ok,
       "DEZ OK - polled by the brovik window (pid 7472): 8/10 answered (80%), 1 garbled, "
       "controllers 1,3,5 |"},
      {"111111111c", CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): 10/10 answered, controllers 1,3 "
       "(changed: 1,3,5 at first, 1,3 at poll 124), expected 1,3,5: 5 missing |"},
      {"LLLLLLLLLL", CheckState::Warning,
       "DEZ WARNING - polled by the brovik window (pid 7472): 0/10 answered (0%), 10 late, "
       "controllers 1,3,5 (from a late reply) | answered=0%;50:;1:;0;100 polls=10;;;0 "
       "garbled=0;;;0 late=10;;;0 controllers=3;;;0;14 reply=U;;;0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    const CheckReport r = reportOf(polling(row.script), rules);
    EXPECT_EQ(r.state(), row.state);
    EXPECT_THAT(statusLine(r), StartsWith(row.status));
  }
}

TEST(CheckView, ALastPollAfterTheChecksNowIsMalformed) {
  const CheckReport r = viewReport(polling("1111111111"), kLabel, {}, kNow - 1'000, "nagios");
  EXPECT_EQ(r.state(), CheckState::Unknown);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, "view-failed");
  EXPECT_THAT(r.error->message, HasSubstr("700 ms in the future"));
}

TEST(CheckView, TheCheckRulesApplyToTheWindowsPolls) {
  CheckRules rules;
  rules.expect = std::vector<int>{1, 3, 5, 8};
  rules.expectCritical = true;
  EXPECT_EQ(reportOf(polling("1111111111"), rules).state(), CheckState::Critical);
  rules.expect = std::vector<int>{1, 3, 5};
  EXPECT_EQ(reportOf(polling("1111111111"), rules).state(), CheckState::Ok);
  rules.warning = *ThresholdRange::parse("50:");
  EXPECT_EQ(reportOf(polling("1011101111"), rules).state(), CheckState::Ok);
}

TEST(CheckView, TheLongOutputAndTheJsonTellTheWindow) {
  const CheckReport r = reportOf(polling("1111111100"));
  const std::vector<std::string> lines = textOutput(r, false, true);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1],
            "COM2 (/dev/ttyUSB0): polled by the brovik window (pid 7472), polling; since its "
            "Start 124 polls sent, 122 answered, 0 garbled");
  EXPECT_EQ(lines[2],
            "its last 10 polls, oldest first (1 answered, L late, 0 unanswered, G garbled): "
            "1111111100");
  EXPECT_EQ(lines[3], "its last poll 0.3 s ago, its last reply 1.4 s ago, status 0x0015");
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("  poll ")));

  const std::string json = jsonDocument(r);
  EXPECT_THAT(json, HasSubstr("\"polls\":[]"));
  EXPECT_THAT(json,
              HasSubstr("\"window\":{\"pid\":7472,\"mode\":\"polling\",\"last_polls\":"
                        "\"1111111100\",\"sent\":124,\"answered\":122,\"late\":0,\"garbled\":0,"
                        "\"silent_polls\":2,\"link_up\":false,\"reply_age_ms\":1420,"
                        "\"controllers\":[],\"status_word\":\"0x0015\","
                        "\"tick_age_ms\":300}"));
  EXPECT_THAT(jsonDocument(reportOf(polling(Window{"1", 0}))), HasSubstr("\"state\":\"OK\""));
}

TEST(CheckView, OnlyAMissingWindowLetsTheCheckPollItself) {
  for (const Outcome o : {Outcome::NoWindow, Outcome::NoDevice}) {
    FetchedLineView f;
    f.outcome = o;
    EXPECT_TRUE(pollsItself(f)) << outcomeName(o);
  }
  for (const Outcome o : {Outcome::Answered, Outcome::Unanswered, Outcome::TimedOut,
                          Outcome::Malformed, Outcome::Failed}) {
    FetchedLineView f;
    f.outcome = o;
    EXPECT_FALSE(pollsItself(f)) << outcomeName(o);
  }
}

}  // namespace
}  // namespace brovik::line
