#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "fault_window.h"
#include "port/map/port_map.h"

namespace brovik::testing {
namespace {

// The far end goes away while the window polls: it hangs up (the pseudo-terminal's
// master is closed, as when a USB adapter's line drops), the device's node vanishes (as
// a /dev/serial/by-id link does when the adapter is pulled out), or both. Afterwards the
// operator presses Stop and Start, and then, once a new far end has appeared where the
// old one was, Stop and Start again.
struct FarEndCase {
  const char* name;
  bool hangUp;
  bool removeNode;
  friend void PrintTo(const FarEndCase& c, std::ostream* out) { *out << c.name; }
};

class FarEndGoesAway : public FaultTest, public ::testing::WithParamInterface<FarEndCase> {};

TEST_P(FarEndGoesAway, BoxesWithinTheBudgetThenPollingResumesOnTheNewFarEnd) {
  const FarEndCase& c = GetParam();
  // COM2 leads to the device through a node of its own.
  const fs::path node = home_.root() / "dev" / "serial-by-id";
  fs::create_directories(node.parent_path());
  fs::create_symlink(peer().slavePath(), node);
  mapPort(home_, "COM2", node);
  openWindow();
  AnsweringPeer& first = peer();

  std::vector<std::string_view> records{kRunSeparatorLine, kLoadedLine};
  click(form_->Start);
  records.insert(records.end(), {kPollingOnLine, kLinkEstablishedLine});
  ASSERT_TRUE(waitForLog(home_.logPath(), logFileOf(records), 5000));
  expectResponsive("while polling");

  if (c.removeNode) fs::remove(node);
  if (c.hangUp) first.hangUp();
  std::vector<Box> expected;
  if (c.hangUp) {
    // Every tick's write fails (EIO) and its read finds the end of the file: three budget
    // steps a tick, nine boxes in all.
    for (int tick = 0; tick < 3; ++tick) {
      expected.insert(expected.end(), {systemErrorBox(EIO), kWriteFailedBox, kReadEofBox});
    }
    ASSERT_TRUE(waitUntil([&] { return boxes_.boxes().size() >= expected.size(); }, 8000))
        << boxes_.boxes().size() << " boxes";
    expectResponsive("after the last box of the budget");
    // The failure goes on and the ticks with it, silent now: the counters are no longer
    // forced, so the count of unanswered polls grows.
    const std::int32_t silentAfterBoxes = state_.silentPolls;
    runAnswering(1500, "while the far end is gone");
    EXPECT_TRUE(waitUntil([&] { return state_.silentPolls >= silentAfterBoxes + 2; }, 4000));
    EXPECT_EQ(boxes_.boxes(), expected);
  } else {
    // The open descriptor still leads to the far end.
    const std::size_t polls = first.polls().size();
    EXPECT_TRUE(waitForPolls(first, polls + 2, 3000));
    EXPECT_TRUE(boxes_.boxes().empty());
    EXPECT_EQ(panelText(kPanelLink), "Связь установлена");
  }

  click(form_->Stop);
  records.push_back(kPollingOffLine);
  if (c.removeNode) {
    // Nothing to open: the three boxes of a failed open, outside the budget, and the
    // port failed until Stop.
    click(form_->Start);
    records.push_back(kPollingOnLine);
    expected.insert(expected.end(), kOpenFailureBoxes.begin(), kOpenFailureBoxes.end());
    EXPECT_EQ(boxes_.boxes(), expected);
    EXPECT_EQ(state_.mode, PollMode::PortFailed);
    runAnswering(800, "with the port failed");
    EXPECT_EQ(boxes_.boxes().size(), expected.size());
    click(form_->Stop);
    records.push_back(kPollingOffLine);
  }

  // A new far end appears where the old one was.
  const std::size_t oldPolls = first.polls().size();
  AnsweringPeer& second = newPeer();
  if (c.removeNode) {
    fs::create_symlink(second.slavePath(), node);
  } else {
    const MapWrite rewritten = writeMapEntry(home_.portMap(), "COM2", second.slavePath(), true);
    ASSERT_EQ(rewritten.outcome, MapWrite::Outcome::Replaced) << rewritten.error;
  }
  click(form_->Start);
  EXPECT_EQ(state_.mode, PollMode::Polling);
  records.insert(records.end(), {kPollingOnLine, kLinkEstablishedLine});
  EXPECT_TRUE(waitForLog(home_.logPath(), logFileOf(records), 5000));
  expectResponsive("polling the new far end");
  click(form_->Stop);
  records.push_back(kPollingOffLine);

  EXPECT_GT(second.polls().size(), 0u);
  EXPECT_EQ(first.polls().size(), oldPolls);
  EXPECT_EQ(boxes_.boxes(), expected);
  EXPECT_EQ(fileBytes(home_.logPath()), logFileOf(records));
}

// The far end stops taking output: every write gives up after its time on the line and
// a margin, two budget steps a poll, and the window answers all along. Stop closes the
// port at once, and once the line takes output again the next Start polls.
using FarEndStopsTakingOutput = FaultTest;

TEST_F(FarEndStopsTakingOutput, WritesTimeOutWithinTheBudgetAndStopStillCloses) {
  openWindow();
  std::vector<std::string_view> records{kRunSeparatorLine, kLoadedLine};
  click(form_->Start);
  records.insert(records.end(), {kPollingOnLine, kLinkEstablishedLine});
  ASSERT_TRUE(waitForLog(home_.logPath(), logFileOf(records), 5000));

  peer().holdOutput(true);
  std::vector<Box> expected;
  for (int poll = 0; poll < 4; ++poll) {
    expected.insert(expected.end(), {systemErrorBox(ETIMEDOUT), kWriteFailedBox});
  }
  expected.push_back(systemErrorBox(ETIMEDOUT));  // the ninth step; the tenth is silent
  ASSERT_TRUE(waitUntil([&] { return boxes_.boxes().size() >= expected.size(); }, 10000))
      << boxes_.boxes().size() << " boxes";
  const std::int32_t silentAfterBoxes = state_.silentPolls;
  runAnswering(1500, "while the line takes no output");
  EXPECT_TRUE(waitUntil([&] { return state_.silentPolls >= silentAfterBoxes + 2; }, 4000));
  EXPECT_EQ(boxes_.boxes(), expected);

  click(form_->Stop);
  records.push_back(kPollingOffLine);
  expectResponsive("after Stop on a line that takes no output");
  peer().holdOutput(false);
  const std::size_t polls = peer().polls().size();
  click(form_->Start);
  records.insert(records.end(), {kPollingOnLine, kLinkEstablishedLine});
  EXPECT_TRUE(waitForLog(home_.logPath(), logFileOf(records), 5000));
  click(form_->Stop);
  records.push_back(kPollingOffLine);

  EXPECT_GT(peer().polls().size(), polls);
  EXPECT_EQ(boxes_.boxes(), expected);
  EXPECT_EQ(fileBytes(home_.logPath()), logFileOf(records));
}

const FarEndCase kFarEndCases[] = {
    {"HangsUp", true, false},
    {"DeviceNodeRemoved", false, true},
    {"UnpluggedHangUpAndNodeGone", true, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, FarEndGoesAway, ::testing::ValuesIn(kFarEndCases), CaseName());

}  // namespace
}  // namespace brovik::testing
