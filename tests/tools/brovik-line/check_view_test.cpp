// A check of a port that a brovik window polls: the window's view, as fetched, judged and
// told. No socket, no clock: the fetch's result and the time are given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_json.h"
#include "check_report.h"
#include "check_text.h"
#include "check_view.h"
#include "common/on_fakes.h"
#include "link/state/frames.h"
#include "link/state/line_view_recorder.h"

namespace brovik::line {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = FetchedLineView::Outcome;

// Judges a port through the view of the window that polls it, instead of polling it. A scripted
// window runs on fakes and is recorded into a LineView, polling wraps that in a FetchedLineView
// with the facts about its process, and viewReport turns it into the report whose texts and JSON
// are compared. Times are milliseconds measured against kNow, so ages come out the same on every
// run. The last tests cover whose view is accepted and when the check must poll the port itself.
constexpr std::int64_t kNow = 5'000'000;
// The distance between two ticks, from which the expected ages follow. A script ending in "00" has
// its last reply 300 + 2 * 560 = 1420 ms ago; 41 silent polls make it 300 + 41 * 560 = 23260 ms,
// told as 23 s.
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
  // With a script of ten letters the scripted polls are numbers 115 to 124. Set to 0, the script
  // starts right at Start.
  int before = 114;
  std::int64_t lastTickAgo = 300;
  bool stop = false;
  // The fake port then refuses to open, so Start leaves the window not polling.
  bool openFails = false;
  // Any value above 0 also presses Stop after the script, whether or not stop is set.
  int idleTicks = 0;
  bool sending = false;
};

// Plays the window tick by tick and returns what the recorder made of it. The order matters: the
// scripted port must be ready before Start, each poll tick runs between the recorder's two calls,
// and a refresh comes before the view is taken.
LineView recordedView(const Window& w) {
  brovik::testing::OnFakes fakes;
  LineViewRecorder recorder;
  const std::string polls = std::string(static_cast<std::size_t>(w.before), '1') + w.script;
  // The next letter to play, shared with the gateway by reference and moved on once per call, so
  // the script advances with the requests and not with the ticks. Idle ticks use up no letters.
  std::size_t at = 0;
  fakes.port.gateway = [&](std::vector<std::uint8_t>& out) {
    // at() throws when the gateway is asked more often than there are letters, rather than reading
    // past the script.
    const char c = polls.at(at++);
    // An 'L' gets a reply here like a '1'; what makes it late is the waiting bytes set below. A
    // '0' matches no line and leaves out as it was.
    if (c == '1' || c == 'L') out = encodeReply(0x0015);
    if (c == 'c') out = encodeReply(0x0005);
    if (c == 'G') out = {0x55, 0x10, 0x02, 0x04, 0x01};
    return PortError{};
  };
  // One entry per poll, in the same order as the letters: bytes already waiting before the request
  // mark the reply as an earlier poll's, 0 means the line was empty.
  for (const char c : polls) fakes.port.waitingBytes.push_back(c == 'L' ? 7 : 0);
  fakes.port.openFails = w.openFails;
  // Idle ticks are counted in, so that the last tick, idle or not, is the one at lastTickAgo.
  const auto n = static_cast<std::int64_t>(polls.size()) + w.idleTicks;
  const auto refresh = [&] {
    fakes.monitor.Timer1Timer();
    recorder.afterRefresh(fakes.state, fakes.view.position);
  };
  fakes.monitor.StartClick();
  refresh();
  for (std::int64_t i = 0; i < n; ++i) {
    // True once, at the first tick after the script, so Stop falls between the last poll and the
    // first idle tick.
    if (i == static_cast<std::int64_t>(polls.size()) && (w.stop || w.idleTicks > 0))
      fakes.monitor.StopClick();
    recorder.beforePollTick(fakes.state);
    // Handed on to the recorder as it is: an optional, since a tick need not have polled.
    const std::optional<PollStep> poll = fakes.monitor.Timer2Timer();
    // Counts back from the end: the last tick, i = n - 1, is at kNow - lastTickAgo, by default
    // 4,999,700, and the one before it 560 ms earlier.
    recorder.afterPollTick(poll, fakes.state, kNow - w.lastTickAgo - kTickMs * (n - 1 - i));
  }
  // Without idle ticks the loop ends before its own Stop can be reached, so it is pressed here.
  if (w.stop && w.idleTicks == 0) fakes.monitor.StopClick();
  std::optional<LineView> during;
  if (w.sending) {
    // Called from within Button2Click below, while the send is still running. Only this moment
    // shows the window busy sending.
    fakes.clock.onPause = [&] {
      // A send may pause more than once; the view of the first pause is kept.
      if (during) return;
      refresh();
      during = recorder.view(kNow);
    };
    fakes.monitor.Button2Click();
    // Needs at least one pause during the send, as during is filled nowhere else.
    return *during;
  }
  // Brings a Stop pressed after the last tick into the recorded state before the view is taken.
  refresh();
  return recorder.view(kNow);
}

