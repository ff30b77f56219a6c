#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/on_fakes.h"
#include "link/cycle/monitor.h"
#include "link/state/frames.h"

namespace brovik {
namespace {

using testing::FakeBoxes;
using testing::OnFakesTest;

// The window's handlers on fakes: a scripted gateway that answers or not per poll.
class MonitorTest : public OnFakesTest<> {
 protected:
  // Whether the gateway answers poll n (counted from 1 over the whole test).
  std::function<bool(int)> answers = [](int) { return true; };
  int polls = 0;

  void SetUp() override {
    port_.gateway = [this](std::vector<std::uint8_t>& out) {
      ++polls;
      if (answers(polls)) out = encodeReply(0x0005);  // controllers 1 and 3
      return PortError{};
    };
  }

  // Runs ticks, returning the tick numbers (1-based, of this call) at which each event
  // was appended.
  std::vector<std::pair<int, LogEvent>> tick(int count) {
    std::vector<std::pair<int, LogEvent>> out;
    for (int i = 1; i <= count; ++i) {
      const std::size_t before = log_.records.size();
      monitor_.Timer2Timer();
      for (std::size_t r = before; r < log_.records.size(); ++r)
        out.push_back({i, log_.records[r].event});
    }
    return out;
  }
};

using Events = std::vector<std::pair<int, LogEvent>>;

// A gateway that answers in a pattern after Start, and the ticks at which events follow.
struct Scenario {
  const char* name;
  std::function<bool(int)> answers;
  int ticks;
  Events events;
  std::int32_t silentAfter, streakAfter;
};

// A row as the test list shows it: the ticks, each event at its tick, the counters after.
void PrintTo(const Scenario& c, std::ostream* os) {
  *os << c.ticks << " ticks ->";
  for (const auto& [tick, event] : c.events) {
    *os << ' ';
    PrintTo(event, os);
    *os << '@' << tick;
  }
  *os << ", silentPolls " << c.silentAfter << ", replyStreak " << c.streakAfter;
}

class GatewayScenario : public MonitorTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(GatewayScenario, EventsFollowTheCounters) {
  const Scenario& c = GetParam();
  answers = c.answers;
  monitor_.StartClick();
  ASSERT_EQ(log_.events(), std::vector<LogEvent>{LogEvent::PollingOn});
  log_.records.clear();

