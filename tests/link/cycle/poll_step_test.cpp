// The poll cycle's one poll step, on a scripted port: the outcome decided once, for the
// window's transfers (through its port operations) and for a poller's own (straight on the
// port layer).

#include "link/cycle/poll_step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/on_fakes.h"
#include "link/state/frames.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;
using testing::OnFakesTest;

const std::vector<std::uint8_t> kNoise = {0x55, 0x10, 0x02, 0x04, 0x01};

struct Row {
  const char* name;
  std::size_t waiting;              // bytes the port tells as waiting before the request
  std::vector<std::uint8_t> bytes;  // what the read gets
  bool timed;                       // a UART or USB adapter, not a pseudo-terminal
  std::optional<std::chrono::microseconds> lastByte;  // after the write, when told
  PollOutcome outcome;
  bool garbled;
  bool replyTime;  // a reply time is given
};

class PollStepTable : public OnFakesTest<::testing::TestWithParam<Row>> {};

TEST_P(PollStepTable, DecidesTheOutcomeOnce) {
  const Row& row = GetParam();
  port_.waitingBytes = {row.waiting};
  port_.timed = row.timed;
  port_.gateway = [&](std::vector<std::uint8_t>& out) {
    out = row.bytes;
    // The read runs after the write returned: a time this far from now is at least this
    // far after the write.
    if (row.lastByte) port_.lastByte = std::chrono::steady_clock::now() + *row.lastByte;
    return PortError{};
  };
  OpenFailure ignored;
  const int handle = port_.open("COM2", ignored);
  state_.portHandle = handle;
  state_.silentPolls = 0;

  DirectTransfers direct(port_, handle);
  const PollStep step = pollStep(state_, direct);
  EXPECT_EQ(step.outcome, row.outcome);
  EXPECT_EQ(step.garbled, row.garbled);
  EXPECT_EQ(step.replyMs.has_value(), row.replyTime);
  EXPECT_EQ(step.waitingBefore, row.waiting);
  EXPECT_EQ(step.bytes, row.bytes.size());
  EXPECT_TRUE(step.written);
  EXPECT_TRUE(step.read);
  // The state as the reply scanner leaves it, late or not: the window's own rule.
  EXPECT_EQ(state_.silentPolls, replied(row.outcome) ? 0 : 1);
  ASSERT_EQ(port_.writes.size(), 1U);
  EXPECT_EQ(port_.writes[0].bytes,
            std::vector<std::uint8_t>(pollRequest.begin(), pollRequest.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PollStepTable,
    ::testing::Values(
        Row{"Answered", 0, encodeReply(0x0015), false, 20ms, PollOutcome::Answered, false, true},
        Row{"AnsweredTimeUnknown", 0, encodeReply(0x0015), false, std::nullopt,
            PollOutcome::Answered, false, false},
        Row{"Silent", 0, {}, false, std::nullopt, PollOutcome::Unanswered, false, false},
        Row{"BytesWithoutAFrame", 0, kNoise, false, 1ms, PollOutcome::Garbled, true, false},
        Row{"StatusBitsBeyondTheControllers", 0, encodeReply(0xC001), false, 20ms,
            PollOutcome::Answered, true, true},
        // A reply waiting before the request answers an earlier poll.
        Row{"WaitingBeforeTheRequest", 7, encodeReply(0x0015), false, 0ms, PollOutcome::Late, false,
            false},
        Row{"WaitingAndGarbledStatus", 7, encodeReply(0xC001), false, 0ms, PollOutcome::Late, true,
            false},
        Row{"NoiseWaitingIsNoReply", 5, kNoise, false, 0ms, PollOutcome::Garbled, true, false},
        // On a timed line a 7-byte frame takes 17.5 ms: one that ends sooner after the
        // write began on the line before the request went out (the UART's FIFO, the
        // adapter's latency buffer, a reply racing the request).
        Row{"TimedLineTooSoon", 0, encodeReply(0x0015), true, 5ms, PollOutcome::Late, false, false},
        Row{"TimedLineInItsTime", 0, encodeReply(0x0015), true, 25ms, PollOutcome::Answered, false,
            true},
        Row{"TimedLineStuffedFrameTakesLonger", 0, encodeReply(0x1010), true, 19ms,
            PollOutcome::Late, false, false},
        Row{"APseudoTerminalHandsOverAtOnce", 0, encodeReply(0x0015), false, 0ms,
            PollOutcome::Answered, false, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class PollStepTest : public OnFakesTest<> {};

TEST_F(PollStepTest, APollerOnThePortLayerStopsAtTheFirstFailure) {
  OpenFailure ignored;
  const int handle = port_.open("COM2", ignored);
  port_.writeErrors.push_back(PortError::fromErrno(EIO));
  DirectTransfers direct(port_, handle);
  PollStep step = pollStep(state_, direct);
  EXPECT_FALSE(step.written);
  EXPECT_EQ(direct.error(), PortError::fromErrno(EIO));
  EXPECT_EQ(port_.reads, 0) << "no read after a failed write";

  port_.gateway = [](std::vector<std::uint8_t>&) {
    return PortError{PortError::Kind::HandleEof, 0};
  };
  DirectTransfers again(port_, handle);
  step = pollStep(state_, again);
  EXPECT_TRUE(step.written);
  EXPECT_FALSE(step.read);
  EXPECT_EQ(step.outcome, PollOutcome::Unanswered);
  EXPECT_EQ(again.error().kind, PortError::Kind::HandleEof);
}

TEST_F(PollStepTest, TheWindowsTransfersShowTheirFailureAndGoOn) {
  monitor_.StartClick();
  port_.writeErrors.push_back(PortError::fromErrno(EIO));
  port_.gateway = [](std::vector<std::uint8_t>& out) {
    out = encodeReply(0x0005);
    return PortError{};
  };
  const std::optional<PollStep> step = monitor_.Timer2Timer();
  ASSERT_TRUE(step);
  EXPECT_FALSE(boxes_.shown.empty());
  EXPECT_EQ(port_.reads, 1) << "the window reads after a failed write, as it always has";
  EXPECT_EQ(step->outcome, PollOutcome::Answered);
  EXPECT_EQ(step->status, 0x0005);

  monitor_.StopClick();
  EXPECT_FALSE(monitor_.Timer2Timer()) << "an idle tick polls nothing";
}

}  // namespace
}  // namespace brovik
