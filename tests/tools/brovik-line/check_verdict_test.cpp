// The verdict on a run of polls: its state, its counts, the controllers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_fixtures.h"
#include "check_verdict.h"
#include "link/state/frames.h"

namespace brovik::line {
namespace {

// Checks how judge turns a run of polls, the facts about the link and the rules into a Verdict.
// Runs are written as one letter a poll and expanded by pattern; the tests then look at the state,
// the counts, the controllers and the reply times. Three things must stay apart throughout: a
// reply in time, a late reply, and a garbled one, since each feeds different counts. The numbers
// of polls start at 1.
TEST(CheckVerdict, StatesFollowTheMonitoringRule) {
  const CheckRules defaults;
  struct Case {
    const char* name;
    // 'y' is an answer from controllers 1,2,3, 'c' one from 1,2, 'n' silence, 'g' bytes without a
    // frame, 'x' a frame with impossible status bits, 'l' a late reply from 1,2,3 and 'L' a late
    // one from 1,2.
    std::string answers;
    LinkFacts facts;
    CheckRules rules;
    CheckState state;
  };
  // Several rules meet here and the worst counts. "yyyyyyyynn" has 80 % answered, far above the
  // critical 1:, yet is CRITICAL because two silent polls at the end mean link down; with one
  // silent poll, 90 % only misses the 100: of the warning. "yyyllyyyyy" has 80 % in time but 100 %
  // replied, so 80: and a critical 100: stay quiet while a warning of 90: alerts. An interruption
  // turns OK and WARNING into UNKNOWN but leaves CRITICAL; a time-out changes nothing once a poll
  // was made.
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
    const Verdict v = judge(pattern(c.answers), c.facts, c.rules);
    EXPECT_EQ(v.state, c.state) << stateName(v.state);
  }
  // Pins which exit code belongs to which state, since a monitoring system reads the result from
  // the code.
  EXPECT_EQ(exitCode(CheckState::Ok), kExitOk);
  EXPECT_EQ(exitCode(CheckState::Warning), kExitWarning);
  EXPECT_EQ(exitCode(CheckState::Critical), kExitCritical);
  EXPECT_EQ(exitCode(CheckState::Unknown), kExitUnknown);
}

TEST(CheckVerdict, CountsTheSilenceAtTheEndAndTheFirstChange) {
  const Verdict v = judge(pattern("yycyynnn"), {});
  EXPECT_EQ(v.polls, 8);
  EXPECT_EQ(v.answered, 5);
  // 5 of 8 polls answered is 62.5 %, compared unrounded; rounding belongs to the texts.
  EXPECT_DOUBLE_EQ(v.answeredPercent, 62.5);
  EXPECT_EQ(v.silentAtEnd, 3);
  EXPECT_TRUE(v.linkDownAtEnd);
  ASSERT_TRUE(v.changedAt.has_value());
  // Poll 3 is the 'c'. The return to 1,2,3 at poll 4 is a change too, but only the first one is
  // kept, together with what it changed to.
  EXPECT_EQ(*v.changedAt, 3);
  EXPECT_EQ(v.firstControllers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.changedTo, (std::vector<int>{1, 2}));
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
}

TEST(CheckVerdict, LateRepliesAreCountedApartAndTellTheControllers) {
  // Two in time, two late, one silent: the answered share is 2 of 5, the replied share 4 of 5.
  const Verdict v = judge(pattern("yylnL"), {});
  EXPECT_EQ(v.answered, 2);
  EXPECT_EQ(v.late, 2);
  EXPECT_DOUBLE_EQ(v.answeredPercent, 40.0);
  EXPECT_DOUBLE_EQ(v.repliedPercent, 80.0);
  EXPECT_EQ(v.silentAtEnd, 0) << "a late reply is a reply to the window's counter";
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2}));
  EXPECT_TRUE(v.lastControllersLate);
  ASSERT_TRUE(v.changedAt);
  // The late reply at the end brings controllers 1,2 after 1,2,3, so late replies count for a
  // change as well as for the last controllers.
  EXPECT_EQ(*v.changedAt, 5);
  ASSERT_TRUE(v.medianMs);
  EXPECT_DOUBLE_EQ(*v.maxMs, 30.0) << "a late reply has no reply time";
}

