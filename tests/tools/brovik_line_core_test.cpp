// brovik-line's logic without devices: the verdict on a run of polls and its texts, the
// command line, the log reader, and the reading of a fake sysfs and /dev tree.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "check_json.h"
#include "check_range.h"
#include "check_report.h"
#include "check_text.h"
#include "check_verdict.h"
#include "cli.h"
#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "common/unprivileged.h"
#include "fake_serial_tree.h"
#include "json.h"
#include "link/state/frames.h"
#include "log/event_log.h"
#include "log_lines.h"
#include "log_view.h"
#include "map_command.h"
#include "port/map/port_map.h"
#include "ports.h"
#include "serial_tree.h"
#include "time_text.h"

namespace brovik::line {
namespace {

namespace fs = std::filesystem;
using testing::FakeSerialTree;
using ::testing::HasSubstr;
using testing::TempHome;

// Sets the time zone for the test and back.
class TimeZone {
 public:
  // Nested use works because each object saves the value it finds, and locals are destroyed in
  // reverse order. In PollLinesInLocalTime three of them are alive at once, and each destructor
  // puts back the zone that the one before it had set.
  explicit TimeZone(const char* zone) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv
    // refers to the environment itself and may no longer be valid once TZ is replaced.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // TZ is either set back or removed, depending on how the constructor found it. The tzset call
  // has to come last, because the C library's time conversion works from the zone it read at its
  // last tzset and would otherwise stay in the test's zone.
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That is a different state from a TZ set to an empty text, so
  // the destructor has to be able to tell them apart.
  std::optional<std::string> saved_;
};

// 2024-05-01 11:03:07.123 UTC.
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::from_time_t(1714561387) + std::chrono::milliseconds(123);

// Builds a poll answered in time whose status word and controller list agree, as the tests compare
// both. The seven bytes match the length of the reply spelled out in PollLinesInLocalTime. Callers
// change single fields afterwards to get the late and garbled kinds.
PollResult answered(int n, std::vector<int> controllers, double replyMs = 30.0) {
  PollResult p;
  p.n = n;
  p.when = kWhen;
  p.answered = true;
  p.replyMs = replyMs;
  std::uint16_t status = 0;
  // Controller c sets bit c - 1, so numbers have to start at 1. Controllers 1,2,3,5,8 give 1 + 2 +
  // 4 + 16 + 128 = 151, which is the 0x0097 that the poll line test expects.
  for (const int c : controllers) status = static_cast<std::uint16_t>(status | (1u << (c - 1)));
  p.status = status;
  // The list is given away here, so the loop that derives the status word from it has to run
  // before this line.
  p.controllers = std::move(controllers);
  p.bytes = 7;
  return p;
}

// Sets just the number and the time and leaves the other fields at their defaults. The tests rely
// on those defaults reading as no answer, zero bytes, no status word and an unknown CTS state.
PollResult silent(int n) {
  PollResult p;
  p.n = n;
  p.when = kWhen;
  return p;
}

// A reply frame whose status word has bits set beyond controller 14 (0xC007).
PollResult garbledFrame(int n) {
  // Starts from a normal answer, so the poll stays answered and keeps its reply time and
  // controller list. The status word 0xC007 holds controllers 1 to 3 in its low bits plus bits 14
  // and 15. The flag comes from garbledPoll itself, so the helper and the rule under test cannot
  // drift apart.
  PollResult p = answered(n, {1, 2, 3});
  p.status = 0xC007;
  p.garbled = garbledPoll(p.bytes, p.status);
  return p;
}

// Bytes without a reply frame in them.
PollResult garbledBytes(int n) {
  // Starts from silence, so the poll counts as unanswered although bytes arrived. Passing no
  // status word tells garbledPoll that no frame was found; with a byte count above zero that makes
  // the poll garbled.
  PollResult p = silent(n);
  p.bytes = 7;
  p.garbled = garbledPoll(p.bytes, std::nullopt);
  return p;
}

// A reply frame that came after its poll's read, 45 ms after the request.
PollResult late(int n, std::vector<int> controllers) {
  // Takes the status word and the controllers from an answered poll, then withdraws the answer.
  // The reply time is cleared and the delay is kept in lateMs instead, so that a late reply tells
  // which controllers are there without entering the median, minimum and maximum.
  PollResult p = answered(n, std::move(controllers));
  p.answered = false;
  p.late = true;
  p.replyMs.reset();
  p.lateMs = 45.0;
  return p;
}

// Polls from a pattern: 'y' answered with controllers 1,2,3; 'c' answered with 1,2;
// 'l' late with 1,2,3; 'L' late with 1,2; 'n' unanswered; 'g' bytes without a reply
// frame; 'x' a reply frame with status bits beyond the controllers.
std::vector<PollResult> pattern(const std::string& answers) {
  // The position in the text gives the poll number, counted from 1, so in "yyn" the silent poll is
  // number 3. A letter that matches no line below adds no poll, which leaves a gap in the numbers.
  std::vector<PollResult> polls;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    if (answers[i] == 'y') polls.push_back(answered(n, {1, 2, 3}));
    if (answers[i] == 'c') polls.push_back(answered(n, {1, 2}));
    if (answers[i] == 'n') polls.push_back(silent(n));
    if (answers[i] == 'g') polls.push_back(garbledBytes(n));
    if (answers[i] == 'x') polls.push_back(garbledFrame(n));
    if (answers[i] == 'l') polls.push_back(late(n, {1, 2, 3}));
    if (answers[i] == 'L') polls.push_back(late(n, {1, 2}));
  }
  return polls;
}

// Both range texts are parsed and dereferenced without a check, so callers must pass valid ranges.
// An expect of nullopt means that no controllers are compared, which differs from a list that is
// given.
CheckRules rules(const char* warning, const char* critical,
                 std::optional<std::vector<int>> expect = std::nullopt,
                 bool expectCritical = false) {
  CheckRules r;
  r.warning = *ThresholdRange::parse(warning);
  r.critical = *ThresholdRange::parse(critical);
  r.expect = std::move(expect);
  r.expectCritical = expectCritical;
  return r;
}

// This helper and the next two each set one fact and leave the others at their defaults, so a case
// that uses them shows the effect of that single fact on the verdict.
LinkFacts interruptedBy(int signal) {
  LinkFacts f;
  f.stopSignal = signal;
  return f;
}

LinkFacts timedOut(int seconds) {
  LinkFacts f;
  f.timedOutAfter = seconds;
  return f;
}

LinkFacts disconnected() {
  LinkFacts f;
  f.disconnected = true;
  return f;
}

// ---- The thresholds ---------------------------------------------------------------------

TEST(ThresholdRanges, TheGuidelinesSyntax) {
  // Each range is tried with values that must raise an alert and values that must stay quiet. The
  // ends of the range appear in one of the two lists, because whether an end belongs to the range
  // is the easiest thing to get wrong.
  struct Case {
    const char* text;
    std::vector<double> alert;
    std::vector<double> quiet;
  };
  // Without @ the ends are part of the quiet range: for "10:20" the values 10 and 20 are quiet
  // while 9 and 21 alert. With @ the same ends are on the alerting side, so "@10:20" alerts at 10
  // and 20.
  const Case cases[] = {
      {"10", {-1, 10.5, 100}, {0, 5, 10}},   // outside 0..10
      {"10:", {0, 9.9}, {10, 100, 1e9}},     // below 10
      {"~:10", {10.1, 100}, {-1e9, 0, 10}},  // above 10
      {"10:20", {9, 21}, {10, 15, 20}},      // outside 10..20
      {"@10:20", {10, 15, 20}, {9, 21}},     // inside 10..20
      {"100:", {99.9, 0}, {100}},            // the default warning
      {"1:", {0, 0.5}, {1, 100}},            // the default critical
      {":50", {51}, {0, 50}},                // an empty start is 0
      {"~:", {}, {-1, 0, 100}},              // never
      {"@~:0", {-5, 0}, {0.1, 100}},         // inside, unbounded below
      {"-5:5.5", {-6, 5.6}, {-5, 0, 5.5}},   // signs and fractions
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ThresholdRange> r = ThresholdRange::parse(c.text);
    ASSERT_TRUE(r);
    // The text must come back exactly as it was written, since the status line, the JSON document
    // and the verbose output print the ranges this way.
    EXPECT_EQ(r->text(), c.text);
    for (const double v : c.alert) EXPECT_TRUE(r->alerts(v)) << v;
    for (const double v : c.quiet) EXPECT_FALSE(r->alerts(v)) << v;
  }
  // Several of these, such as "1e3", "0x10" and "inf", would be accepted by strtod, so the parser
  // has to be stricter than the C library. The others cover a start above the end, a missing
  // number, a second colon, a trailing space, a decimal comma and a number with too many digits.
  for (const char* bad : {"", "@", "x", "20:10", "1:2:3", "~", "10:~", "1e3", "0x10", "inf",
                          "nan:", "10 ", "1,5", "--1", "1234567890123456"}) {
    EXPECT_FALSE(ThresholdRange::parse(bad)) << bad;
  }
}

// ---- The verdict --------------------------------------------------------------------------

TEST(CheckVerdict, StatesFollowTheMonitoringRule) {
  // The default ranges are "100:" for the warning and "1:" for the critical state. One poll not
  // answered in time is therefore enough for a warning, while critical by threshold needs a share
  // of replies below 1 %.
  const CheckRules defaults;
  struct Case {
    const char* name;
    std::string answers;
    LinkFacts facts;
    CheckRules rules;
    CheckState state;
  };
  // Two silent polls at the end mean a dead link, whatever the thresholds say. "yyyyyyyynn" has 80
  // % answered, which is just a warning by the default ranges, yet it is CRITICAL; with one silent
  // poll at the end it stays a WARNING. An interrupted run becomes UNKNOWN unless it was already
  // CRITICAL, whereas a time-out keeps the verdict of the polls made.
  const Case cases[] = {
      {"all answered", "yyyyyyyyyy", {}, defaults, CheckState::Ok},
      {"one poll", "y", {}, defaults, CheckState::Ok},
      {"none answered", "nnnnnnnnnn", {}, defaults, CheckState::Critical},
      {"one silent poll", "n", {}, defaults, CheckState::Critical},
      {"link down at the end", "yyyyyyyynn", {}, defaults, CheckState::Critical},
      {"one unanswered at the end: still up", "yyyyyyyyyn", {}, defaults, CheckState::Warning},
      {"an outage in the middle", "yyynnyyyyy", {}, defaults, CheckState::Warning},
      {"the controllers changed", "yyyycyyyyy", {}, defaults, CheckState::Warning},
      {"garbled bytes are unanswered", "yyygyyyyyy", {}, defaults, CheckState::Warning},
      {"a garbled frame is answered, no change", "yyyxyyyyyy", {}, defaults, CheckState::Ok},
      {"stopped before the first poll", "", interruptedBy(SIGTERM), defaults, CheckState::Unknown},
      {"interrupted, all seen was well: never OK", "yyy", interruptedBy(SIGINT), defaults,
       CheckState::Unknown},
      {"interrupted on a warning", "yny", interruptedBy(SIGHUP), defaults, CheckState::Unknown},
      {"interrupted on a dead line: critical stays", "ynn", interruptedBy(SIGTERM), defaults,
       CheckState::Critical},
      {"timed out: the verdict of the polls made", "yyy", timedOut(3), defaults, CheckState::Ok},
      {"timed out on a warning", "yny", timedOut(3), defaults, CheckState::Warning},
      {"timed out before the first poll", "", timedOut(3), defaults, CheckState::Unknown},
      {"disconnected", "yyn", disconnected(), defaults, CheckState::Critical},
      {"disconnected before any poll", "", disconnected(), defaults, CheckState::Critical},
      {"warning below 80 %: 80 % is fine", "yyyynyyyyy", {}, rules("80:", "1:"), CheckState::Ok},
      {"warning below 95 %", "yyyynyyyyy", {}, rules("95:", "1:"), CheckState::Warning},
      {"critical below 95 %", "yyyynyyyyy", {}, rules("100:", "95:"), CheckState::Critical},
      {"no warning at all", "ynyyy", {}, rules("~:", "1:"), CheckState::Ok},
      {"@ alerts inside", "yyyyy", {}, rules("@100:100", "1:"), CheckState::Warning},
      {"the link rule stays with lax thresholds",
       "yyynn",
       {},
       rules("~:", "~:"),
       CheckState::Critical},
      {"expected and present",
       "yyy",
       {},
       rules("100:", "1:", std::vector<int>{1, 2, 3}),
       CheckState::Ok},
      {"an expected controller missing",
       "yyy",
       {},
       rules("100:", "1:", std::vector<int>{1, 2, 3, 5, 8}),
       CheckState::Warning},
      {"an unexpected controller",
       "yyy",
       {},
       rules("100:", "1:", std::vector<int>{1, 2}),
       CheckState::Warning},
      {"missing, CRITICAL by choice",
       "yyy",
       {},
       rules("100:", "1:", std::vector<int>{1, 2, 3, 5}, true),
       CheckState::Critical},
      {"expected, every answer garbled",
       "xxx",
       {},
       rules("100:", "1:", std::vector<int>{1, 2, 3}),
       CheckState::Warning},
      // -w judges the share answered in time, -c the share replied to at all.
      {"always late: the gateway is there, but late",
       "llllllllll",
       {},
       defaults,
       CheckState::Warning},
      {"late replies keep the link up at the end", "yyyyyyyyll", {}, defaults, CheckState::Warning},
      {"late, then silent: link down", "llllllllnn", {}, defaults, CheckState::Critical},
      {"the critical range counts a late reply as a reply",
       "yyyllyyyyy",
       {},
       rules("~:", "100:"),
       CheckState::Ok},
      {"the critical range: a poll without a reply",
       "yyynyyyyyy",
       {},
       rules("~:", "100:"),
       CheckState::Critical},
      {"the warning range counts only replies in time",
       "yyyllyyyyy",
       {},
       rules("80:", "1:"),
       CheckState::Ok},
      {"the warning range: a late reply is not in time",
       "yyyllyyyyy",
       {},
       rules("90:", "1:"),
       CheckState::Warning},
      {"controllers from late replies, as expected",
       "llll",
       {},
       rules("~:", "1:", std::vector<int>{1, 2, 3}, true),
       CheckState::Ok},
      {"controllers from a late reply, one missing",
       "yyyL",
       {},
       rules("~:", "1:", std::vector<int>{1, 2, 3}, true),
       CheckState::Critical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three inputs of a verdict are kept apart: what the polls brought, what happened to the
    // run as a whole, and what the user asked for. A case can thus change one of them while the
    // others stay neutral.
    const Verdict v = judge(pattern(c.answers), c.facts, c.rules);
    EXPECT_EQ(v.state, c.state) << stateName(v.state);
  }
  // The exit code is what a monitoring system acts on, so the mapping is checked against the named
  // constants in addition to the states above.
  EXPECT_EQ(exitCode(CheckState::Ok), kExitOk);
  EXPECT_EQ(exitCode(CheckState::Warning), kExitWarning);
  EXPECT_EQ(exitCode(CheckState::Critical), kExitCritical);
  EXPECT_EQ(exitCode(CheckState::Unknown), kExitUnknown);
}

TEST(CheckVerdict, CountsTheSilenceAtTheEndAndTheFirstChange) {
  // Five of eight polls are answered, which gives 62.5 %. Controller 3 is missing at poll 3 and
  // back at poll 4, so the change keeps the first difference, 1,2 at poll 3, while lastControllers
  // again holds 1,2,3 from poll 5.
  const Verdict v = judge(pattern("yycyynnn"), {});
  EXPECT_EQ(v.polls, 8);
  EXPECT_EQ(v.answered, 5);
  EXPECT_DOUBLE_EQ(v.answeredPercent, 62.5);
  EXPECT_EQ(v.silentAtEnd, 3);
  EXPECT_TRUE(v.linkDownAtEnd);
  // The assertion stops the test here when there is no change, because the next line dereferences
  // the value.
  ASSERT_TRUE(v.changedAt.has_value());
  EXPECT_EQ(*v.changedAt, 3);
  EXPECT_EQ(v.firstControllers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.changedTo, (std::vector<int>{1, 2}));
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
}

TEST(CheckVerdict, LateRepliesAreCountedApartAndTellTheControllers) {
  // Two of the five polls are answered in time, which gives 40 %, and the two late ones raise the
  // replied share to 80 %. The last poll is a late one with controllers 1,2, so it ends the
  // silence, supplies the last controllers and counts as the change at poll 5.
  const Verdict v = judge(pattern("yylnL"), {});
  EXPECT_EQ(v.answered, 2);
  EXPECT_EQ(v.late, 2);
  EXPECT_DOUBLE_EQ(v.answeredPercent, 40.0);
  EXPECT_DOUBLE_EQ(v.repliedPercent, 80.0);
  EXPECT_EQ(v.silentAtEnd, 0) << "a late reply is a reply to the window's counter";
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2}));
  EXPECT_TRUE(v.lastControllersLate);
  ASSERT_TRUE(v.changedAt);
  EXPECT_EQ(*v.changedAt, 5);
  ASSERT_TRUE(v.medianMs);
  EXPECT_DOUBLE_EQ(*v.maxMs, 30.0) << "a late reply has no reply time";
}