// A window that polls COM2 and holds its lock.
FetchedLineView polling(const Window& w) {
  FetchedLineView f;
  f.outcome = Outcome::Answered;
  f.pid = 7472;
  f.holdsLock = true;
  f.basis = ProgramBasis::File;
  f.command = "brovik";
  f.view = recordedView(w);
  // Set to the device of kLabel, so that the view speaks of the port being checked.
  f.view.device = "/dev/ttyUSB0";
  return f;
}

FetchedLineView polling(const std::string& script) {
  // The other fields keep their defaults: a window long started, still polling, its last tick 300
  // ms ago.
  return polling(Window{script});
}

const PortLabel kLabel{"COM2", "/dev/ttyUSB0"};

CheckReport reportOf(const FetchedLineView& f, const CheckRules& rules = {}) {
  // The user name at the end shows up in the report only where the window refuses its view to the
  // user who runs the check.
  return viewReport(f, kLabel, rules, kNow, "nagios");
}

struct Case {
  const char* name;
  FetchedLineView fetched;
  CheckState state;
  std::string status;  // the start of the status line
};

TEST(CheckView, TheWindowsViewIsJudgedOrRefusedWithTheReason) {
  // Takes its argument by value, so each row changes a copy of its own and can stay a single
  // expression in the table.
  const auto with = [](FetchedLineView f, auto change) {
    change(f);
    return f;
  };
  // The rows vary one fact at a time. Texts that end in "|" also pin that nothing stands between
  // the last words and the perfdata. Reply times are U, as these polls carry none. For age, 5.0 s
  // since the last tick passes and 7.3 s is stale; the send after ten idle ticks is stale too,
  // because its last real poll is 300 + 10 * 560 = 5900 ms old although ticks went on.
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
       with(polling("1111111111"), [](auto& f) { f.basis = ProgramBasis::NameAndLock; }),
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
              // The view is good and the lock is held; the missing proof of the program is enough
              // to refuse it. The command only serves to name the process.
              f.basis = ProgramBasis::None;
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
              // No view came, but the pid is known, so the text can still name the window.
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
              // No pid is set here, and the text then speaks of the window without one.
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
  // Only the ten polls the view lists are there, though 124 were made.
  ASSERT_EQ(r.polls.size(), 10u);
  EXPECT_EQ(r.polls.front().n, 115);
  EXPECT_EQ(r.polls.back().n, 124);
  // Each answered poll carries the status word of its own reply.
  EXPECT_EQ(r.polls[6].status, 0x0015);
  // Index 7 is poll 122, the last one answered. The silent poll after it must have no status word,
  // not the one before it carried over.
  EXPECT_EQ(r.polls[7].status, 0x0015);
  EXPECT_FALSE(r.polls[8].status);
  EXPECT_EQ(r.verdict.silentAtEnd, 2);
  EXPECT_TRUE(r.verdict.linkDownAtEnd);
}

// The window clears its lamps before every poll: a check that took the controllers from
// them found none after one missed poll. They come from the replies' status words.
TEST(CheckView, ControllersComeFromTheLastReplyDecodedNeverFromTheLamps) {
  CheckRules rules;
  // Low enough that 80 % and 90 % do not warn, so the states below depend on the controllers
  // alone, except in the all-late row.
  rules.warning = *ThresholdRange::parse("50:");
  rules.expect = std::vector<int>{1, 3, 5};
  rules.expectCritical = true;
  struct Row {
    const char* script;
    CheckState state;
    const char* status;
  };
  // In "1111111G10" the last reply is the ninth poll, behind a garbled one and before a silent
  // one, and still gives 1,3,5. The 'c' lights 1,3, so 5 is missing, which is CRITICAL under
  // expectCritical. Ten late replies are 0 % in time, below 50:, but every poll was replied to, so
  // it stays a warning, and the controllers are marked as coming from a late reply.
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
  // The last tick is at kNow - 300 and the check's time at kNow - 1000, so the poll lies 700 ms
  // ahead of it. Such a view is refused, not taken as fresh.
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
  // expectCritical stays set, so it has no effect as long as nothing is missing or unexpected.
  rules.expect = std::vector<int>{1, 3, 5};
  EXPECT_EQ(reportOf(polling("1111111111"), rules).state(), CheckState::Ok);
  rules.warning = *ThresholdRange::parse("50:");
  // 8 of 10 answered, with the gaps apart and a reply at the end: 80 % is above 50: and the link
  // rule does not apply.
  EXPECT_EQ(reportOf(polling("1011101111"), rules).state(), CheckState::Ok);
}

