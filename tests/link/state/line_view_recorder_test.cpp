#include "link/state/line_view_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/on_fakes.h"
#include "link/cycle/monitor.h"
#include "link/state/frames.h"

namespace brovik {
namespace {

using testing::FakeBoxes;
using testing::OnFakesTest;

// The real handlers on fakes, with the recorder around the poll tick and after the
// refresh as the window carries it; the monotonic clock is the test's.
class LineViewRecorderTest : public OnFakesTest<> {
 protected:
  LineViewRecorder recorder_;
  std::int64_t nowMs_ = 1'000'000;

  // What the gateway sends for poll n (from 1 over the whole test): by default a reply
  // that lights controllers 1 and 3.
  std::function<std::vector<std::uint8_t>(int)> gateway = [](int) { return encodeReply(0x0005); };
  int polls_ = 0;

  void SetUp() override {
    port_.gateway = [this](std::vector<std::uint8_t>& out) {
      out = gateway(++polls_);
      return PortError{};
    };
  }

  void pollTicks(int count) {
    for (int i = 0; i < count; ++i) {
      nowMs_ += 560;
      recorder_.beforePollTick(state_);
      const std::optional<PollStep> poll = monitor_.Timer2Timer();
      recorder_.afterPollTick(poll, state_, nowMs_);
    }
  }
  void refresh() {
    monitor_.Timer1Timer();
    recorder_.afterRefresh(state_, view_.position);
  }
  LineView view() const { return recorder_.view(nowMs_); }

  // The last polls' outcomes as the record's letters.
  static std::string letters(const std::vector<ViewPoll>& polls) {
    std::string out;
    for (const ViewPoll& p : polls) out += pollLetter(p.outcome);
    return out;
  }
};

TEST_F(LineViewRecorderTest, AtStartNothingIsPolled) {
  refresh();
  pollTicks(1);
  const LineView v = view();
  EXPECT_EQ(v.mode, ViewMode::Idle);
  EXPECT_EQ(v.port, 2);
  EXPECT_EQ(v.sent, 0U);
  EXPECT_TRUE(v.lastPolls.empty());
  EXPECT_EQ(v.silentPolls, 5);
  EXPECT_FALSE(v.linkUp);
  EXPECT_FALSE(v.replyAgeMs);
  // An idle tick polls nothing: the view's last poll is none, so that a window that does
  // not poll never looks fresh.
  EXPECT_FALSE(v.tickMonoMs);
  EXPECT_EQ(polls_, 0);
}

TEST_F(LineViewRecorderTest, CountsThePollsSinceStartAsTheWindowSeesThem) {
  gateway = [](int n) { return n <= 3 ? encodeReply(0x0015) : std::vector<std::uint8_t>{}; };
  view_.position = 4;
  monitor_.StartClick();
  refresh();
  pollTicks(5);
  refresh();
  const LineView v = view();
  EXPECT_EQ(v.mode, ViewMode::Polling);
  EXPECT_EQ(v.port, 4);
  EXPECT_EQ(letters(v.lastPolls), ("11100"));
  EXPECT_EQ(v.sent, 5U);
  EXPECT_EQ(v.answered, 3U);
  EXPECT_EQ(v.garbled, 0U);
  EXPECT_EQ(v.silentPolls, state_.silentPolls);
  EXPECT_EQ(v.silentPolls, 2);
  EXPECT_FALSE(v.linkUp);
  EXPECT_EQ(v.replyAgeMs, 2 * 560);  // the third poll's tick, two ticks ago
  EXPECT_EQ(v.statusWord, 0x0015);
  EXPECT_TRUE(v.controllers.empty());  // the last tick found no frame and cleared them
}

TEST_F(LineViewRecorderTest, ControllersAreThoseTheWindowLights) {
  gateway = [](int) { return encodeReply(0x2095); };  // 1, 3, 5, 8, 14
  monitor_.StartClick();
  pollTicks(2);
  refresh();
  const LineView v = view();
  EXPECT_EQ(v.controllers, (std::vector<int>{1, 3, 5, 8, 14}));
  for (int k = 1; k <= 15; ++k)
    EXPECT_EQ(view_.lamps[k],
              std::find(v.controllers.begin(), v.controllers.end(), k) != v.controllers.end())
        << k;
  EXPECT_TRUE(v.linkUp);
  EXPECT_EQ(v.replyAgeMs, 0);
}

TEST_F(LineViewRecorderTest, KeepsTheLastTenPolls) {
  gateway = [](int n) { return n % 4 == 0 ? std::vector<std::uint8_t>{} : encodeReply(1); };
  monitor_.StartClick();
  pollTicks(14);
  const LineView v = view();
  EXPECT_EQ(v.sent, 14U);
  EXPECT_EQ(v.answered, 11U);
  // Polls 5 to 14; 8 and 12 unanswered.
  EXPECT_EQ(letters(v.lastPolls), ("1110111011"));
}

TEST_F(LineViewRecorderTest, GarbledPollsAreCountedBesideTheAnswered) {
  const std::vector<std::uint8_t> noise = {0x55, 0x10, 0x02, 0x04, 0x01};  // no frame
  gateway = [&](int n) {
    switch (n) {
      case 2:
        return noise;
      case 3:
        return encodeReply(0xC001);  // bits beyond controller 14
      case 4:
        return std::vector<std::uint8_t>{};  // silence is not garbled
      default:
        return encodeReply(0x0001);
    }
  };
  monitor_.StartClick();
  pollTicks(5);
  const LineView v = view();
  EXPECT_EQ(v.sent, 5U);
  EXPECT_EQ(v.answered, 3U);  // the window's rule: a frame found
  EXPECT_EQ(v.garbled, 2U);
  EXPECT_EQ(letters(v.lastPolls), ("1G101"));
  EXPECT_EQ(v.lastPolls[2].status, 0xC001);  // a frame's status, garbled or not, is told
}

TEST_F(LineViewRecorderTest, StartBeginsTheCountsAgainStopKeepsThem) {
  monitor_.StartClick();
  pollTicks(4);
  monitor_.StopClick();
  refresh();
  pollTicks(3);  // idle ticks send nothing
  LineView v = view();
  EXPECT_EQ(v.mode, ViewMode::Idle);
  EXPECT_EQ(v.sent, 4U);
  EXPECT_EQ(v.replyAgeMs, 3 * 560);
  EXPECT_EQ(v.tickMonoMs, nowMs_ - 3 * 560);  // the last tick that polled

  // Started again, seen first by the refresh or first by the tick.
  for (const bool refreshFirst : {true, false}) {
    monitor_.StopClick();
    refresh();
    monitor_.StartClick();
    if (refreshFirst) refresh();
    pollTicks(1);
    v = view();
    EXPECT_EQ(v.sent, 1U) << refreshFirst;
    EXPECT_EQ(letters(v.lastPolls), ("1")) << refreshFirst;
  }
}

TEST_F(LineViewRecorderTest, AStartWhoseOpenFailsIsAStartToo) {
  monitor_.StartClick();
  pollTicks(3);
  monitor_.StopClick();
  refresh();
  port_.openFails = true;
  monitor_.StartClick();
  refresh();
  pollTicks(2);
  const LineView v = view();
  EXPECT_EQ(v.mode, ViewMode::PortFailed);
  EXPECT_EQ(v.sent, 0U);
  EXPECT_TRUE(v.lastPolls.empty());
  EXPECT_FALSE(v.linkUp);  // the failed set-up forced the counters to 3
}

TEST_F(LineViewRecorderTest, ASendWhoseOpenFailsShowsPortFailedWhileItsBoxIsOpen) {
  port_.openFails = true;
  std::vector<ViewMode> seen;
  boxes_.whileOpen = [&](const FakeBoxes::Box&) {
    refresh();
    seen.push_back(view().mode);
  };
  monitor_.Button1Click();
  refresh();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), ViewMode::PortFailed);  // the send's open failed, then its boxes
  EXPECT_EQ(view().mode, ViewMode::Idle);
  EXPECT_EQ(view().sent, 0U);
}