TEST(CheckVerdict, GarbledRepliesAreCountedApartAndNeverAsAChange) {
  // Without a status word the byte count decides between garbled and silent. With one, the bits
  // above the fourteen controllers decide: 0x3FFF has exactly the low fourteen bits set and
  // passes, and a single higher bit is enough to fail.
  EXPECT_TRUE(garbledPoll(7, std::nullopt)) << "bytes without a frame";
  EXPECT_FALSE(garbledPoll(0, std::nullopt)) << "silence";
  EXPECT_TRUE(garbledPoll(7, std::uint16_t{0x4001})) << "bit 14";
  EXPECT_TRUE(garbledPoll(7, std::uint16_t{0x8000})) << "bit 15";
  EXPECT_FALSE(garbledPoll(7, std::uint16_t{0x3FFF})) << "controllers 1 to 14";

  // The counts overlap: a frame with impossible bits is both answered and garbled. Here y, x, y
  // and x make four answered polls and x, g and x make three garbled ones, so the two numbers add
  // up to more than the five polls.
  const Verdict v = judge(pattern("yxgyx"), {});
  EXPECT_EQ(v.answered, 4) << "a frame was found: answered, by the window's rule";
  EXPECT_EQ(v.garbled, 3);
  EXPECT_FALSE(v.changedAt) << "impossible status bits are no change of the controllers";
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
}

TEST(CheckVerdict, MissingAndUnexpectedControllersAtTheLastAnswer) {
  // The comparison uses the last answer and not the union of the run. The first two polls lack
  // controller 3, but the last one reports 1,2,3, so against the expected 1,3,5 just 5 is missing
  // and 2 is unexpected.
  const Verdict v = judge(pattern("ccy"), {}, rules("100:", "1:", std::vector<int>{1, 3, 5}));
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.missing, (std::vector<int>{5}));
  EXPECT_EQ(v.unexpected, (std::vector<int>{2}));
  // An empty list of missing controllers does not mean they are present. When no poll was answered
  // the list stays empty, and the CRITICAL state has to carry the message.
  const Verdict none = judge(pattern("nnn"), {}, rules("100:", "1:", std::vector<int>{1}));
  EXPECT_TRUE(none.missing.empty()) << "no answer: nothing to compare, the line is down";
}

TEST(CheckVerdict, APollerThatCountsFurtherBackGivesTheSilence) {
  // The window reports its last polls and its own count of silent polls since the last
  // answer, which may reach further back than the polls it lists.
  LinkFacts window;
  // The reported count of 40 replaces the ten silent polls that could be counted in the list, so
  // silentAtEnd may be larger than the number of polls.
  window.silentPolls = 40;
  const Verdict v = judge(pattern("nnnnnnnnnn"), window);
  EXPECT_EQ(v.silentAtEnd, 40);
  EXPECT_EQ(v.state, CheckState::Critical);
  // A count of 1 agrees with the single silent poll at the end of the list. The link still counts
  // as up and the verdict is the WARNING that 90 % answered gives.
  window.silentPolls = 1;
  EXPECT_EQ(judge(pattern("yyyyyyyyyn"), window).state, CheckState::Warning);
  // A poll that says it was answered without a status word tells no controllers.
  std::vector<PollResult> polls = pattern("yyy");
  // The poll stays marked as answered but loses its status word and its controllers. If its empty
  // list took part in the comparison, the step to 1,2,3 at the next poll would be reported as a
  // change.
  polls[0].status.reset();
  polls[0].controllers.clear();
  EXPECT_FALSE(judge(polls, {}).changedAt);
}

TEST(CheckVerdict, TheReplyTimeIsTheMedianOfTheAnsweredPolls) {
  // The times come in unsorted and the silent poll adds none, so the median is taken from 10, 20
  // and 40 and is 20. With 31 added the middle two of four are 20 and 31, which gives 25.5.
  std::vector<PollResult> polls = {answered(1, {1}, 40.0), silent(2), answered(3, {1}, 10.0),
                                   answered(4, {1}, 20.0)};
  Verdict v = judge(polls, {});
  ASSERT_TRUE(v.medianMs);
  EXPECT_DOUBLE_EQ(*v.medianMs, 20.0);
  EXPECT_DOUBLE_EQ(*v.minMs, 10.0);
  EXPECT_DOUBLE_EQ(*v.maxMs, 40.0);
  polls.push_back(answered(5, {1}, 31.0));
  v = judge(polls, {});
  EXPECT_DOUBLE_EQ(*v.medianMs, 25.5) << "an even count takes the middle two";
  // Without an answered poll there is no reply time at all, and the value stays unset; a zero
  // would look like an immediate reply.
  EXPECT_FALSE(judge(pattern("nn"), {}).medianMs.has_value());
}

// ---- Its texts ------------------------------------------------------------------------------

CheckReport reportOf(std::vector<PollResult> polls, LinkFacts facts = {},
                     CheckRules checkRules = {}) {
  // Puts a report together the way a finished check would look, with the verdict computed by the
  // real judge. The text tests thus cover the path from polls to output, and a change in the
  // judging rules shows up in the expected lines as well.
  CheckReport r;
  r.label = {"COM3", "/dev/ttyS2"};
  r.rules = std::move(checkRules);
  r.timeoutSeconds = 30;
  r.polls = std::move(polls);
  // The verdict is taken from the polls and rules stored in the report, because the parameters
  // have been moved from by now.
  r.verdict = judge(r.polls, facts, r.rules);
  return r;
}