TEST(CheckView, TheLongOutputAndTheJsonTellTheWindow) {
  const CheckReport r = reportOf(polling("1111111100"));
  const std::vector<std::string> lines = textOutput(r, false, true);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            "COM2 (/dev/ttyUSB0): polled by the brovik window (pid 7472), polling; since its "
            "Start 124 polls sent, 122 answered, 0 garbled");
  EXPECT_EQ(lines[2],
            "its last 10 polls, oldest first (1 answered, L late, 0 unanswered, G garbled): "
            "1111111100");
  EXPECT_EQ(lines[3], "its last poll 0.3 s ago, its last reply 1.4 s ago, status 0x0015");
  EXPECT_EQ(lines[4], "the view came from pid 7472 of the user root, verified by its program file");
  // The window's polls are told as the one row of letters above; none may appear as a poll line of
  // the check's own.
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("  poll ")));

  const std::string json = jsonDocument(r);
  // The same holds for the JSON: polls stays empty, and the window's polls are the letters in
  // last_polls.
  EXPECT_THAT(json, HasSubstr("\"polls\":[]"));
  // controllers is empty next to a status word of 0x0015: the first follows the lamps, dark after
  // a missed poll, the second is the last reply's. The sums include the polls before the script:
  // 114 + 10 sent, two of them silent, 122 answered.
  EXPECT_THAT(json,
              HasSubstr("\"window\":{\"pid\":7472,\"mode\":\"polling\",\"last_polls\":"
                        "\"1111111100\",\"sent\":124,\"answered\":122,\"late\":0,\"garbled\":0,"
                        "\"silent_polls\":2,\"link_up\":false,\"reply_age_ms\":1420,"
                        "\"controllers\":[],\"status_word\":\"0x0015\","
                        "\"tick_age_ms\":300,\"user\":\"root\",\"verified_by\":"
                        "\"program file\"}"));
  EXPECT_THAT(json, HasSubstr("\"view_squatter\":null"));
  EXPECT_THAT(jsonDocument(reportOf(polling(Window{"1", 0}))), HasSubstr("\"state\":\"OK\""));
}

TEST(CheckView, WindowUsersNameWhoseWindowsCount) {
  FetchedLineView f = polling("1111111111");
  f.uid = 1001;
  struct Case {
    std::vector<uid_t> users;
    CheckState state;
  };
  // An empty list accepts the window of any user; a list that is not empty must contain its uid,
  // here 1001. Even root is then left out unless named.
  for (const Case& c : {Case{{}, CheckState::Ok}, Case{{1001}, CheckState::Ok},
                        Case{{0, 1001, 1002}, CheckState::Ok}, Case{{1002}, CheckState::Unknown},
                        Case{{0}, CheckState::Unknown}}) {
    SCOPED_TRACE(::testing::PrintToString(c.users));
    const CheckReport r = viewReport(f, kLabel, {}, kNow, "nagios", c.users);
    EXPECT_EQ(r.state(), c.state);
    if (c.state == CheckState::Unknown) {
      // The basis is still the program file, so it is the user alone that makes this view
      // unverified.
      EXPECT_THAT(statusLine(r), HasSubstr("unverified view: it came from pid 7472 (brovik) of "
                                           "the user uid 1001"));
    }
  }
}