TEST(CheckVerdict, GarbledRepliesAreCountedApartAndNeverAsAChange) {
  // The first argument is the number of bytes read, the second the status word if a frame was
  // found. Without a frame any bytes are garbled; with one, only the status bits decide.
  EXPECT_TRUE(garbledPoll(7, std::nullopt)) << "bytes without a frame";
  EXPECT_FALSE(garbledPoll(0, std::nullopt)) << "silence";
  EXPECT_TRUE(garbledPoll(7, std::uint16_t{0x4001})) << "bit 14";
  EXPECT_TRUE(garbledPoll(7, std::uint16_t{0x8000})) << "bit 15";
  // Fourteen controllers fill bits 0 to 13, so 0x3FFF is the largest status word that is possible.
  EXPECT_FALSE(garbledPoll(7, std::uint16_t{0x3FFF})) << "controllers 1 to 14";

  const Verdict v = judge(pattern("yxgyx"), {});
  EXPECT_EQ(v.answered, 4) << "a frame was found: answered, by the window's rule";
  // The 'x' polls are in both counts: 4 answered plus 3 garbled is more than the 5 polls made. The
  // counts must not be added up.
  EXPECT_EQ(v.garbled, 3);
  EXPECT_FALSE(v.changedAt) << "impossible status bits are no change of the controllers";
  // Taken from the 'y' at poll 4; the garbled frame at poll 5 comes later but tells nothing about
  // the controllers.
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
}

TEST(CheckVerdict, MissingAndUnexpectedControllersAtTheLastAnswer) {
  // Only the last answer is compared with the expected list. Measured against the earlier 'c'
  // polls, controller 3 would be missing as well.
  const Verdict v = judge(pattern("ccy"), {}, rules("100:", "1:", std::vector<int>{1, 3, 5}));
  EXPECT_EQ(v.lastControllers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v.missing, (std::vector<int>{5}));
  EXPECT_EQ(v.unexpected, (std::vector<int>{2}));
  const Verdict none = judge(pattern("nnn"), {}, rules("100:", "1:", std::vector<int>{1}));
  EXPECT_TRUE(none.missing.empty()) << "no answer: nothing to compare, the line is down";
}

TEST(CheckVerdict, APollerThatCountsFurtherBackGivesTheSilence) {
  // The window reports its last polls and its own count of silent polls since the last
  // answer, which may reach further back than the polls it lists.
  LinkFacts window;
  window.silentPolls = 40;
  const Verdict v = judge(pattern("nnnnnnnnnn"), window);
  // The larger reach wins: 10 silent polls are listed, the poller counted 40.
  EXPECT_EQ(v.silentAtEnd, 40);
  EXPECT_EQ(v.state, CheckState::Critical);
  // One silent poll is below the two that mean link down, and 9 of 10 answered misses the default
  // 100:, so only a warning is left.
  window.silentPolls = 1;
  EXPECT_EQ(judge(pattern("yyyyyyyyyn"), window).state, CheckState::Warning);
  // A poll that says it was answered without a status word tells no controllers.
  std::vector<PollResult> polls = pattern("yyy");
  // Were the empty list taken as "no controllers", poll 2 would look like a change from none to
  // 1,2,3.
  polls[0].status.reset();
  polls[0].controllers.clear();
  EXPECT_FALSE(judge(polls, {}).changedAt);
}

TEST(CheckVerdict, TheReplyTimeIsTheMedianOfTheAnsweredPolls) {
  // The times are out of order on purpose, so that the median needs sorting: 10, 20, 40 has 20 in
  // the middle. The silent poll has no time and must not enter as 0.
  std::vector<PollResult> polls = {answered(1, {1}, 40.0), silent(2), answered(3, {1}, 10.0),
                                   answered(4, {1}, 20.0)};
  Verdict v = judge(polls, {});
  ASSERT_TRUE(v.medianMs);
  EXPECT_DOUBLE_EQ(*v.medianMs, 20.0);
  EXPECT_DOUBLE_EQ(*v.minMs, 10.0);
  EXPECT_DOUBLE_EQ(*v.maxMs, 40.0);
  polls.push_back(answered(5, {1}, 31.0));
  v = judge(polls, {});
  // Now 10, 20, 31, 40: the mean of 20 and 31.
  EXPECT_DOUBLE_EQ(*v.medianMs, 25.5) << "an even count takes the middle two";
  EXPECT_FALSE(judge(pattern("nn"), {}).medianMs.has_value());
}

}  // namespace
}  // namespace brovik::line