TEST(CheckTexts, TheStatusLineInItsStates) {
  std::vector<PollResult> ok;
  for (int n = 1; n <= 10; ++n) ok.push_back(answered(n, {1, 2, 3, 5, 8}, 33.1));
  // A run in which the adapter is pulled out: three good polls, then a fourth that fails and
  // carries the disconnected mark. The case that uses it also passes disconnected() as a fact of
  // the whole run, which is what the verdict looks at.
  std::vector<PollResult> pulled = pattern("yyy");
  pulled.push_back(silent(4));
  pulled.back().failure = "write failed: Input/output error, the device is gone";
  pulled.back().disconnected = true;
  // The performance data shared by the cases with three polls that were all answered in time under
  // the default ranges. Each entry gives the value, the warning and critical ranges, and then the
  // lowest and highest possible value, with empty places where there is none.
  const std::string perfAll =
      " | answered=100%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 late=0;;;0 "
      "controllers=3;;;0;14 reply=30.0ms;;;0";
  struct Case {
    CheckReport report;
    std::string line;
  };
  // A value that was never measured is printed as U, as for the controllers and the reply time of
  // "nnn", and not as 0. Where no poll was made, after an early signal or an error, the
  // performance data is left out altogether. Shares are printed without needless decimals: 100 %,
  // 75 %, but 66.7 % for two of three.
  const Case cases[] = {
      {reportOf(ok),
       "DEZ OK - 10/10 answered, controllers 1,2,3,5,8 | answered=100%;100:;1:;0;100 "
       "polls=10;;;0 garbled=0;;;0 late=0;;;0 controllers=5;;;0;14 reply=33.1ms;;;0"},
      {reportOf(pattern("nnn")),
       "DEZ CRITICAL - 0/3 answered (0%) | answered=0%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 "
       "late=0;;;0 "
       "controllers=U;;;0;14 reply=U;;;0"},
      {reportOf(pattern("yynn")),
       "DEZ CRITICAL - 2/4 answered (50%), the last 2 unanswered, controllers 1,2,3 | "
       "answered=50%;100:;1:;0;100 polls=4;;;0 garbled=0;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("ycy"), interruptedBy(SIGTERM)),
       "DEZ UNKNOWN - 3/3 answered, controllers 1,2,3 (changed: 1,2,3 at first, 1,2 at poll "
       "2), interrupted by SIGTERM | answered=100%;100:;1:;0;100 polls=3;;;0 garbled=0;;;0 "
       "late=0;;;0 "
       "controllers=3;;;0;14 reply=30.0ms;;;0"},
      {reportOf({}, interruptedBy(SIGINT)),
       "DEZ UNKNOWN - interrupted by SIGINT before the "
       "first poll"},
      {reportOf(pattern("yyy"), timedOut(3)),
       "DEZ OK - 3/3 answered, controllers 1,2,3, timed "
       "out after 3 s" +
           perfAll},
      {reportOf(pattern("ygy")),
       "DEZ WARNING - 2/3 answered (66.7%), 1 garbled, controllers 1,2,3 | "
       "answered=66.7%;100:;1:;0;100 polls=3;;;0 garbled=1;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("yyy"), {}, rules("90:", "50:", std::vector<int>{1, 2, 3, 5, 8})),
       "DEZ WARNING - 3/3 answered, controllers 1,2,3, expected 1,2,3,5,8: 5,8 missing | "
       "answered=100%;90:;50:;0;100 polls=3;;;0 garbled=0;;;0 late=0;;;0 controllers=3;;;0;14 "
       "reply=30.0ms;;;0"},
      {reportOf(pattern("yyy"), {}, rules("100:", "1:", std::vector<int>{1, 2}, true)),
       "DEZ CRITICAL - 3/3 answered, controllers 1,2,3, expected 1,2: 3 unexpected" + perfAll},
      {reportOf(pulled, disconnected()),
       "DEZ CRITICAL - disconnected at poll 4: COM3 (/dev/ttyS2) is gone; 3/4 answered (75%), "
       "controllers 1,2,3 | answered=75%;100:;1:;0;100 polls=4;;;0 garbled=0;;;0 late=0;;;0 "
       "controllers=3;;;0;14 reply=30.0ms;;;0"},
      {errorReport({"COM2", "/dev/ttyS1"}, {"held",
                                            "COM2 (/dev/ttyS1) is held by another "
                                            "program: brovik (pid 42)",
                                            CheckState::Unknown,
                                            {{42, "brovik"}}}),
       "DEZ UNKNOWN - COM2 (/dev/ttyS1) is held by another program: brovik (pid 42)"},
      {errorReport({"COM2", "/dev/ttyUSB0"}, {"gone",
                                              "COM2 (/dev/ttyUSB0): the device is "
                                              "gone (No such device)",
                                              CheckState::Critical,
                                              {}}),
       "DEZ CRITICAL - COM2 (/dev/ttyUSB0): the device is gone (No such device)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLine(c.report), c.line);
    // With quiet set, the output must be exactly one line, and that line must be the status line,
    // whatever the verdict or error.
    EXPECT_EQ(textOutput(c.report, true, false), std::vector<std::string>{c.line});
  }
}

TEST(CheckTexts, TheStatusLineComesFirstThenThePollsAsLongOutput) {
  // The poll lines print local time, so the zone is fixed before any text is made. The expected
  // texts would otherwise depend on the machine that runs the test.
  TimeZone zone("UTC");
  const CheckReport r = reportOf(pattern("yn"));
  const std::vector<std::string> lines = textOutput(r, false, false);
  // Guards the fixed indexes below, since reading past the end of the vector would be undefined.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], statusLine(r));
  EXPECT_EQ(lines[1], pollLine(r.polls[0], 2));
  EXPECT_EQ(lines[2], pollLine(r.polls[1], 2));
  EXPECT_EQ(lines[3], "COM3 (/dev/ttyS2): 2 polls, 1 answered, 1 unanswered, 0 garbled");

  // In verbose mode each poll line is followed by a diagnostics line. Index 2 therefore holds the
  // details of poll 1, where the plain output had poll 2. The thresholds come at the very end.
  const std::vector<std::string> verbose = textOutput(r, false, true);
  EXPECT_EQ(verbose[2],
            "    line: 7 bytes read, CTS unknown, hardware flow control off, 0 bytes queued for "
            "output");
  EXPECT_EQ(verbose.back(),
            "thresholds on the answered share: warning 100:, critical 1:; time-out 30 s");
}

TEST(CheckTexts, PollLinesInLocalTime) {
  TimeZone zone("UTC");
  // Times are cut to one decimal in the text, so 33.14 ms reads 33.1. The status word is printed
  // with four hex digits, and an answer without controllers says "none", which keeps it apart from
  // a poll with no answer.
  EXPECT_EQ(pollLine(answered(1, {1, 2, 3, 5, 8}, 33.14), 10),
            "11:03:07.123  poll 1/10  answered  reply 33.1 ms  status 0x0097  controllers "
            "1,2,3,5,8");
  EXPECT_EQ(pollLine(answered(2, {}, 20.0), 10),
            "11:03:07.123  poll 2/10  answered  reply 20.0 ms  status 0x0000  controllers none");
  EXPECT_EQ(pollLine(silent(3), 10), "11:03:07.123  poll 3/10  no answer");
  EXPECT_EQ(pollLine(garbledBytes(4), 10),
            "11:03:07.123  poll 4/10  no answer  (garbled: 7 bytes, no reply frame)");
  EXPECT_EQ(pollLine(garbledFrame(4), 10),
            "11:03:07.123  poll 4/10  answered  reply 30.0 ms  status 0xC007  garbled: status "
            "bits beyond controller 14");

  // CTS low is worth a remark only together with hardware flow control, because only then does the
  // line state hold back output. The bytes still queued are told separately, as they can stay
  // behind for other reasons too.
  PollResult failed = silent(5);
  failed.failure = "write failed: Input/output error";
  failed.hardwareFlowControl = true;
  failed.clearToSend = false;
  failed.outputQueued = 6;
  EXPECT_EQ(pollLine(failed, 10),
            "11:03:07.123  poll 5/10  no answer  (write failed: Input/output error)  [CTS low "
            "with hardware flow control on]  [6 bytes still queued for output]");
  PollResult gone = silent(6);
  // The disconnected mark changes how the failure is introduced: the same place in brackets starts
  // with "disconnected:" so that a pulled adapter stands out from an ordinary read error.
  gone.failure = "read failed: the line hung up, the device is gone";
  gone.disconnected = true;
  EXPECT_EQ(pollLine(gone, 10),
            "11:03:07.123  poll 6/10  no answer  (disconnected: read failed: the line hung up, "
            "the device is gone)");

  // The received bytes are given by hand because the helper sets just their number. They are
  // seven, in line with the count that answered() fills in, so the text and the list agree.
  PollResult diagnosed = answered(7, {1});
  diagnosed.received = {0x10, 0x02, 0x04, 0x01, 0x00, 0x10, 0x03};
  diagnosed.hardwareFlowControl = true;
  diagnosed.clearToSend = true;
  EXPECT_EQ(pollDiagnostics(diagnosed),
            "    line: 7 bytes read (10 02 04 01 00 10 03), CTS high, hardware flow control on, "
            "0 bytes queued for output");
  // Both times are chosen to show the rounding. 17.46 becomes 17.5, while 52.25 becomes 52.2: the
  // value is exactly representable in binary, so it is a true tie and goes to the even digit. The
  // gap appears in the diagnostics line, the read time just in the JSON document.
  diagnosed.gapMs = 17.46;
  diagnosed.readMs = 52.25;
  EXPECT_EQ(pollDiagnostics(diagnosed),
            "    line: 7 bytes read (10 02 04 01 00 10 03), longest gap 17.5 ms, CTS high, "
            "hardware flow control on, 0 bytes queued for output");
  EXPECT_THAT(
      jsonDocument(reportOf({diagnosed})),
      HasSubstr(R"("reply_ms":30.0,"late_ms":null,"gap_ms":17.5,"read_ms":52.2,"status":)"));

  // In a POSIX zone text the sign is reversed: "MSK-3" lies three hours east of UTC, so 11:03
  // becomes 14:03 and the ISO offset is +03:00. "XYZ+4:30" lies to the west and gives 06:33 and
  // -04:30, which also covers an offset with minutes.
  TimeZone moscow("MSK-3");
  EXPECT_EQ(clockText(kWhen), "14:03:07.123");
  EXPECT_EQ(isoTime(kWhen), "2024-05-01T14:03:07.123+03:00");
  TimeZone west("XYZ+4:30");
  EXPECT_EQ(isoTime(kWhen), "2024-05-01T06:33:07.123-04:30");
}

TEST(CheckTexts, TheSummaryNamesTheLineProblems) {
  // Indexes 3 and 4 are the silent polls 4 and 5. Both have CTS low under hardware flow control,
  // which gives the count of two in the expected text.
  std::vector<PollResult> polls = pattern("yyynn");
  polls[3].hardwareFlowControl = polls[4].hardwareFlowControl = true;  // with CTS low
  polls[3].clearToSend = polls[4].clearToSend = false;
  // Poll 4 is marked as stalled and poll 5 has bytes left in the queue. Either sign counts as held
  // back output, so the summary speaks of two polls although no poll has both.
  polls[3].outputStalled = true;
  polls[4].outputQueued = 6;
  CheckReport r = reportOf(polls, {}, rules("100:", "1:", std::vector<int>{1, 2, 3, 4}));
  // The wait for a busy port belongs to the report and not to the verdict. It is set after judging
  // and shows up as the first summary line, rounded from 2.34 to 2.3 s, together with the program
  // that held the port.
  r.waitedSeconds = 2.34;
  r.waitedFor = {{42, "brovik-line"}};
  const std::vector<std::string> expected = {
      "waited 2.3 s for the port, held by brovik-line (pid 42)",
      "COM3 (/dev/ttyS2): 5 polls, 3 answered, 2 unanswered, 0 garbled",
      "reply time: median 30.0 ms, min 30.0 ms, max 30.0 ms",
      "controllers: 1,2,3 (expected 1,2,3,4: 4 missing)",
      "link: down at the end, the last 2 polls unanswered",
      "line: CTS low with hardware flow control (CRTSCTS) on at 2 polls: the port holds back "
      "what it should send; another program may have left hardware flow control on; stty -F "
      "/dev/ttyS2 -crtscts switches it off",
      "line: the port held back its output at 2 polls (flow control, output stopped by the "
      "far end, or a stuck UART or adapter)",
  };
  // The whole list is compared, so the order of the lines is fixed as well as their wording. A new
  // summary line needs an entry here at its place.
  EXPECT_EQ(summaryLines(r), expected);
  EXPECT_THAT(statusLine(r), HasSubstr(", CTS low with hardware flow control on, output stuck"));

  // How the run ended comes last, after the facts about the line. The two checks also cover the
  // plural: "2 polls" and "1 poll".
  const std::vector<std::string> ends =
      summaryLines(reportOf(pattern("yy"), interruptedBy(SIGHUP)));
  EXPECT_EQ(ends.back(), "stopped by SIGHUP after 2 polls");
  EXPECT_EQ(summaryLines(reportOf(pattern("y"), timedOut(2))).back(),
            "timed out after 2 s, after 1 poll");
}

// The names of the members of a JSON object, at its top level.
std::vector<std::string> topLevelKeys(const std::string& json) {
  // A small scanner that follows strings and nesting, enough for the compact documents the program
  // writes. It needs valid JSON with no space between a name and its colon, and it returns the
  // names in document order, so a comparison also checks the order.
  std::vector<std::string> keys;
  int depth = 0;
  bool inString = false;
  std::string current;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      // The character after a backslash is taken along without a look at it. An escaped quote
      // inside a string, as in a message that quotes a name, would otherwise end the string early
      // and upset the depth count.
      if (c == '\\') {
        current += c;
        current += json[++i];
      } else if (c == '"') {
        inString = false;
        // A finished string is a member's name if a colon follows, and a value otherwise. Depth 1
        // is the outer object; names inside "polls" lie deeper, because brackets of arrays and
        // objects both count.
        if (depth == 1 && i + 1 < json.size() && json[i + 1] == ':') keys.push_back(current);
      } else {
        current += c;
      }
    } else if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

TEST(CheckTexts, TheJsonDocumentHasOneShapeWhateverHappened) {
  TimeZone zone("UTC");
  // The list holds for a polled line, a held port, a wrong command line and a window's view alike.
  // Readers can rely on each member being there, with null or an empty list where nothing applies.
  const std::vector<std::string> shape = {
      "format", "state",   "exit",  "status_line", "port",          "device", "thresholds",
      "polls",  "summary", "error", "window",      "view_squatter", "judged"};
  // One answered poll and one garbled one, with just controller 1 expected. This yields the values
  // checked further down: 50 % answered, one garbled, and controllers 2 and 3 unexpected.
  const CheckReport polled = reportOf(pattern("yg"), {}, rules("100:", "1:", std::vector<int>{1}));
  const CheckReport held = errorReport(
      {"COM2", "/dev/ttyS1"}, {"held", "COM2 is held", CheckState::Unknown, {{42, "brovik"}}});
  const CheckReport usage =
      errorReport({}, {"usage", "check: --polls needs a number", CheckState::Unknown, {}});
  // Setting the window source is what turns a report into one about a running window's polls. The
  // polls themselves are the same kind as those the check makes, so "judged" is the member that
  // tells them apart.
  CheckReport viewed = reportOf(pattern("yy"), {}, rules("100:", "1:", std::nullopt));
  viewed.window = WindowSource{42, LineView{}, 100, "operator", "program file"};
  // Whose polls were judged, for a monitoring system that keeps it apart from the state.
  const std::pair<const CheckReport*, const char*> judged[] = {
      {&polled, "polls"}, {&held, "none"}, {&usage, "none"}, {&viewed, "window"}};
  for (const auto& [r, whose] : judged) {
    // The document is checked for its shape first and then for its last member, because "judged"
    // closes the document in each of the four reports.
    EXPECT_EQ(topLevelKeys(jsonDocument(*r)), shape) << jsonDocument(*r);
    EXPECT_THAT(jsonDocument(*r),
                ::testing::EndsWith(std::string(R"("judged":")") + whose + "\"}"));
  }
  // Compared as a whole to pin down what stands for "not known" in an error report: counts are 0
  // and lists empty, while controllers, reply times and the signal are null. The default ranges
  // are filled in although no poll was judged.
  EXPECT_EQ(
      jsonDocument(held),
      R"({"format":1,"state":"UNKNOWN","exit":3,"status_line":"DEZ UNKNOWN - COM2 is held",)"
      R"("port":"COM2","device":"/dev/ttyS1","thresholds":{"warning":"100:","critical":"1:",)"
      R"("expect":null,"expect_critical":false,"timeout_s":0},"polls":[],"summary":{"polls":0,)"
      R"("answered":0,"answered_percent":0.0,"late":0,"replied_percent":0.0,"unanswered":0,)"
      R"("garbled":0,"silent_at_end":0,"link_up":false,"controllers":null,)"
      R"("controllers_from_late_reply":false,"controllers_changed_at":null,"missing":[],)"
      R"("unexpected":[],"reply_ms_median":null,"reply_ms_min":null,"reply_ms_max":null,)"
      R"("cts_blocked_polls":0,"output_stuck_polls":0,"disconnected":false,)"
      R"("interrupted":false,"signal":null,"timed_out":false,"waited_for_port_s":0.0},)"
      R"("error":{"kind":"held","message":"COM2 is held",)"
      R"("holders":[{"pid":42,"command":"brovik"}]},"window":null,"view_squatter":null,)"
      R"("judged":"none"})");
  // The answered poll has status 7, the sum of the bits for controllers 1, 2 and 3. The
  // diagnostics that were never taken, such as the gap and CTS, are null here, and the same
  // members follow for the second poll.
  const std::string doc = jsonDocument(polled);
  EXPECT_THAT(
      doc,
      HasSubstr(R"("polls":[{"n":1,"time":"2024-05-01T11:03:07.123+00:00",)"
                R"("answered":true,"late":false,"garbled":false,"reply_ms":30.0,"late_ms":null,)"
                R"("gap_ms":null,"read_ms":null,"status":7,)"
                R"("controllers":[1,2,3],"bytes":7,"received":"","drained":0,)"
                R"("error":null,)"
                R"("disconnected":false,"cts_blocked":false,"cts":null,)"
                R"("hardware_flow_control":false,"output_queued":0,)"
                R"("output_stalled":false},{"n":2,)"));
  EXPECT_THAT(doc, HasSubstr(R"("answered_percent":50.0,"late":0,"replied_percent":50.0,)"
                             R"("unanswered":1,"garbled":1,)"));
  EXPECT_THAT(doc, HasSubstr(R"("controllers":[1,2,3],"controllers_from_late_reply":false,)"
                             R"("controllers_changed_at":null,)"
                             R"("missing":[],"unexpected":[2,3],)"));
  EXPECT_THAT(doc, HasSubstr(R"("error":null,"window":null,)"));
}

TEST(Json, StringsComeOutAsAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\x01", R"("line\nnext\ttab\u0001")"},
      {"Бровик №", R"("\u0411\u0440\u043e\u0432\u0438\u043a \u2116")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // beyond the basic plane
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},      // no UTF-8
      {"\xC0\x80", R"("\ufffd")"},  // an overlong NUL
      {"\x7F", R"("\u007f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
  // The calls are chained and the members come out in the order of the calls. 1.25 with one
  // decimal gives 1.2, since an exact tie goes to the even digit.
  EXPECT_EQ(JsonObject().text("a", "x").integer("b", -3).number("c", 1.25, 1).null("d").str(),
            R"({"a":"x","b":-3,"c":1.2,"d":null})");
  EXPECT_EQ(jsonArray(std::vector<std::string>{"x", "y"}), R"(["x","y"])");
}

// ---- The command line ------------------------------------------------------------------------

template <class T>
const T* as(const Command& c) {
  // Gives a pointer into the command, or null when it holds another alternative. The pointer is
  // valid as long as the command lives, so tests that look at several fields keep the command in a
  // variable, and a temporary is used just within one expression.
  return std::get_if<T>(&c);
}

TEST(CommandLine, CheckOptions) {
  // The defaults matter to monitoring setups that name no options, so they are written out here
  // one by one: ten polls, 30 seconds, COM2, and the ranges "100:" and "1:".
  const Command plain = parseCommandLine({"check"});
  ASSERT_TRUE(as<CheckOptions>(plain));
  EXPECT_EQ(as<CheckOptions>(plain)->port, "COM2");
  EXPECT_EQ(as<CheckOptions>(plain)->polls, 10);
  EXPECT_EQ(as<CheckOptions>(plain)->timeoutSeconds, 30);
  EXPECT_EQ(as<CheckOptions>(plain)->rules.warning.text(), "100:");
  EXPECT_EQ(as<CheckOptions>(plain)->rules.critical.text(), "1:");
  EXPECT_FALSE(as<CheckOptions>(plain)->rules.expect);
  EXPECT_FALSE(as<CheckOptions>(plain)->json);
  EXPECT_FALSE(as<CheckOptions>(plain)->verbose);

  // Port names are accepted in lower case and stored in capitals. This command and the next also
  // show that a long option takes its value after an equals sign or as the next argument.
  const Command full = parseCommandLine({"check", "com5", "--polls=3", "--json", "--quiet"});
  ASSERT_TRUE(as<CheckOptions>(full));
  EXPECT_EQ(as<CheckOptions>(full)->port, "COM5");
  EXPECT_EQ(as<CheckOptions>(full)->polls, 3);
  EXPECT_TRUE(as<CheckOptions>(full)->json);
  EXPECT_TRUE(as<CheckOptions>(full)->quiet);

  const Command device = parseCommandLine({"check", "--device", "/dev/ttyUSB0", "--polls", "1"});
  ASSERT_TRUE(as<CheckOptions>(device));
  EXPECT_EQ(as<CheckOptions>(device)->device, "/dev/ttyUSB0");
  EXPECT_EQ(as<CheckOptions>(device)->polls, 1);

  // The plugin options, short and long.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "-t", "12", "-w", "90:", "-c", "@0:10", "-e", "1-3,5",
                                 "--expect-critical", "-q", "-v"},
        {"check", "-t12", "-w90:", "-c@0:10", "-e1-3,5", "--expect-critical", "-q", "-vv"},
        {"check", "--timeout=12", "--warning", "90:", "--critical=@0:10", "--expect", "5,1-3",
         "--expect-critical", "--quiet", "--verbose"}}) {
    // The three spellings must lead to the same options: separate values, values attached to the
    // short letter, and long names. A repeated -v as in "-vv" is allowed and means no more than
    // one.
    SCOPED_TRACE(::testing::PrintToString(args));
    const Command command = parseCommandLine(args);
    const CheckOptions* o = as<CheckOptions>(command);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->timeoutSeconds, 12);
    EXPECT_EQ(o->rules.warning.text(), "90:");
    EXPECT_EQ(o->rules.critical.text(), "@0:10");
    // The list is sorted and its ranges are spelled out, so "1-3,5" and "5,1-3" give the same four
    // numbers. The comparison with the controllers of an answer can rely on that order.
    EXPECT_EQ(o->rules.expect, (std::vector<int>{1, 2, 3, 5}));
    EXPECT_TRUE(o->rules.expectCritical);
    EXPECT_TRUE(o->quiet);
    EXPECT_TRUE(o->verbose);
  }

  EXPECT_FALSE(as<CheckOptions>(device)->viewOnly);
  const Command viewOnly = parseCommandLine({"check", "--device=/dev/ttyUSB0", "--view-only"});
  ASSERT_TRUE(as<CheckOptions>(viewOnly));
  EXPECT_TRUE(as<CheckOptions>(viewOnly)->viewOnly);
  // The users whose windows count: names or uids, each once, sorted.
  for (const auto& [list, users] : {std::pair<std::string, std::vector<uid_t>>{"root", {0}},
                                    {"nobody,0,nobody", {0, 65534}},
                                    {"4711", {4711}}}) {
    SCOPED_TRACE(list);
    // Names are looked up on the machine, and numbers are taken as uids. "nobody,0,nobody" comes
    // out as 0 and 65534, so the test counts on an account named nobody with the uid 65534.
    const Command command = parseCommandLine({"check", "--window-user", list});
    ASSERT_TRUE(as<CheckOptions>(command));
    EXPECT_EQ(as<CheckOptions>(command)->windowUsers, users);
  }
  // An empty list stands for "no users named". The parser therefore has to refuse an empty
  // argument to the option instead of returning the same empty list, which WrongCommandLines
  // checks.
  EXPECT_TRUE(as<CheckOptions>(parseCommandLine({"check"}))->windowUsers.empty());

  // Started as check_dez, the program is the check alone.
  const Command plugin = parseCommandLine({"--device", "/dev/ttyUSB0", "-t", "9"}, "check_dez");
  ASSERT_TRUE(as<CheckOptions>(plugin));
  EXPECT_EQ(as<CheckOptions>(plugin)->timeoutSeconds, 9);
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"-h"}, "check_dez")));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"-V"}, "check_dez")));
}