// Only a verified window keeps the check from the port; anything else on the view's name
// is no window, and is named when a process is known to sit on it.
TEST(CheckView, OnlyAVerifiedWindowKeepsTheCheckFromThePort) {
  const auto with = [](FetchedLineView f, auto change) {
    change(f);
    return f;
  };
  // Holds only the facts about the process, without a recorded view, since the decision here rests
  // on who answered. The command follows the basis: a process not seen to run the program is
  // called python3.
  const auto fetched = [](Outcome o, pid_t pid, ProgramBasis basis, uid_t uid = 0) {
    FetchedLineView f;
    f.outcome = o;
    f.name = "@brovik/line/136:0";
    f.pid = pid;
    f.uid = uid;
    f.basis = basis;
    f.command = basis == ProgramBasis::None ? "python3" : "brovik";
    return f;
  };
  struct Case {
    const char* name;
    FetchedLineView fetched;
    std::vector<uid_t> windowUsers;
    bool window;
    std::string squatter;  // the start of its text, empty for none
  };
  // A window is accepted by its program, also when it hangs or refuses this user, as it still
  // polls the port. A process whose program is hidden counts only if the operator named its user:
  // uid 1001 passes with {1001}, and not with {} or {1002}. Naming users also narrows: a proven
  // window of uid 1002 is turned away under {1001}. A squatter needs a known pid, so the full
  // backlog with pid 0 names nobody.
  const std::vector<Case> cases = {
      {"nothing on the name", fetched(Outcome::NoWindow, 0, ProgramBasis::None), {}, false, ""},
      {"no device", fetched(Outcome::NoDevice, 0, ProgramBasis::None), {}, false, ""},
      {"a listener that is not the program",
       fetched(Outcome::NotProgram, 4711, ProgramBasis::None),
       {},
       false,
       "@brovik/line/136:0 is taken by pid 4711 (python3) of the user root, which is no brovik "
       "window: it is not seen to run the brovik program; its view is not gone by"},
      {"a record from another process than the program",
       fetched(Outcome::Answered, 4712, ProgramBasis::None),
       {},
       false,
       "@brovik/line/136:0 is taken by pid 4712 (python3)"},
      {"a full backlog: nobody known",
       fetched(Outcome::TimedOut, 0, ProgramBasis::None),
       {},
       false,
       ""},
      {"a window", fetched(Outcome::Answered, 7472, ProgramBasis::File), {}, true, ""},
      {"an upgraded window",
       fetched(Outcome::Answered, 7472, ProgramBasis::Upgraded),
       {},
       true,
       ""},
      {"another user's window",
       fetched(Outcome::Answered, 7472, ProgramBasis::NameAndLock),
       {},
       true,
       ""},
      {"a window that hangs", fetched(Outcome::TimedOut, 7472, ProgramBasis::File), {}, true, ""},
      {"a window that refuses this user",
       fetched(Outcome::Unanswered, 7472, ProgramBasis::File),
       {},
       true,
       ""},
      {"the operator's window",
       fetched(Outcome::Answered, 7472, ProgramBasis::File, 1001),
       {1001},
       true,
       ""},
      {"another user's process, its program hidden, no lock",
       with(fetched(Outcome::Answered, 7473, ProgramBasis::None, 1001),
            [](auto& f) { f.exeHidden = true; }),
       {},
       false,
       "@brovik/line/136:0 is taken by pid 7473 (python3) of the user uid 1001, which is no "
       "brovik window: its program is hidden from this user, and it holds no lock on the "
       "port; its view is not gone by"},
      {"the same, its user the operator named",
       with(fetched(Outcome::Answered, 7473, ProgramBasis::None, 1001),
            [](auto& f) { f.exeHidden = true; }),
       {1001},
       true,
       ""},
      {"the same, another user named",
       with(fetched(Outcome::Answered, 7473, ProgramBasis::None, 1001),
            [](auto& f) { f.exeHidden = true; }),
       {1002},
       false,
       "@brovik/line/136:0 is taken by pid 7473"},
      {"another user's window, the operator named",
       fetched(Outcome::Answered, 7472, ProgramBasis::NameAndLock, 1002),
       {1001},
       false,
       "@brovik/line/136:0 is taken by pid 7472 (brovik) of the user uid 1002, which is no "
       "brovik window: its user is none of the --window-user users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWindow(c.fetched, c.windowUsers), c.window);
    // The check polls the port itself exactly when no window is accepted; if both were true, two
    // programs would use one line.
    EXPECT_EQ(pollsItself(c.fetched, c.windowUsers), !c.window);
    const std::optional<ViewSquatter> squatter = viewSquatter(c.fetched, c.windowUsers);
    // Rows with an empty text expect no squatter at all, not one with an empty text.
    EXPECT_EQ(squatter.has_value(), !c.squatter.empty());
    if (squatter) {
      EXPECT_THAT(squatterText(*squatter), StartsWith(c.squatter));
    }
  }
}

}  // namespace
}  // namespace brovik::line