TEST_F(LineViewRecorderTest, EachPollCarriesItsOutcomeStatusAndReplyTime) {
  // Poll 2 finds the reply of an earlier poll waiting before its request; poll 3's reply
  // changes the controllers; poll 4 hears nothing.
  port_.waitingBytes = {0, 7, 0, 0};
  gateway = [&](int n) {
    port_.lastByte = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    if (n == 4) return std::vector<std::uint8_t>{};
    return encodeReply(n == 3 ? 0x0004 : 0x0015);
  };
  monitor_.StartClick();
  pollTicks(4);
  const LineView v = view();
  EXPECT_EQ(letters(v.lastPolls), "1L10");
  EXPECT_EQ(v.answered, 2U);
  EXPECT_EQ(v.late, 1U);
  EXPECT_EQ(v.lastPolls[0].status, 0x0015);
  EXPECT_EQ(v.lastPolls[1].status, 0x0015);
  EXPECT_EQ(v.lastPolls[2].status, 0x0004);
  EXPECT_FALSE(v.lastPolls[3].status);
  ASSERT_TRUE(v.lastPolls[0].replyMs);
  EXPECT_GE(*v.lastPolls[0].replyMs, 30.0);
  EXPECT_FALSE(v.lastPolls[1].replyMs) << "a late poll has no reply time";
  EXPECT_EQ(v.replyAgeMs, 560);
  // The window itself takes the late frame as a reply, as it always has.
  EXPECT_EQ(v.silentPolls, 1);
}

TEST_F(LineViewRecorderTest, ATickInsideABoxCountsAndJudgesItsOwnPoll) {
  // The first tick finds bytes waiting before its request, and its write fails with a
  // box; inside it the next tick polls with nothing waiting and is answered. Each is
  // counted, and each keeps its own judgement.
  port_.writeErrors.push_back(PortError::fromErrno(5));
  port_.waitingBytes = {7, 0};
  bool nested = false;
  boxes_.whileOpen = [&](const FakeBoxes::Box&) {
    if (nested) return;
    nested = true;
    pollTicks(1);
  };
  monitor_.StartClick();
  pollTicks(1);
  const LineView v = view();
  EXPECT_EQ(v.sent, 2U);
  EXPECT_EQ(letters(v.lastPolls), "1L");  // the nested tick ends first
}

}  // namespace
}  // namespace brovik