TEST(CommandLine, WrongCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool check;  // an error of check, which exits as a plugin does
  };
  // The list goes from unknown words over values out of range to options in the wrong place. The
  // time-out is refused at 0 and at 3601, controllers at 0 and 15. --expect-critical needs a list
  // of expected controllers, and -t belongs to check, so log refuses it.
  const Case cases[] = {
      {{}, false},
      {{"frobnicate"}, false},
      {{"check", "COM9"}, true},
      {{"check", "COM0"}, true},
      {{"check", "ttyS0"}, true},
      {{"check", "COM1", "COM2"}, true},
      {{"check", "COM1", "--device", "/dev/ttyS0"}, true},
      {{"check", "--polls", "0"}, true},
      {{"check", "--polls", "many"}, true},
      {{"check", "--polls"}, true},
      {{"check", "--json=yes"}, true},
      {{"check", "--bogus"}, true},
      {{"check", "-t", "0"}, true},
      {{"check", "-t", "3601"}, true},
      {{"check", "-t", "1.5"}, true},
      {{"check", "-t"}, true},
      {{"check", "-w", "abc"}, true},
      {{"check", "-c", "20:10"}, true},
      {{"check", "-w", ""}, true},
      {{"check", "-e", "15"}, true},
      {{"check", "-e", "0"}, true},
      {{"check", "-e", "3-1"}, true},
      {{"check", "-e", ""}, true},
      {{"check", "-e", "1,,2"}, true},
      {{"check", "--expect-critical"}, true},
      {{"check", "-x"}, true},
      {{"check", "--window-user"}, true},
      {{"check", "--window-user", ""}, true},
      {{"check", "--window-user", "root,,nobody"}, true},
      {{"check", "--window-user", "root,"}, true},
      {{"check", "--window-user", "no-such-user-of-brovik"}, true},
      {{"check", "--window-user", "-1"}, true},
      // a device named as an option is one whose value went missing, or was smuggled in
      {{"check", "--device", "-t"}, true},
      {{"check", "--device=-t 1"}, true},
      {{"check", "--device=--polls=9"}, true},
      {{"check", "--view-only=yes"}, true},
      {{"ports", "extra"}, false},
      {{"ports", "--json=yes"}, false},
      {{"ports", "--config-dir="}, false},
      {{"ports", "--config-dir", "--json"}, false},
      {{"map", "COM3"}, false},
      {{"map", "serial", "/dev/ttyUSB0"}, false},
      // a number out of COM1..COM8 is as wrong as no number
      {{"map", "COM0", "/dev/ttyUSB0"}, false},
      {{"map", "COM9", "/dev/ttyUSB0"}, false},
      {{"map", "com12", "/dev/ttyUSB0"}, false},
      {{"map", "COM2x", "/dev/ttyUSB0"}, false},
      {{"unmap", "COM9"}, false},
      {{"unmap"}, false},
      {{"log", "-n"}, false},
      {{"log", "-n", "-1"}, false},
      {{"log", "file"}, false},
      {{"log", "-t", "5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The command is kept in a variable because the pointer taken from it on the next line is used
    // until the end of the loop body.
    const Command command = parseCommandLine(c.args);
    const UsageError* e = as<UsageError>(command);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->message.empty());
    // The flag decides how the program ends: an error in check has to be reported with a plugin's
    // exit code, while the other commands fail in the ordinary way.
    EXPECT_EQ(e->check, c.check);
  }
  // The wish for JSON is remembered although the command line as a whole is refused, so a program
  // reading the output gets a document it can parse.
  const Command jsonCommand = parseCommandLine({"check", "--json", "--polls", "x"});
  const UsageError* json = as<UsageError>(jsonCommand);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->json) << "the error comes as the JSON document too";
}