  EXPECT_EQ(tick(c.ticks), c.events);
  EXPECT_EQ(state_.silentPolls, c.silentAfter);
  EXPECT_EQ(state_.replyStreak, c.streakAfter);
  EXPECT_EQ(port_.writes.size(), static_cast<std::size_t>(c.ticks));
  for (const auto& w : port_.writes) {
    ASSERT_EQ(w.bytes, std::vector<std::uint8_t>(pollRequest.begin(), pollRequest.end()));
  }
  EXPECT_TRUE(boxes_.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, GatewayScenario,
    ::testing::Values(
        // The first answer, the 120th, then every 120th answered poll after it.
        Scenario{"AnswersAtOnce",
                 [](int) { return true; },
                 360,
                 {{1, LogEvent::LinkEstablished},
                  {120, LogEvent::LinkEstablished},
                  {240, LogEvent::LinkEstablished},
                  {360, LogEvent::LinkEstablished}},
                 0,
                 120},
        // No answer since Start: no link lost; a line problem on the 126th and every 121st.
        Scenario{"NeverAnswers",
                 [](int) { return false; },
                 126 + 121 * 2,
                 {{126, LogEvent::LineProblem},
                  {247, LogEvent::LineProblem},
                  {368, LogEvent::LineProblem}},
                 5,
                 0},
        // Lost on the second silent tick, a line problem on the 126th, and nothing when the
        // answers return, since the count reaches neither 1 nor 120.
        Scenario{"AnswersThenSilenceThenAnswers",
                 [](int n) { return n <= 3 || n > 3 + 130; },
                 3 + 130 + 5,
                 {{1, LogEvent::LinkEstablished},
                  {5, LogEvent::LinkLost},
                  {3 + 126, LogEvent::LineProblem}},
                 0,
                 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, AnsweredPollSetsTheStationsOfTheStatusWord) {
  monitor_.StartClick();
  tick(1);
  EXPECT_EQ(state_.silentPolls, 0);
  EXPECT_EQ(state_.replyStreak, 1);
  for (int k = 1; k <= 15; ++k) {
    EXPECT_EQ(state_.stationOnline[k], k == 1 || k == 3 ? 1 : 0) << k;
  }
}

TEST_F(MonitorTest, CounterThresholds) {
  struct Case {
    const char* name;
    std::int32_t silentPolls, replyStreak;
    bool answered;
    std::int32_t silentAfter, streakAfter;
    std::vector<LogEvent> events;
  };
  const Case cases[] = {
      {"StreakWrapsAt122", 0, 121, true, 0, 2, {}},
      {"StreakReaches120", 0, 119, true, 0, 120, {LogEvent::LinkEstablished}},
      {"StreakReachesOne", 3, 0, true, 0, 1, {LogEvent::LinkEstablished}},
      {"LineProblemAbove125", 125, 4, false, 5, 4, {LogEvent::LineProblem}},
      {"No lineProblemAt125", 124, 4, false, 125, 4, {}},
      {"LinkLostAtTwo", 1, 4, false, 2, 4, {LogEvent::LinkLost}},
      {"NoLinkLostWithoutAnAnswerSinceStart", 1, 0, false, 2, 0, {}},
      {"ForcedOutageSkipsLinkLost", 3, 3, false, 4, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.mode = PollMode::Polling;
    state_.portHandle = 3;
    state_.silentPolls = c.silentPolls;
    state_.replyStreak = c.replyStreak;
    answers = [&](int) { return c.answered; };
    log_.records.clear();
    monitor_.Timer2Timer();
    EXPECT_EQ(state_.silentPolls, c.silentAfter);
    EXPECT_EQ(state_.replyStreak, c.streakAfter);
    EXPECT_EQ(log_.events(), c.events);
  }
}

TEST_F(MonitorTest, StopAfterALostLinkAppendsNothingMore) {
  answers = [](int n) { return n == 1; };
  monitor_.StartClick();
  tick(3);
  ASSERT_EQ(log_.events().back(), LogEvent::LinkLost);
  monitor_.StopClick();
  EXPECT_EQ(log_.events().back(), LogEvent::PollingOff);
  const std::size_t writes = port_.writes.size();
  log_.records.clear();
  EXPECT_TRUE(tick(200).empty());
  EXPECT_EQ(port_.writes.size(), writes);  // nothing polled
  // The idle window still shows the link from the counters.
  monitor_.Timer1Timer();
  EXPECT_EQ(view_.panels[kPanelLink], "Нет связи");
  EXPECT_EQ(view_.panels[kPanelMode], "Можно переключать СОМ порты");
}

TEST_F(MonitorTest, IdleTicksClearTheFlagsAndShowTheLamps) {
  monitor_.StartClick();
  tick(1);  // one answer: rxBlink 1, controllers 1 and 3 present
  monitor_.StopClick();
  monitor_.Timer1Timer();
  EXPECT_TRUE(view_.lamps[1]);
  EXPECT_EQ(view_.panels[kPanelLink], "Связь установлена");
  tick(1);
  monitor_.Timer1Timer();
  EXPECT_FALSE(view_.lamps[1]);
  EXPECT_FALSE(view_.priemK);  // rxBlink is 1
  EXPECT_TRUE(view_.peredK);
  EXPECT_EQ(view_.panels[kPanelLink], "Связь установлена");  // silentPolls untouched in Idle
}

TEST_F(MonitorTest, RefreshFollowsModeAndSelector) {
  view_.position = 6;
  monitor_.Timer1Timer();  // the state at process start
  EXPECT_EQ(view_.panels[kPanelLink], "Нет связи");
  EXPECT_EQ(view_.panels[kPanelPort], "6");
  EXPECT_EQ(view_.panels[kPanelMode], "Можно переключать СОМ порты");
  EXPECT_TRUE(view_.enabled[Control::Start]);
  EXPECT_FALSE(view_.enabled[Control::Stop]);
  EXPECT_TRUE(view_.enabled[Control::UpDown1]);
  for (PollMode m : {PollMode::Polling, PollMode::PortFailed, PollMode::SendingOnce}) {
    state_.mode = m;
    monitor_.Timer1Timer();
    EXPECT_EQ(view_.panels[kPanelMode], " Идет опрос шлюза ");
    EXPECT_FALSE(view_.enabled[Control::Start]);
    EXPECT_TRUE(view_.enabled[Control::Stop]);
    EXPECT_FALSE(view_.enabled[Control::UpDown1]);
  }
  state_.stationOnline[15] = 1;
  state_.stationOnline[4] = 2;  // only exactly 1 lights a lamp
  monitor_.Timer1Timer();
  EXPECT_TRUE(view_.lamps[15]);
  EXPECT_FALSE(view_.lamps[4]);
  EXPECT_EQ(view_.lamps.count(0), 0u);
}

TEST_F(MonitorTest, StartWithAPortThatCannotOpen) {
  port_.openFails = true;
  monitor_.StartClick();
  EXPECT_EQ(boxes_.shown.size(), 3u);
  EXPECT_EQ(log_.events(), std::vector<LogEvent>{LogEvent::PollingOn});
  EXPECT_EQ(state_.mode, PollMode::PortFailed);
  log_.records.clear();
  EXPECT_TRUE(tick(10).empty());
  EXPECT_TRUE(port_.writes.empty());
}

TEST_F(MonitorTest, OneShotSendDuringPolling) {
  view_.position = 3;
  monitor_.StartClick();
  tick(2);
  const auto silent = state_.silentPolls;
  const auto streak = state_.replyStreak;
  log_.records.clear();
  // The pauses block: no tick runs, and the mode is SendingOnce meanwhile.
  std::vector<PollMode> modesInPause;
  clock_.onPause = [&] { modesInPause.push_back(state_.mode); };
  monitor_.Button1Click();

  EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{kSendPause, kSendPause}));
  EXPECT_EQ(modesInPause, (std::vector<PollMode>{PollMode::SendingOnce, PollMode::SendingOnce}));
  EXPECT_EQ(port_.writes.back().bytes, std::vector<std::uint8_t>({0x2B, 0x2B, 0x2B, 0x00, 0x00}));
  EXPECT_EQ(state_.mode, PollMode::Idle);
  EXPECT_EQ(state_.portHandle, kNoPortHandle);
  EXPECT_EQ(state_.openPortNumber, 0);
  EXPECT_EQ(port_.opened.size(), 1u);  // the port polled on was reused, then closed
  EXPECT_EQ(state_.silentPolls, silent);
  EXPECT_EQ(state_.replyStreak, streak);
  EXPECT_TRUE(log_.records.empty());  // no PollingOff for it
}

TEST_F(MonitorTest, ProbeTextFromIdle) {
  view_.position = 3;
  monitor_.Button2Click();
  EXPECT_EQ(port_.opened, std::vector<std::string>{"COM3"});
  const std::vector<std::uint8_t> expected = {0x20, 0xE4, 0xE0, 0x20, 0xEF, 0xEE, 0xF8, 0xE5, 0xEB,
                                              0x20, 0xF2, 0xFB, 0x20, 0xF1, 0xEE, 0x20, 0xF1, 0xE2,
                                              0xEE, 0xE8, 0xEC, 0x20, 0x44, 0x45, 0x5A, 0x20, 0x2E,
                                              0x2E, 0x2E, 0x2E, 0x20, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(port_.writes.size(), 1u);
  EXPECT_EQ(port_.writes[0].bytes, expected);
  EXPECT_EQ(port_.closed.size(), 1u);
}

TEST_F(MonitorTest, TwoFramesInOneBufferCountOnce) {
  monitor_.StartClick();
  port_.gateway = [](std::vector<std::uint8_t>& out) {
    out = encodeReply(0x0001);
    const auto second = encodeReply(0x0002);
    out.insert(out.end(), second.begin(), second.end());
    return PortError{};
  };
  tick(1);
  EXPECT_EQ(state_.replyStreak, 1);
  EXPECT_EQ(state_.rxBlink, 0);
  EXPECT_EQ(state_.statusWord, 2u);
}

TEST_F(MonitorTest, TickRunsInsideTheBoxOfAFailedWrite) {
  monitor_.StartClick();
  port_.writeErrors.push_back(PortError::fromErrno(5));
  int nested = 0;
  boxes_.whileOpen = [&](const FakeBoxes::Box& box) {
    if (box.owner == BoxOwner::None && nested++ == 0) {
      monitor_.Timer2Timer();  // the timer fires inside the system-error box
      monitor_.StopClick();    // and the operator presses Stop there
    }
  };
  tick(1);
  // The nested tick polled on the open port and was answered; the outer tick went on to
  // read the closed port after the Stop, and decoded what the buffer then held.
  EXPECT_EQ(port_.writes.size(), 2u);
  EXPECT_EQ(port_.reads, 2);
  EXPECT_EQ(boxes_.shown.size(), 2u);  // system-error box and "Проблема"
  EXPECT_EQ(state_.mode, PollMode::Idle);
  EXPECT_EQ(state_.portHandle, kNoPortHandle);
  // "Проблема" forced the counters after its box, and the outer tick's read of the closed
  // port failed quietly (not a code with a box).
  EXPECT_EQ(state_.silentPolls, 3);
  EXPECT_EQ(state_.replyStreak, 3);
  // The nested tick's answer counted on from the forced 3 (to 4): no LinkEstablished.
  EXPECT_EQ(log_.events(), (std::vector<LogEvent>{LogEvent::PollingOn, LogEvent::PollingOff}));
}

TEST_F(MonitorTest, LogRecordsCarryTheTickStampAndTheSelector) {
  monitor_.FormCreate();
  EXPECT_EQ(view_.label3, "2");
  view_.position = 4;
  monitor_.UpDown1Click();
  EXPECT_EQ(view_.label3, "4");
  clock_.stamp = {1, 2, 3, 4, 5};
  monitor_.StartClick();
  tick(1);
  monitor_.FormClose();
  ASSERT_EQ(log_.records.size(), 4u);
  EXPECT_EQ(log_.events(),
            (std::vector<LogEvent>{LogEvent::ProgramLoaded, LogEvent::PollingOn,
                                   LogEvent::LinkEstablished, LogEvent::ProgramClosed}));
  EXPECT_EQ(log_.records[0].port, 2);
  EXPECT_EQ(log_.records[2].port, 4);
  EXPECT_EQ(log_.records[2].stamp.second, 5);
  EXPECT_EQ(port_.opened, std::vector<std::string>{"COM4"});
}

}  // namespace
}  // namespace brovik
