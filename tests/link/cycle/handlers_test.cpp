#include "link/cycle/handlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/on_fakes.h"

namespace brovik {
namespace {

using testing::FakeBoxes;
using testing::FakePort;
using testing::OnFakes;
using testing::OnFakesTest;

// The program closes while a handler waits in a box: the box's event loop runs the close,
// then the handler goes on with its steps as the loops unwind.
struct CloseInsideABox {
  const char* name;
  std::function<void(FakePort&, LinkState&)> arrange;  // makes the handler show a box
  std::function<void(LinkMonitor&)> handler;
  std::vector<LogEvent> recordsBefore;  // what the handler logged before its first box
};

void PrintTo(const CloseInsideABox& c, std::ostream* os) {
  *os << c.name;
}

class ClosingWhileABoxIsOpen : public OnFakesTest<::testing::TestWithParam<CloseInsideABox>> {};

TEST_P(ClosingWhileABoxIsOpen, NothingFollowsTheCloseRecord) {
  const CloseInsideABox& c = GetParam();
  c.arrange(port_, state_);
  std::size_t opens = 0, writes = 0, reads = 0, closes = 0;
  boxes_.whileOpen = [&](const FakeBoxes::Box&) {
    if (handlers_.closed()) return;
    handlers_.closeProgram();
    opens = port_.opened.size();
    writes = port_.writes.size();
    reads = static_cast<std::size_t>(port_.reads);
    closes = port_.closed.size();
    handlers_.closeProgram();  // a second way out at once: no second record
  };
  c.handler(handlers_.monitor());

  std::vector<LogEvent> expected = c.recordsBefore;
  expected.push_back(LogEvent::ProgramClosed);
  EXPECT_EQ(log_.events(), expected);
  EXPECT_EQ(boxes_.shown.size(), 1u) << "no box after the close";
  EXPECT_EQ(port_.opened.size(), opens) << "no port call after the close";
  EXPECT_EQ(port_.writes.size(), writes);
  EXPECT_EQ(port_.reads, static_cast<int>(reads));
  EXPECT_EQ(port_.closed.size(), closes);

  // Ticks and clicks that still arrive change nothing that can be seen.
  handlers_.monitor().Timer2Timer();
  handlers_.monitor().StopClick();
  handlers_.closeProgram();
  EXPECT_EQ(log_.events(), expected);
  EXPECT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(port_.writes.size(), writes);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ClosingWhileABoxIsOpen,
    ::testing::Values(
        // Start on a port that cannot be opened: three set-up boxes would follow, then the
        // polling record.
        CloseInsideABox{"StartOnAFailedOpen",
                        [](FakePort& port, LinkState&) { port.openFails = true; },
                        [](LinkMonitor& m) { m.StartClick(); },
                        {}},
        // A poll whose write fails: the system-error box, then the write box, the read
        // and the link records would follow.
        CloseInsideABox{"PollWithAFailedWrite",
                        [](FakePort& port, LinkState& state) {
                          port.writeErrors.push_back(PortError::fromErrno(5));
                          state.mode = PollMode::Polling;
                          state.silentPolls = 1;
                          state.replyStreak = 5;
                        },
                        [](LinkMonitor& m) { m.Timer2Timer(); },
                        {}},
        // A one-shot send whose write fails: the port would be closed again afterwards.
        CloseInsideABox{
            "SendWithAFailedWrite",
            [](FakePort& port, LinkState&) { port.writeErrors.push_back(PortError::fromErrno(5)); },
            [](LinkMonitor& m) { m.Button1Click(); },
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClosingTheProgram, TheCloseRecordIsWrittenOnce) {
  OnFakes f;
  f.handlers.monitor().FormCreate();
  f.handlers.monitor().StartClick();
  f.handlers.closeProgram();
  f.handlers.closeProgram();
  EXPECT_EQ(f.log.events(), (std::vector<LogEvent>{LogEvent::ProgramLoaded, LogEvent::PollingOn,
                                                   LogEvent::ProgramClosed}));
  EXPECT_TRUE(f.port.closed.empty()) << "the port is the entry's to release, not the close's";
}

}  // namespace
}  // namespace brovik
