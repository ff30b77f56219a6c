// A check of a port that a brovik window polls: the window's view, as fetched, judged and
// told. No socket, no clock: the fetch's result and the time are given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_report.h"
#include "check_view.h"

namespace brovik::line {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = FetchedLineView::Outcome;

// The one "now" of these tests, in milliseconds. A fixture's tick is set back from it and the same
// value goes to viewReport as the time of the check, so an age in an expected text is exact: a
// tick at kNow - 7'300 reads as 7.3 s on any machine at any load.
constexpr std::int64_t kNow = 5'000'000;

// One flag per character, oldest poll first: '1' is an answered poll and any other character an
// unanswered one. Empty text gives no polls at all, which the cases of a window that has not
// polled need.
std::vector<bool> bits(const std::string& text) {
  std::vector<bool> out;
  for (const char c : text) out.push_back(c == '1');
  return out;
}

// A window that polls COM2 and holds its lock, its last tick 300 ms ago.
FetchedLineView polling(const std::string& lastPolls, int silent) {
  // The silent count is given, not worked out from lastPolls, so a caller keeps the two in step:
  // "1111111100" goes with 2. It may exceed the polls listed, as with 41 silent polls behind ten
  // zeros. The uid stays at its default, which the long output and the JSON expect to read as
  // root.
  FetchedLineView f;
  f.outcome = Outcome::Answered;
  f.pid = 7472;
  f.holdsLock = true;
  f.basis = ProgramBasis::File;
  f.command = "brovik";
  LineView& v = f.view;
  v.mode = ViewMode::Polling;
  v.port = 2;
  v.device = "/dev/ttyUSB0";
  v.lastPolls = bits(lastPolls);
  // Totals since Start, which do not follow from lastPolls. The numbering of the polls counts back
  // from sent, so a case with fewer polls than that in all lowers it too.
  v.sent = 124;
  v.answered = 120;
  v.silentPolls = silent;
  // One silent poll leaves the link up and the second takes it down, so silent = 1 in the idle
  // case still shows the link up.
  v.linkUp = silent < 2;
  // Grows with the silence: 0 silent polls give 300 ms, the age of the last tick, and 2 give 560 *
  // 2 + 300 = 1420 ms. That one value is expected as "1 s" in the status line, "1.4 s" in the long
  // output and 1420 in the JSON.
  v.replyAgeMs = 560 * silent + 300;
  v.controllers = {1, 3, 5};
  // Agrees with the controllers above: 0x0015 has bits 0, 2 and 4 set, and bit n - 1 stands for
  // controller n, so 1, 3 and 5 are present.
  v.statusWord = 0x0015;
  v.tickMonoMs = kNow - 300;
  v.nowMonoMs = kNow;
  return f;
}

const PortLabel kLabel{"COM2", "/dev/ttyUSB0"};

// Names no window users, so a window of any user may count here; the test of that list calls
// viewReport itself. The name "nagios" is the user who runs the check, and shows up in the text of
// a view refused to that user.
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
  // Takes the fixture by value and hands back the changed copy, so that each case can state,
  // within the table, just what sets it apart from a healthy window.
  const auto with = [](FetchedLineView f, auto change) {
    change(f);
    return f;
  };
  // Only the first case spells out the performance data in full; the others stop where their point
  // is made. The two tick cases bracket the limit of staleness: a tick 5'000 ms old is still
  // judged, one 7'300 ms old makes the view stale, and then ten answered polls out of ten do not
  // save it from Unknown.
  const std::vector<Case> cases = {
      {"every poll answered", polling("1111111111", 0), CheckState::Ok,
       "DEZ OK - polled by the brovik window (pid 7472): 10/10 answered, controllers 1,3,5 | "
       "answered=100%;100:;1:;0;100 polls=10;;;0 garbled=0;;;0 controllers=3;;;0;14 reply=U;;;0"},
      {"one missed, the link up", polling("1111101111", 0), CheckState::Warning,
       "DEZ WARNING - polled by the brovik window (pid 7472): 9/10 answered (90%), controllers "
       "1,3,5 |"},
      {"one poll since Start", with(polling("1", 0), [](auto& f) { f.view.sent = 1; }),
       CheckState::Ok, "DEZ OK - polled by the brovik window (pid 7472): 1/1 answered"},
      {"the gateway silent for 23 s",
       with(polling("0000000000", 41), [](auto& f) { f.view.replyAgeMs = 23'456; }),
       CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply for 23 s, link down | "
       "answered=0%"},
      {"the last two unanswered", polling("1111111100", 2), CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply for 1 s, link down |"},
      {"no reply since Start",
       with(polling("0000", 4),
            [](auto& f) {
              // Four polls sent, to match the four flags, and none answered. With no reply age to
              // tell, the text must say "since its Start" instead of a number of seconds.
              f.view.sent = 4;
              f.view.answered = 0;
              f.view.replyAgeMs.reset();
              f.view.controllers.clear();
            }),
       CheckState::Critical,
       "DEZ CRITICAL - polled by the brovik window (pid 7472): no reply since its Start, link "
       "down"},
      {"another user's window, its name the program's",
       with(polling("1111111111", 0), [](auto& f) { f.basis = ProgramBasis::NameAndLock; }),
       CheckState::Ok, "DEZ OK - polled by the brovik window (pid 7472): 10/10 answered"},
      {"stale: no tick for 7 s",
       with(polling("1111111111", 0), [](auto& f) { f.view.tickMonoMs = kNow - 7'300; }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): stale view: the brovik window (pid 7472) has not "
       "polled it for 7.3 s"},
      {"a tick just inside the limit",
       with(polling("1111111111", 0), [](auto& f) { f.view.tickMonoMs = kNow - 5'000; }),
       CheckState::Ok, "DEZ OK - polled by"},
      {"no tick yet",
       with(polling("", 0),
            [](auto& f) {
              f.view.sent = 0;
              // A missing tick is not an old one: the window has yet to poll, so the report must
              // not call its view stale.
              f.view.tickMonoMs.reset();
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) has not polled it yet"},
      {"idle", with(polling("", 1), [](auto& f) { f.view.mode = ViewMode::Idle; }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) has it selected and is "
       "not polling; it shows the link up, controllers 1,3,5"},
      {"its port failed",
       with(polling("", 0),
            [](auto& f) {
              f.view.mode = ViewMode::PortFailed;
              f.view.linkUp = false;
              f.view.silentPolls = 2;
              f.view.controllers.clear();
              // A window that could not open its port has no lock to hold. Since it does not claim
              // to poll, the missing lock must not turn the report into an unverified view, as it
              // does for the polling window without a lock further down.
              f.holdsLock = false;
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the brovik window (pid 7472) could not open it and "
       "is not polling; it shows the link down, controllers none"},
      {"another program answers",
       with(polling("1111111111", 0),
            [](auto& f) {
              // The lock is still held and the polls are all answered; the missing proof of the
              // program alone is enough to refuse the view.
              f.basis = ProgramBasis::None;
              f.command = "python3";
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): unverified view: it came from pid 7472 (python3), "
       "which does not run the brovik program"},
      {"a window without the port's lock",
       with(polling("0000000000", 12), [](auto& f) { f.holdsLock = false; }), CheckState::Unknown,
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
              // The detail is repeated word for word after the colon of the status line.
              f.detail = "no view from @brovik/line/188:0 within 2000 ms";
            }),
       CheckState::Unknown,
       "DEZ UNKNOWN - COM2 (/dev/ttyUSB0): the window that polls it (pid 7472) gave no view of "
       "the line in time, stopped or hung: no view from @brovik/line/188:0 within 2000 ms"},
      {"garbage",
       with(FetchedLineView{},
            [](auto& f) {
              // No pid is set, so the expected text speaks of the window without one.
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
  const CheckReport r = reportOf(polling("1111111100", 2));
  ASSERT_EQ(r.polls.size(), 10u);
  // Ten polls ending at the 124th sent start at 124 - 10 + 1 = 115.
  EXPECT_EQ(r.polls.front().n, 115);
  EXPECT_EQ(r.polls.back().n, 124);
  // The status word belongs to the last answered poll.
  EXPECT_EQ(r.polls[7].status, 0x0015);
  // Poll 121 was answered too, but the view carries a single status word, so earlier answers have
  // none to show.
  EXPECT_FALSE(r.polls[6].status);
  EXPECT_EQ(r.verdict.silentAtEnd, 2);
  EXPECT_TRUE(r.verdict.linkDownAtEnd);
}

TEST(CheckView, TheCheckRulesApplyToTheWindowsPolls) {
  CheckRules rules;
  // The view shows 1, 3 and 5, so 8 is missing, and expectCritical raises that to Critical
  // although every poll was answered.
  rules.expect = std::vector<int>{1, 3, 5, 8};
  rules.expectCritical = true;
  EXPECT_EQ(reportOf(polling("1111111111", 0), rules).state(), CheckState::Critical);
  // The same rules object goes on through the test: expectCritical stays set, and now has nothing
  // missing to act on.
  rules.expect = std::vector<int>{1, 3, 5};
  EXPECT_EQ(reportOf(polling("1111111111", 0), rules).state(), CheckState::Ok);
  // "50:" alerts only below 50. Eight of ten answered is 80 %, which passes here, while the
  // default range "100:" already warns at 90 %.
  rules.warning = *ThresholdRange::parse("50:");
  EXPECT_EQ(reportOf(polling("1011101111", 0), rules).state(), CheckState::Ok);
}

TEST(CheckView, TheLongOutputAndTheJsonTellTheWindow) {
  const CheckReport r = reportOf(polling("1111111100", 2));
  const std::vector<std::string> lines = textOutput(r, false, true);
  // Stops the test before lines[1] to lines[4] are read from a shorter output.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            "COM2 (/dev/ttyUSB0): polled by the brovik window (pid 7472), polling; since its "
            "Start 124 polls sent, 120 answered, 0 garbled");
  EXPECT_EQ(lines[2], "its last 10 polls, oldest first (1 answered): 1111111100");
  EXPECT_EQ(lines[3], "its last poll 0.3 s ago, its last reply 1.4 s ago, status 0x0015");
  EXPECT_EQ(lines[4], "the view came from pid 7472 of the user root, verified by its program file");
  // A window's polls appear only as the row of digits in lines[2], never as a line each.
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("  poll ")));

  const std::string json = jsonDocument(r);
  // Empty although r.polls holds ten entries: the window's polls go out as the last_polls string
  // of the window object instead.
  EXPECT_THAT(json, HasSubstr("\"polls\":[]"));
  EXPECT_THAT(json, HasSubstr("\"window\":{\"pid\":7472,\"mode\":\"polling\",\"last_polls\":"
                              "\"1111111100\",\"sent\":124,\"answered\":120,\"garbled\":0,"
                              "\"silent_polls\":2,\"link_up\":false,\"reply_age_ms\":1420,"
                              "\"controllers\":[1,3,5],\"status_word\":\"0x0015\","
                              "\"tick_age_ms\":300,\"user\":\"root\",\"verified_by\":"
                              "\"program file\"}"));
  EXPECT_THAT(json, HasSubstr("\"view_squatter\":null"));
  EXPECT_THAT(jsonDocument(reportOf(polling("1", 0))), HasSubstr("\"state\":\"OK\""));
}

TEST(CheckView, WindowUsersNameWhoseWindowsCount) {
  FetchedLineView f = polling("1111111111", 0);
  f.uid = 1001;
  struct Case {
    std::vector<uid_t> users;
    CheckState state;
  };
  // An empty list lets any user's window count. Once users are named, the list is the whole rule:
  // {0} refuses the window of uid 1001, and one match among several is enough.
  for (const Case& c : {Case{{}, CheckState::Ok}, Case{{1001}, CheckState::Ok},
                        Case{{0, 1001, 1002}, CheckState::Ok}, Case{{1002}, CheckState::Unknown},
                        Case{{0}, CheckState::Unknown}}) {
    SCOPED_TRACE(::testing::PrintToString(c.users));
    const CheckReport r = viewReport(f, kLabel, {}, kNow, "nagios", c.users);
    EXPECT_EQ(r.state(), c.state);
    if (c.state == CheckState::Unknown) {
      // The process is shown as brovik and its basis is still the program file, so its user is the
      // sole ground for the refusal.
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
  // Only the facts about the process are filled in; the view and holdsLock keep their defaults, so
  // the outcomes below rest on who answered and not on what the view says. The command follows the
  // basis, to give the squatter texts a name that fits.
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
  // A timeout shows the part of the pid: with none known there is neither window nor squatter,
  // while pid 7472 with a proven program is a window that hangs. The named users work both ways:
  // they admit a process of uid 1001 whose program is hidden, and they shut out uid 1002 even
  // though its name and lock would do without a list.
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
    // The exact opposite of isWindow, so that the check either goes by the window's view or polls
    // the port itself, with no case of both or neither.
    EXPECT_EQ(pollsItself(c.fetched, c.windowUsers), !c.window);
    const std::optional<ViewSquatter> squatter = viewSquatter(c.fetched, c.windowUsers);
    // Catches a squatter where none is expected; the comparison below cannot, since every text
    // starts with the empty one.
    EXPECT_EQ(squatter.has_value(), !c.squatter.empty());
    // A failed EXPECT does not end the test, so the guard keeps an empty optional from being
    // dereferenced.
    if (squatter) {
      EXPECT_THAT(squatterText(*squatter), StartsWith(c.squatter));
    }
  }
}

}  // namespace
}  // namespace brovik::line