TEST(CommandLine, OtherCommands) {
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"--help"})));
  // The help command carries a flag for whose help is wanted. A plain --help gives the general
  // text, and the same option after "check" gives the text of the check alone.
  EXPECT_FALSE(as<HelpCommand>(parseCommandLine({"--help"}))->check);
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"check", "--help"}))->check);
  EXPECT_TRUE(as<HelpCommand>(parseCommandLine({"check", "-h"}))->check);
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"--version"})));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"check", "--version"})));
  EXPECT_TRUE(as<VersionCommand>(parseCommandLine({"check", "-V"})));

  const Command ports = parseCommandLine({"ports", "--sysfs-root", "/tmp/s", "--dev-root=/tmp/d"});
  ASSERT_TRUE(as<PortsCommand>(ports));
  EXPECT_EQ(as<PortsCommand>(ports)->roots.sys, "/tmp/s");
  EXPECT_EQ(as<PortsCommand>(ports)->roots.dev, "/tmp/d");

  EXPECT_FALSE(as<PortsCommand>(ports)->json);
  EXPECT_FALSE(as<PortsCommand>(ports)->configDir);
  const Command portsJson = parseCommandLine({"ports", "--json", "--config-dir=/home/op/.config"});
  ASSERT_TRUE(as<PortsCommand>(portsJson));
  EXPECT_TRUE(as<PortsCommand>(portsJson)->json);
  // The directory is optional, and its absence is a valid state: the listing above has none. It is
  // compared as a path, since that is how the port map is looked up.
  EXPECT_EQ(as<PortsCommand>(portsJson)->configDir, fs::path("/home/op/.config"));

  const Command map = parseCommandLine({"map", "com3", "/dev/ttyUSB0", "--force"});
  ASSERT_TRUE(as<MapCommand>(map));
  EXPECT_EQ(as<MapCommand>(map)->request.port, "COM3");
  EXPECT_EQ(as<MapCommand>(map)->request.device, "/dev/ttyUSB0");
  EXPECT_TRUE(as<MapCommand>(map)->request.force);
  // Without --dev-root the real device directory is used. The root is part of the map command too,
  // because mapping looks the device up before it writes the entry.
  EXPECT_EQ(as<MapCommand>(map)->roots.dev, "/dev");

  const Command unmap = parseCommandLine({"unmap", "COM4"});
  ASSERT_TRUE(as<UnmapCommand>(unmap));
  EXPECT_EQ(as<UnmapCommand>(unmap)->port, "COM4");

  const Command log = parseCommandLine({"log", "-n", "5", "--follow", "--file", "/tmp/x.txt"});
  ASSERT_TRUE(as<LogOptions>(log));
  EXPECT_EQ(as<LogOptions>(log)->last, 5u);
  EXPECT_TRUE(as<LogOptions>(log)->follow);
  EXPECT_EQ(as<LogOptions>(log)->file, "/tmp/x.txt");
}

TEST(CommandLine, TheHelpTellsTheExitCodes) {
  // Fragments are looked for instead of the full text, so sentences can be reworded freely. What
  // must not vanish are the commands, the options, the exit codes and the poll interval that users
  // depend on.
  const std::string help = usageText();
  for (const char* text :
       {"check", "ports", "map", "unmap", "log", "--device", "--json", "--sysfs-root", "--dev-root",
        "--follow", "0 OK", "1 WARNING", "2 CRITICAL", "3 UNKNOWN", "every 560 ms", "default COM2",
        "check_dez", "--view-only", "ports [--json] [--config-dir DIR]"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
  const std::string check = checkUsageText("brovik-line");
  for (const char* text : {"Usage: brovik-line check [COMn | --device PATH]",
                           "-t, --timeout",
                           "default 30",
                           "-w, --warning",
                           "answered in time",
                           "replied to\n                         at all, in time or late",
                           "always-late gateway is WARNING",
                           "late=N",
                           "default 100:",
                           "-c, --critical",
                           "default 1:",
                           "@10:20",
                           "-e, --expect",
                           "--expect-critical",
                           "--view-only",
                           "-q, --quiet",
                           "-v, --verbose",
                           "-V, --version",
                           "-h, --help",
                           "OK (0)",
                           "WARNING (1)",
                           "CRITICAL (2)",
                           "UNKNOWN (3)",
                           "every 560 ms",
                           "Garbled replies",
                           "waited for"}) {
    EXPECT_THAT(check, HasSubstr(text));
  }
  // The usage line has to show the name the program was started by, so that an example copied from
  // it works under either name.
  EXPECT_THAT(checkUsageText("check_dez"), ::testing::StartsWith("Usage: check_dez [COMn"));
  // MatchesRegex has to match the whole text, hence the ".*" at the end that leaves room for
  // anything after the major and minor number.
  EXPECT_THAT(versionText(), ::testing::MatchesRegex("brovik-line [0-9]+\\.[0-9]+.*"));
}

// ---- The log ---------------------------------------------------------------------------------

// A log as the window writes it: CR LF between records, none after the last.
const std::string kLog =
    "                ...\r\n5-3, 9:7:4, \xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0 \xEF\xF0\xEE\xE3\xF0"
    "\xE0\xEC\xEC\xFB Brovik\r\n5-3, 9:7:11,  \xD1\xE2\xFF\xE7\xFC \xF3\xF1\xF2\xE0\xED\xEE\xE2"
    "\xEB\xE5\xED\xE0, \xD1\xCE\xCC \xEF\xEE\xF0\xF2 \xB9 2\r\n                ...\r\n6-3, "
    "10:0:0, \xC7\xE0\xE3\xF0\xF3\xE7\xEA\xE0 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB Brovik";

// The records of kLog after decoding from the Windows code page to UTF-8: for example the byte
// 0xC7 becomes З and 0xB9 becomes №. Line breaks are gone, but the spaces before the dots and the
// double space in the third line stay as they were written.
const std::vector<std::string> kLogLines = {
    "                ...",
    "5-3, 9:7:4, Загрузка программы Brovik",
    "5-3, 9:7:11,  Связь установлена, СОМ порт № 2",
    "                ...",
    "6-3, 10:0:0, Загрузка программы Brovik",
};

// Feeds the pieces in order and collects the finished lines. The flush at the end is needed
// because the window writes no break after its last record, so feed alone would hold that record
// back.
std::vector<std::string> readAll(LogLines& reader, const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  for (const std::string& piece : pieces) {
    for (std::string& line : reader.feed(piece)) lines.push_back(std::move(line));
  }
  if (auto last = reader.flush()) lines.push_back(*last);
  return lines;
}

TEST(LogReader, DecodesTheLogInAnyPieces) {
  LogLines whole;
  EXPECT_EQ(readAll(whole, {kLog}), kLogLines);
  std::vector<std::string> bytes;
  // Splitting the log into single bytes covers each possible cut, including the one between CR and
  // LF. The reader has to carry its state from one call to the next and come to the same lines.
  for (const char c : kLog) bytes.emplace_back(1, c);
  LogLines byteByByte;
  EXPECT_EQ(readAll(byteByByte, bytes), kLogLines) << "CR and LF may arrive apart";
}

TEST(LogReader, ARecordFlushedBeforeItsBreakCameIsNotRepeated) {
  // Follows one reader through a record that is shown before it is finished, as happens when a log
  // is being followed. The order of the calls is the point here, since each result depends on what
  // the earlier calls left behind.
  LogLines reader;
  EXPECT_EQ(reader.feed("5-3, 9:7:4, a"), std::vector<std::string>{});
  EXPECT_EQ(reader.flush(), "5-3, 9:7:4, a");
  EXPECT_EQ(reader.flush(), std::nullopt) << "nothing left";
  EXPECT_EQ(reader.feed("\r\n5-3, 9:7:5, b"), std::vector<std::string>{})
      << "the break ends the flushed record and makes no empty line";
  EXPECT_EQ(reader.feed("\r\n"), std::vector<std::string>{"5-3, 9:7:5, b"});
  // This break has nothing flushed before it and follows a record that is already complete. It
  // therefore stands for an empty record, unlike the break two steps earlier.
  EXPECT_EQ(reader.feed("\r\n"), std::vector<std::string>{""}) << "an empty record stays";
}

TEST(LogReader, ControlCharactersCannotReachTheTerminal) {
  // Escape sequences in a log could move the cursor or clear the screen. The escape byte becomes a
  // question mark and the rest of the sequence stays as harmless text, while the tab is kept
  // because it is needed for layout.
  EXPECT_EQ(terminalLine("a\x1B[2Jb\x07\tc\x7F"), "a?[2Jb?\tc?");
  // The lone byte 0x98 has no character in the Windows Cyrillic code page and is no valid UTF-8
  // either, so the replacement character is shown.
  EXPECT_EQ(terminalLine("\x98"), "\uFFFD");
}

TEST(LogReader, TheLastRecordsKeepTheirRunSeparator) {
  struct Case {
    std::size_t n;
    std::size_t first;  // index into kLogLines of the first line shown
  };
  // Separators are not counted as records, but the one directly above the first record shown comes
  // along. Asking for 1 starts at index 3, the dots before the last record; asking for 2 starts at
  // index 2, as no separator stands above that line. Asking for 0 gives nothing.
  const Case cases[] = {{0, 5}, {1, 3}, {2, 2}, {3, 0}, {4, 0}, {100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(lastRecords(kLogLines, c.n),
              std::vector<std::string>(kLogLines.begin() + static_cast<std::ptrdiff_t>(c.first),
                                       kLogLines.end()));
  }
  EXPECT_EQ(std::string(kRunSeparator), kLogLines[0]);
}

// A file in memory, read through findLastRecords()'s ReadAt; counts the bytes it gives.
struct MemoryFile {
  // The contents are a function of the offset instead of a buffer, so a test can offer a log of
  // several gigabytes without holding it in memory.
  std::function<char(std::uintmax_t)> byteAt;
  std::uintmax_t size = 0;
  // Adds up what was handed out over all reads. Tests set it back to 0 and compare it with a
  // limit, which shows that the search does not go through the whole log.
  std::uintmax_t given = 0;

  // The function refers to this object and changes its counter, so the MemoryFile has to stay
  // where it is for as long as the reader is used.
  ReadAt reader() {
    return [this](std::uintmax_t offset, std::size_t length, std::string& into) {
      into.clear();
      // A read past the end gives fewer bytes and still reports success, as a file does. That lets
      // a test claim a larger size than there is and see the shortage noticed.
      for (std::uintmax_t i = offset; i < offset + length && i < size; ++i) into += byteAt(i);
      given += into.size();
      return true;
    };
  }
};

MemoryFile memoryFile(const std::string& bytes) {
  // The text is copied into the function, so the file stays valid after the caller's string is
  // gone.
  return {[bytes](std::uintmax_t i) { return bytes[static_cast<std::size_t>(i)]; }, bytes.size()};
}

std::vector<std::string> decode(std::string_view bytes) {
  // Decodes a whole log in one go with a reader of its own. It serves as the reference that the
  // search from the end is compared with.
  LogLines reader;
  std::vector<std::string> lines = reader.feed(bytes);
  if (auto last = reader.flush()) lines.push_back(*last);
  return lines;
}

TEST(LogReader, TheLastRecordsFoundFromTheEndAreThoseOfTheWholeLog) {
  const std::string logs[] = {
      kLog,
      kLog + "\r\n",                       // a break after the last record
      "\r\n" + kLog,                       // an empty first line
      "a\r\n\r\nb",                        // an empty record
      "                ...\r\n",           // a separator alone
      "a\r\n                ...",          // a separator last
      "a\nb\n\nc\n                ...\n",  // LF only
      "",
  };
  for (const std::string& log : logs) {
    const std::vector<std::string> all = decode(log);
    // Counts up to 7 go beyond the records of each of these logs, so asking for more than there is
    // gets covered too, and the answer must then be the whole log.
    for (std::size_t n = 0; n <= 7; ++n) {
      // Blocks of one to seven bytes put the border between two reads inside a CR LF pair and
      // inside a separator, where a search that looks at one block at a time would miss them.
      for (const std::size_t block : {1, 2, 3, 7, 4096}) {
        SCOPED_TRACE(::testing::PrintToString(log) + " n " + std::to_string(n) + " block " +
                     std::to_string(block));
        MemoryFile file = memoryFile(log);
        const LastRecordsStart start = findLastRecords(file.reader(), log.size(), n, block);
        ASSERT_EQ(start.outcome, LastRecordsStart::Outcome::Found);
        // The offset is judged by its effect: decoding from there must give the same lines as
        // decoding the whole log and taking the last n from it. This holds for empty records and
        // separators as well.
        EXPECT_EQ(decode(std::string_view(log).substr(start.offset)), lastRecords(all, n));
      }
    }
  }
}

TEST(LogReader, FindingTheLastRecordsReadsWhatTheyTakeHoweverLongTheLog) {
  // A log of 4 GiB of records, each 29 bytes with its break, made up as it is read.
  const std::string record = "\r\n5-3, 9:7:4, Brovik record";
  // The size is rounded down to whole records, less the 2 bytes of the break skipped at the start.
  // The file therefore ends right after a record's text with no break behind it, as the window
  // leaves its log.
  MemoryFile file{[&record](std::uintmax_t i) { return record[(i + 2) % record.size()]; },
                  (std::uintmax_t{4} << 30) / record.size() * record.size() - 2};
  for (const std::size_t n : {1u, 5u, 1000u}) {
    file.given = 0;
    const LastRecordsStart start = findLastRecords(file.reader(), file.size, n, 4096);
    ASSERT_EQ(start.outcome, LastRecordsStart::Outcome::Found);
    // The last n records have n - 1 breaks between them, so they take n times the record length
    // less 2 bytes. For one record that is just its text.
    EXPECT_EQ(start.offset, file.size - (n * record.size() - 2));
    // The search may read the records asked for, one more to find where they begin, and one block
    // of rounding. The limit does not contain the file size, which is the property being tested.
    EXPECT_LE(file.given, (n + 1) * record.size() + 4096) << n;
  }
}

TEST(LogReader, ALineLongerThanAnyRecordIsNoLog) {
  // A line of exactly the limit is still a record. The cases after it add a single character, so
  // both sides of the border are covered.
  const std::string longest(kLongestLogLine, 'x');
  LogLines fits;
  EXPECT_EQ(fits.feed(longest + "\r\n"), std::vector<std::string>{longest});
  EXPECT_FALSE(fits.overlong());

  // Whether the long line ends or not, in one piece or many, the lines before it come,
  // then nothing more, and the reader keeps no more than the limit.
  for (const std::string& tail : {std::string("\r\nb"), std::string()}) {
    // The smaller piece lets the long line build up over many calls, and the larger one brings it
    // in one call. The limit has to be noticed in both cases.
    for (const std::size_t piece : {std::size_t{1000}, kLongestLogLine * 2}) {
      SCOPED_TRACE(piece);
      const std::string bytes = "a\r\n" + longest + "y" + tail;
      LogLines reader;
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (std::string& line : reader.feed(std::string_view(bytes).substr(at, piece)))
          lines.push_back(line);
      }
      EXPECT_TRUE(reader.overlong());
      EXPECT_EQ(lines, std::vector<std::string>{"a"});
      // Once a line was too long the reader stays closed: neither a later break nor a new short
      // record brings it back, and nothing of the long line is left to be flushed.
      EXPECT_EQ(reader.feed("\r\nc\r\n"), std::vector<std::string>{});
      EXPECT_EQ(reader.flush(), std::nullopt);
    }
  }

  // From the end: found as long as the records asked for lie after the long line.
  const std::string log = "a\r\n" + longest + "y\r\nb\r\nc";
  MemoryFile file = memoryFile(log);
  EXPECT_EQ(findLastRecords(file.reader(), log.size(), 2).outcome,
            LastRecordsStart::Outcome::Found);
  EXPECT_EQ(findLastRecords(file.reader(), log.size(), 3).outcome,
            LastRecordsStart::Outcome::Overlong);
  const std::string endless(kLongestLogLine * 3, '\0');  // as /dev/zero would give it
  MemoryFile zeros = memoryFile(endless);
  zeros.given = 0;
  EXPECT_EQ(findLastRecords(zeros.reader(), endless.size(), 1, 4096).outcome,
            LastRecordsStart::Outcome::Overlong);
  // The search must give up soon after passing the limit, with two blocks to spare, instead of
  // reading all of the data for a break that never comes.
  EXPECT_LE(zeros.given, kLongestLogLine + 2 * 4096);
}

TEST(LogReader, AReadThatFailsOrFallsShortIsSaid) {
  // Stands for a disk error: the read fails and leaves its reason in errno. The search must not
  // overwrite that value, since a caller needs it to name the cause.
  const ReadAt failing = [](std::uintmax_t, std::size_t, std::string&) {
    errno = EIO;
    return false;
  };
  EXPECT_EQ(findLastRecords(failing, 100, 1).outcome, LastRecordsStart::Outcome::ReadFailed);
  EXPECT_EQ(errno, EIO);
  // The file has four bytes, but the search is told 100, as if the log had been cut short after
  // its size was taken. This is reported as its own outcome, apart from a failed read.
  MemoryFile cut = memoryFile("a\r\nb");
  EXPECT_EQ(findLastRecords(cut.reader(), 100, 1).outcome, LastRecordsStart::Outcome::Shrunk);
}

// ---- The fake sysfs and /dev tree ------------------------------------------------------------

class SerialTree : public ::testing::Test {
 protected:
  // The roots are assigned in the body, when the fake tree exists and can tell where its
  // directories are. Tests pass roots_ on, so the code under test looks into the fake tree instead
  // of the machine's own /sys and /dev.
  SerialTree() : tree_(home_.root() / "fake") { roots_ = {tree_.sysRoot(), tree_.devRoot()}; }

  // Returns a reference into the given list, which has to live as long as the result is used. An
  // unknown name marks the test as failed but still returns something, so the remaining checks can
  // run without a null to guard against.
  const SerialDevice& device(const std::vector<SerialDevice>& devices, const std::string& name) {
    for (const SerialDevice& d : devices) {
      if (d.name == name) return d;
    }
    ADD_FAILURE() << "no " << name;
    // Static, so that the reference returned stays valid after the function ends.
    static const SerialDevice none;
    return none;
  }

  // The order of these members matters: the tree is built below the home directory and is
  // therefore declared after it, which also means that it is taken down first.
  TempHome home_;
  FakeSerialTree tree_;
  FsRoots roots_;
};

TEST_F(SerialTree, PathsAreTranslatedAndResolvedInsideTheRoots) {
  // host() leads from the name a program uses to the place in the fake tree, and logical() leads
  // back. Paths outside /dev and /sys are left alone, so a port map in the home directory works
  // without translation.
  EXPECT_EQ(roots_.host("/dev/ttyS0"), tree_.devRoot() / "ttyS0");
  EXPECT_EQ(roots_.host("/sys/class/tty"), tree_.sysRoot() / "class/tty");
  EXPECT_EQ(roots_.host("/home/x"), "/home/x");
  EXPECT_EQ(roots_.host("/devices"), "/devices") << "whole names only";
  EXPECT_EQ(roots_.logical(tree_.devRoot() / "serial/by-id"), "/dev/serial/by-id");
  EXPECT_EQ(roots_.logical(tree_.devRoot()), "/dev");

  // An absolute link is taken inside the root; a relative one as it stands.
  const fs::path links = tree_.devRoot() / "links";
  fs::create_directories(links);
  // Followed by the system itself, this link would leave the fake tree and end at the machine's
  // own /dev/ttyACM0. The resolver has to take each step inside the roots.
  fs::create_symlink("/dev/ttyACM0", links / "absolute");
  fs::create_symlink("../serial/by-id", links / "relative");
  fs::create_symlink("loop", links / "loop");
  // The resolution does not stop at the node: the fake ttyACM0 is itself a link to a
  // pseudo-terminal, and that is where the path ends.
  EXPECT_EQ(roots_.resolve(links / "absolute"), tree_.pty("ttyACM0").slaveName());
  EXPECT_EQ(roots_.logical(roots_.resolve(links / "relative")), "/dev/serial/by-id");
  EXPECT_EQ(roots_.resolve(links / "missing/x"), links / "missing/x");
  EXPECT_NO_THROW(roots_.resolve(links / "loop")) << "a loop ends";
}

TEST_F(SerialTree, DevicesAreFoundBySysfsWithoutNamePatterns) {
  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  std::vector<std::string> names;
  for (const SerialDevice& d : devices) names.push_back(d.name);
  // The devices come out sorted by name, and they are found by what sysfs says about them. The
  // order is part of the expectation, since the reports list them the same way.
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyS1", "ttyUSB0", "ttyUSB1"}))
      << "the virtual console has no device";

  const SerialDevice& s0 = device(devices, "ttyS0");
  EXPECT_EQ(s0.driver, "serial") << "past the serial core's own port and controller drivers";
  EXPECT_EQ(s0.uartType, 4);
  EXPECT_TRUE(s0.real());
  EXPECT_FALSE(s0.usb);
  EXPECT_EQ(s0.description(), "serial, UART 16550A");
  EXPECT_EQ(s0.node, "/dev/ttyS0");

  const SerialDevice& s1 = device(devices, "ttyS1");
  EXPECT_EQ(s1.driver, "serial8250");
  EXPECT_EQ(s1.uartType, 0);
  // A port can have a node and a driver and still no hardware behind it. The UART type 0 tells
  // this, and real() is what the listings use to show it.
  EXPECT_FALSE(s1.real());
  EXPECT_EQ(s1.description(), "serial8250, no UART (type 0)");

  const SerialDevice& ftdi = device(devices, "ttyUSB0");
  EXPECT_TRUE(ftdi.usb);
  EXPECT_TRUE(ftdi.real());
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
  EXPECT_EQ(ftdi.vendorId + ":" + ftdi.productId, "0403:6001");
  EXPECT_EQ(ftdi.serial, "A1B2C3");
  EXPECT_EQ(ftdi.description(), "USB ftdi_sio 0403:6001 serial A1B2C3 (FTDI FT232R USB UART)");
  EXPECT_EQ(ftdi.byId,
            std::vector<fs::path>{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"});
  EXPECT_EQ(ftdi.byPath,
            std::vector<fs::path>{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"});

  const SerialDevice& ch340 = device(devices, "ttyUSB1");
  EXPECT_EQ(ch340.driver, "ch341-uart");
  EXPECT_EQ(ch340.serial, "");
  EXPECT_EQ(ch340.description(), "USB ch341-uart 1a86:7523, no serial number (USB Serial)");

  const SerialDevice& acm = device(devices, "ttyACM0");
  EXPECT_EQ(acm.driver, "cdc_acm");
  EXPECT_EQ(acm.vendorId + ":" + acm.productId, "2341:0043");
  // A USB modem device has no UART type in sysfs. The value stays unset here and is not 0, because
  // 0 would mean a port without a UART.
  EXPECT_FALSE(acm.uartType.has_value());
  EXPECT_EQ(acm.byId, std::vector<fs::path>{
                          "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"});
  EXPECT_EQ(acm.byPath, std::vector<fs::path>{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"});

  EXPECT_EQ(uartName(4), "16550A");
  // An unknown type is shown by its number, so a driver newer than the table still gives a usable
  // text.
  EXPECT_EQ(uartName(999), "type 999");
}

TEST_F(SerialTree, ThePortsLeadWhereTheMapAndTheDefaultsSay) {
  // Sets up one port of each kind: COM4 leads to an adapter by its stable name, COM6 to something
  // that is not there, and COM7 by default to a plain file. The other ports follow the default
  // that COMn is /dev/ttyS with n - 1.
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  fs::create_symlink("/dev/ttyUSB7", map / "COM6");
  std::ofstream(tree_.devRoot() / "ttyS6") << "not a device\n";  // COM7 by default

  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  const std::vector<PortEntry> ports = listPorts(roots_, home_.configHome(), devices);
  // The ports are picked by index below, so the test must stop here if there are not exactly
  // eight.
  ASSERT_EQ(ports.size(), 8u);
  struct Expect {
    int number;
    bool mapped, exists, charDevice, tty, real;
    const char* serial;  // the tty it is, or ""
  };
  // Each step of the flags depends on the one before: what does not exist is no character device,
  // and what is no character device is no tty. COM2 passes all of these and still is not real,
  // because its UART is missing.
  const Expect expected[] = {
      {1, false, true, true, true, true, "ttyS0"},
      {2, false, true, true, true, false, "ttyS1"},  // a port without a UART
      {3, false, false, false, false, false, ""},    // no /dev/ttyS2
      {4, true, true, true, true, true, "ttyUSB0"},
      {5, false, false, false, false, false, ""},
      {6, true, false, false, false, false, ""},  // a broken entry
      {7, false, true, false, false, false, ""},  // a file that is no device
      {8, false, false, false, false, false, ""},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.number);
    const PortEntry& p = ports[static_cast<std::size_t>(e.number - 1)];
    EXPECT_EQ(p.number, e.number);
    EXPECT_EQ(p.mapped, e.mapped);
    EXPECT_EQ(p.exists, e.exists);
    EXPECT_EQ(p.charDevice, e.charDevice);
    EXPECT_EQ(p.tty, e.tty);
    EXPECT_EQ(p.real(), e.real);
    EXPECT_EQ(p.serial ? p.serial->name : "", e.serial);
    EXPECT_FALSE(p.pseudoTerminal) << "sysfs knows the number first";
    // Access is asked just for what exists; for a missing device there is nothing to open and the
    // value says nothing.
    if (p.exists) {
      EXPECT_TRUE(p.mayOpen) << p.accessNote;
    }
  }
  EXPECT_EQ(ports[3].where, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  EXPECT_EQ(ports[0].where, "/dev/ttyS0");
}

TEST_F(SerialTree, TheReportListsPortsThenTheDevicesNoPortLeadsTo) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  const std::string report = portsReport(roots_, home_.configHome());

  EXPECT_THAT(report, HasSubstr("Port map: " + map.string()));
  EXPECT_THAT(report, HasSubstr("PORT  EXISTS  TTY  SERIAL  OPEN  LEADS TO\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("\nCOM1  yes     yes  yes     yes   /dev/ttyS0 "
                                               "[^\n]*\\(serial, UART 16550A\\)\n"));
  EXPECT_THAT(report, ::testing::ContainsRegex("\nCOM2  yes     yes  no      yes   /dev/ttyS1 "
                                               "[^\n]*\\(serial8250, no UART \\(type 0\\)\\)\n"));
  EXPECT_THAT(report, HasSubstr("\nCOM3  no      -    -       -     /dev/ttyS2\n"));
  EXPECT_THAT(report, HasSubstr("\nCOM4  yes     yes  yes     yes   map: "
                                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 ->"));

  const std::size_t unmapped = report.find("Serial devices that no port leads to:");
  // Needed before the text is cut, because substr throws when the heading was not found.
  ASSERT_NE(unmapped, std::string::npos);
  // The checks for absent names look at this last part alone. COM4 and COM1 are listed further up
  // with the devices they lead to, so a search of the full report would find those names.
  const std::string rest = report.substr(unmapped);
  EXPECT_THAT(rest, HasSubstr("/dev/ttyACM0   USB cdc_acm 2341:0043 serial 75735303"));
  EXPECT_THAT(rest, HasSubstr("by-id:   /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_"
                              "75735303-if00"));
  EXPECT_THAT(rest, HasSubstr("/dev/ttyUSB1   USB ch341-uart 1a86:7523, no serial number"));
  EXPECT_THAT(rest, HasSubstr("by-path: /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"));
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("ttyUSB0"))) << "COM4 leads to it";
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("ttyS0"))) << "COM1 leads to it";
  EXPECT_THAT(rest, ::testing::Not(HasSubstr("tty0")));
}

// The same facts as the listing, for a monitoring agent's discovery: a device carries a
// COM name only where a port map names it, never by the defaults COMn = /dev/ttyS<n-1>.
TEST_F(SerialTree, TheJsonListingNamesPortsOnlyFromTheMap) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM4");
  // The same tree is listed with a port map and without any configuration directory. The second
  // form must give null for the map and, for the adapter, no port name.
  const std::string mapped = portsJson(roots_, home_.configHome());
  const std::string unmapped = portsJson(roots_, {});

  EXPECT_THAT(mapped, ::testing::StartsWith(R"({"format":1,"port_map":")" + map.string() + "\""));
  EXPECT_THAT(unmapped, ::testing::StartsWith(R"({"format":1,"port_map":null,"ports":[)"));
  // (The fake tree's device nodes are pseudo-terminals, where the links end.)
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"(\{"port":"COM1","mapped":false,)"
                                               R"("leads_to":"/dev/ttyS0","device":"[^"]+",)"
                                               R"("exists":true,"kind":"serial",)"));
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"(\{"port":"COM2","mapped":false,)"
                                               R"("leads_to":"/dev/ttyS1","device":"[^"]+",)"
                                               R"("exists":true,"kind":"no-uart",)"));
  EXPECT_THAT(mapped, HasSubstr(R"({"port":"COM3","mapped":false,"leads_to":"/dev/ttyS2",)"
                                R"("device":"/dev/ttyS2","exists":false,"kind":"missing",)"
                                R"("tty":null,"serial":null,"may_open":null,)"));
  EXPECT_THAT(mapped,
              HasSubstr(R"({"port":"COM4","mapped":true,"leads_to":)"
                        R"("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)"));
  // The "path" member is the name to configure: the by-id name for an adapter that has one, and
  // the plain node for a built-in port such as ttyS0.
  const std::string usb0 =
      R"({"device":"/dev/ttyUSB0","name":"ttyUSB0",)"
      R"("path":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)"
      R"("by_id":"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",)";
  EXPECT_THAT(mapped, HasSubstr(usb0));
  // The pattern uses [^}]* between the members so that a match cannot run on into the next device
  // and find its ports there.
  EXPECT_THAT(mapped, ::testing::ContainsRegex(R"("name":"ttyUSB0",[^}]*"driver":"ftdi_sio",)"
                                               R"([^}]*"ports":\["COM4"\],"port":"COM4"})"));
  EXPECT_THAT(unmapped, ::testing::ContainsRegex(R"("name":"ttyUSB0",[^}]*"ports":\[\],)"
                                                 R"("port":null})"));
  for (const std::string* doc : {&mapped, &unmapped}) {
    EXPECT_THAT(*doc, ::testing::ContainsRegex(R"("name":"ttyS0","path":"/dev/ttyS0",[^}]*)"
                                               R"("uart":"16550A",[^}]*"ports":\[\],)"
                                               R"("port":null})"))
        << "COM1 leads to it by the defaults, which name no port on purpose";
    EXPECT_THAT(*doc, ::testing::ContainsRegex(R"("name":"ttyS1",[^}]*"real":false,)"));
    EXPECT_THAT(*doc, ::testing::Not(HasSubstr("\"tty0\"")));
    EXPECT_THAT(*doc, ::testing::EndsWith("]}"));
  }
}

TEST_F(SerialTree, AdaptersThatUdevGivesOneByIdNameAreFound) {
  using Adapter = FakeSerialTree::UsbAdapter;
  // Four adapters are added to differ from the existing ones in one respect each: an exact twin, a
  // second interface, another product with the same serial number, and a twin without any serial
  // number.
  const Adapter ftdi{"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"};
  tree_.addUsbAdapter("ttyUSB2", 4, ftdi, "00", "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  tree_.addUsbAdapter("ttyUSB3", 5, ftdi, "01", "usb-FTDI_FT232R_USB_UART_A1B2C3-if01-port0");
  tree_.addUsbAdapter("ttyUSB4", 6, {"0403", "6015", "A1B2C3", "FTDI", "FT231X", "ftdi_sio"}, "00",
                      "usb-FTDI_FT231X_A1B2C3-if00-port0");
  tree_.addUsbAdapter("ttyUSB5", 7, {"1a86", "7523", "", "", "USB Serial", "ch341-uart"}, "00",
                      "usb-1a86_USB_Serial-if00-port0");
  const std::vector<SerialDevice> devices = findSerialDevices(roots_);
  EXPECT_EQ(device(devices, "ttyUSB3").usbInterface, "01");
  EXPECT_EQ(device(devices, "ttyUSB3").usbPort, "0");

  // The relation holds in both directions, and a device is never listed as its own twin. Vendor,
  // product, serial number, interface and port all have to agree before two adapters share a name.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"ttyUSB0", {"ttyUSB2"}},  // the same adapter's kind and serial number
      {"ttyUSB2", {"ttyUSB0"}},
      {"ttyUSB3", {}},           // the same serial number on another interface:
                                 // its own name
      {"ttyUSB4", {}},           // another product
      {"ttyUSB1", {"ttyUSB5"}},  // no serial number: every CH340 has one name
      {"ttyUSB5", {"ttyUSB1"}},
      {"ttyACM0", {}},
      {"ttyS0", {}},  // no USB adapter
  };
  for (const auto& [name, twins] : expected) {
    SCOPED_TRACE(name);
    std::vector<std::string> found;
    for (const SerialDevice* d : sameByIdName(devices, device(devices, name))) {
      found.push_back(d->name);
    }
    EXPECT_EQ(found, twins);
  }
}

TEST_F(SerialTree, APortWithoutUartIsToldFromTheOthers) {
  // A link to the port without a UART must be recognised like the port itself, so the question is
  // answered for the device at the end of the links. A missing node and a directory both give
  // false and no error.
  fs::create_symlink("/dev/ttyS1", tree_.devRoot() / "com2");
  const std::pair<const char*, bool> cases[] = {
      {"/dev/ttyS1", true},    {"/dev/com2", true},   {"/dev/ttyS0", false},
      {"/dev/ttyUSB0", false}, {"/dev/ttyS9", false}, {"/dev/serial", false},
  };
  for (const auto& [device, withoutUart] : cases) {
    EXPECT_EQ(isPortWithoutUart(roots_, device), withoutUart) << device;
  }
  // The list is a temporary and device() returns a reference into it. That works because the
  // description is taken within the same expression.
  EXPECT_EQ(device(findSerialDevices(roots_), "ttyS1").description(),
            "serial8250, " + std::string(kNoUartText));
}

TEST_F(SerialTree, TheReportPointsOutPortsThatLeadToOneDevice) {
  const fs::path map = home_.portMap();
  fs::create_directories(map);
  // Three ports lead to one adapter by three kinds of names: the socket, the node and the serial
  // number. The report can see this just by following each name to its end.
  fs::create_symlink("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", map / "COM3");
  fs::create_symlink("/dev/ttyUSB0", map / "COM4");
  fs::create_symlink("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", map / "COM5");
  EXPECT_THAT(portsReport(roots_, home_.configHome()),
              HasSubstr("\nCOM3, COM4 and COM5 lead to one device, /dev/ttyUSB0\n"));

  // A second adapter with the serial number: the by-id name (COM5) now leads to it.
  tree_.addUsbAdapter("ttyUSB2", 4,
                      {"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"}, "00",
                      "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
  const std::string report = portsReport(roots_, home_.configHome());
  EXPECT_THAT(report, HasSubstr("\nCOM3 and COM4 lead to one device, /dev/ttyUSB0\n"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("COM5 lead")));
  // The twin is named as soon as it is plugged in, because the by-id link can point to one of the
  // two and silently changes over. The pair is told once, in the order of the device names.
  EXPECT_THAT(report, HasSubstr("\n/dev/ttyUSB0 and /dev/ttyUSB2 have the same serial number "
                                "(A1B2C3): their by-id name leads to only one of them"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("/dev/ttyUSB2 and /dev/ttyUSB0"))) << "told once";
}

TEST(PortAccess, AUserOutsideTheDevicesGroupIsToldWhichGroup) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "giving a file to the dialout group needs root";
  // The group is looked up instead of assumed, since its number differs between machines and it
  // may be missing.
  const ::group* dialout = ::getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no dialout group on this machine";
  TempHome home;
  const fs::path device = home.root() / "ttyX";
  std::ofstream(device) << "";
  ASSERT_EQ(::chown(device.c_str(), 0, dialout->gr_gid), 0);
  // Owner and group may read and write and others nothing, like a usual serial node. A user
  // outside the group is then refused by the group rule and nothing else.
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
  // The unprivileged user must be able to pass through the directory. Otherwise the refusal would
  // come from there and the test would see a different reason.
  ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
  EXPECT_EQ(accessProblem(device), "") << "root may";
  // The question has to be asked without root's rights, as root may open anything. The child hands
  // the answer back as its error output, which is compared below.
  const testing::ChildResult child = testing::runUnprivileged([device]() {
    const std::string problem = accessProblem(device);
    std::fputs(problem.c_str(), stderr);
    return 0;
  });
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.errorOutput,
            "for the dialout group, which the user is not in: sudo adduser $USER dialout, then "
            "log in again");
}

// ---- Mapping -------------------------------------------------------------------------------

// What a map or unmap printed.
struct Outcome {
  // Starts at -1 so that an outcome never filled in cannot be mistaken for success.
  int code = -1;
  std::string out, err;
};

class Captured {
 public:
  // Temporary files are used because the commands write to C streams. The system removes them when
  // they are closed, so nothing is left behind.
  Captured() : out_(::tmpfile()), err_(::tmpfile()) {}
  ~Captured() {
    std::fclose(out_);
    std::fclose(err_);
  }
  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }
  // Reads both streams after the command has finished, so the call to runMap or runUnmap has to
  // come first.
  Outcome outcome(int code) const { return {code, read(out_), read(err_)}; }

 private:
  static std::string read(std::FILE* f) {
    // A stream that was written must be flushed and repositioned before it may be read; without
    // this the text could be missing or the read undefined.
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::rewind(f);
    return text;
  }
  std::FILE* out_;
  std::FILE* err_;
};

class Mapping : public SerialTree {
 protected:
  // Runs the real command against the fake tree and a home directory made for the test. The entry
  // it writes is a real link, which entry() then reads back.
  Outcome map(const std::string& port, const std::string& device, bool force = false) {
    Captured c;
    const int code = runMap({port, device, force}, roots_, home_.configHome(), c.out(), c.err());
    return c.outcome(code);
  }
  Outcome unmap(const std::string& port) {
    Captured c;
    // Unlike mapping, removing an entry takes no device roots: it deals with the link in the map
    // alone, so an entry can be removed when its adapter is gone.
    const int code = runUnmap(port, home_.configHome(), c.out(), c.err());
    return c.outcome(code);
  }
  std::optional<fs::path> entry(const std::string& port) {
    // Gives the target exactly as written into the link, without following it, or nothing when
    // there is no entry. The tests can thus tell the stable name from the node it leads to.
    return mapEntryTarget(home_.portMap(), port);
  }
};

TEST_F(Mapping, AnAdapterIsMappedByItsStableName) {
  // The user names the node, but the entry gets the by-id name. Node numbers depend on the order
  // of plugging in, so an entry with /dev/ttyUSB0 could lead to another adapter after a restart.
  const Outcome ftdi = map("COM3", "/dev/ttyUSB0");
  EXPECT_EQ(ftdi.code, kExitDone) << ftdi.err;
  const fs::path stable = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  EXPECT_EQ(entry("COM3"), stable);
  EXPECT_THAT(ftdi.out, HasSubstr("/dev/ttyUSB0 is " + stable.string()));
  EXPECT_THAT(ftdi.out, HasSubstr("COM3 -> " + stable.string()));
  EXPECT_EQ(ftdi.err, "") << "it has a serial number";

  const Outcome acm = map("COM5", "/dev/ttyACM0");
  EXPECT_EQ(acm.code, kExitDone) << acm.err;
  EXPECT_EQ(entry("COM5"),
            fs::path("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"));

  // Without a serial number: mapped by its by-id name, with a warning and the by-path name.
  const Outcome ch340 = map("COM4", "/dev/ttyUSB1");
  EXPECT_EQ(ch340.code, kExitDone) << ch340.err;
  EXPECT_EQ(entry("COM4"), fs::path("/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"));
  EXPECT_THAT(ch340.err, HasSubstr("warning: the adapter (1a86:7523) has no serial number"));
  // The warning spells out a complete command for the by-path name. It contains --force because
  // the entry for COM4 has just been written and would otherwise be in the way.
  EXPECT_THAT(ch340.err,
              HasSubstr("brovik-line map COM4 "
                        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0 --force"));

  // Any other device is mapped as given.
  const Outcome plain = map("COM1", "/dev/ttyS0");
  EXPECT_EQ(plain.code, kExitDone) << plain.err;
  EXPECT_EQ(plain.out, "COM1 -> /dev/ttyS0\n");
  EXPECT_EQ(entry("COM1"), fs::path("/dev/ttyS0"));
}

TEST_F(Mapping, AnAdapterWhoseByIdNameIsNotUniqueIsMappedByItsSocket) {
  const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  // The last argument is the bare link name, cut from the full path after its last slash. Giving
  // the new adapter the same name moves the existing link over to it.
  tree_.addUsbAdapter("ttyUSB2", 4,
                      {"0403", "6001", "A1B2C3", "FTDI", "FT232R USB UART", "ftdi_sio"}, "00",
                      byId.substr(byId.rfind('/') + 1));
  struct Case {
    const char* port;
    std::string device;
    const char* tty;     // where it leads
    const char* socket;  // the by-path name mapped
    const char* other;   // the adapter with the same name
  };
  const Case cases[] = {
      {"COM3", "/dev/ttyUSB0", "/dev/ttyUSB0", "pci-0000:00:14.0-usb-0:1:1.0-port0",
       "/dev/ttyUSB2"},
      {"COM4", "/dev/ttyUSB2", "/dev/ttyUSB2", "pci-0000:00:14.0-usb-0:4:1.0-port0",
       "/dev/ttyUSB0"},
      // The by-id name given: it leads to the adapter that came last.
      {"COM5", byId, "/dev/ttyUSB2", "pci-0000:00:14.0-usb-0:4:1.0-port0", "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    // The three cases use different ports, so no entry from an earlier round stands in the way and
    // --force is not needed.
    const Outcome m = map(c.port, c.device);
    EXPECT_EQ(m.code, kExitDone) << m.err;
    const fs::path byPath = fs::path("/dev/serial/by-path") / c.socket;
    EXPECT_EQ(entry(c.port), byPath);
    EXPECT_THAT(m.err,
                HasSubstr("warning: the by-id name of " + std::string(c.tty) +
                          " is not unique: " + c.other + " has the same serial number (A1B2C3)"));
    EXPECT_THAT(m.out, HasSubstr(c.device + " is " + byPath.string() +
                                 ", the by-path name of the USB socket"));
    EXPECT_THAT(m.out, HasSubstr(std::string(c.port) + " -> " + byPath.string()));
  }

  // Without a by-path name: mapped as given, with a warning.
  fs::remove(tree_.devRoot() / "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
  const Outcome bare = map("COM6", "/dev/ttyUSB0");
  EXPECT_EQ(bare.code, kExitDone) << bare.err;
  EXPECT_EQ(entry("COM6"), fs::path("/dev/ttyUSB0"));
  EXPECT_THAT(bare.err, HasSubstr("no by-path name leads to /dev/ttyUSB0 either"));
}

TEST_F(Mapping, AnExistingEntryIsReplacedOnlyWhenForced) {
  ASSERT_EQ(map("COM3", "/dev/ttyUSB0").code, kExitDone);
  const Outcome again = map("COM3", "/dev/ttyACM0");
  EXPECT_EQ(again.code, kExitRefused);
  EXPECT_THAT(again.err, HasSubstr("COM3 is already mapped to "
                                   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0; "
                                   "--force replaces the entry"));
  // A refusal must leave the old entry in place; a message alone would not show that the link was
  // not touched.
  EXPECT_EQ(entry("COM3"),
            fs::path("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));

  const Outcome forced = map("COM3", "/dev/ttyACM0", true);
  EXPECT_EQ(forced.code, kExitDone) << forced.err;
  EXPECT_THAT(forced.out,
              HasSubstr("(replaced -> "
                        "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0)"));
  EXPECT_EQ(entry("COM3"),
            fs::path("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735303-if00"));
}

TEST_F(Mapping, WhatIsNoCharacterDeviceIsMappedOnlyWhenForced) {
  std::ofstream(tree_.devRoot() / "plainfile") << "x";
  struct Case {
    std::string device;
    std::string why;
  };
  // Three ways of not being a character device: nothing there, a plain file, and a directory. Each
  // has its own reason in the text, and the forced run repeats the same reason as a warning.
  const Case cases[] = {
      {"/dev/ttyUSB7", "/dev/ttyUSB7 does not exist"},
      {"/dev/plainfile", "/dev/plainfile is not a character device"},
      {"/dev/serial", "/dev/serial is not a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const Outcome refused = map("COM2", c.device);
    EXPECT_EQ(refused.code, kExitRefused);
    EXPECT_THAT(refused.err, HasSubstr(c.why));
    EXPECT_THAT(refused.err, HasSubstr("--force"));
    EXPECT_EQ(entry("COM2"), std::nullopt);

    const Outcome forced = map("COM2", c.device, true);
    EXPECT_EQ(forced.code, kExitDone) << forced.err;
    EXPECT_EQ(entry("COM2"), fs::path(c.device)) << "an adapter not plugged in yet";
    EXPECT_THAT(forced.err, HasSubstr("warning: " + c.why));
    // Clears the entry for the next round. Without this the next unforced attempt would be refused
    // because COM2 is already mapped, and not for the reason under test.
    ASSERT_EQ(unmap("COM2").code, kExitDone);
  }
}

TEST_F(Mapping, PortsOutsideOneToEightAreRefused) {
  for (const char* port : {"COM0", "COM9", "COM12"}) {
    SCOPED_TRACE(port);
    const Outcome m = map(port, "/dev/ttyUSB0");
    EXPECT_EQ(m.code, kExitRefused);
    EXPECT_THAT(m.err, HasSubstr("COM1 to COM8"));
    EXPECT_EQ(unmap(port).code, kExitRefused);
  }
  // The port number is checked before anything is created, so not even the map's directory
  // appears.
  EXPECT_FALSE(fs::exists(home_.portMap())) << "nothing written";
}

TEST_F(Mapping, UnmapRemovesOnlyALink) {
  ASSERT_EQ(map("COM3", "/dev/ttyUSB0").code, kExitDone);
  const Outcome removed = unmap("COM3");
  EXPECT_EQ(removed.code, kExitDone) << removed.err;
  EXPECT_EQ(removed.out,
            "COM3 unmapped (was -> /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0); "
            "it is /dev/ttyS2 again\n");
  // The link itself is examined, without following it. Its target lies in the fake tree and not on
  // this machine, so a plain exists() could say false while the link is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.portMap() / "COM3")));

  const Outcome missing = unmap("COM3");
  EXPECT_EQ(missing.code, kExitRefused);
  EXPECT_THAT(missing.err, HasSubstr("COM3 has no map entry"));

  // An ordinary file under a port's name was not put there by the map command, so unmap refuses it
  // and must not delete it.
  std::ofstream(home_.portMap() / "COM4") << "a file of the user's";
  const Outcome notALink = unmap("COM4");
  EXPECT_EQ(notALink.code, kExitRefused);
  EXPECT_THAT(notALink.err, HasSubstr("not a symbolic link"));
  EXPECT_TRUE(fs::is_regular_file(home_.portMap() / "COM4")) << "left as it is";
}

}  // namespace
}  // namespace brovik::line
