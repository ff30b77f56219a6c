#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "common/child_process.h"
#include "fault_window.h"
#include "port/map/port_map.h"

namespace brovik::testing {
namespace {

// A gateway simulator killed without removing its entry leaves COM2 pointing at a
// terminal number that the system gives to the next terminal that opens: here the far
// end's pseudo-terminal stands for someone's terminal. Start fails as any open does, with
// the boxes of a failed open, and that terminal is neither locked nor set to the line's
// settings. The same entry made by the user (without the simulator's note) polls.
TEST_F(FaultTest, AnEntryLeftByASimulatorThatEndedIsAFailedOpen) {
  mapPort(home_, "COM2", peer().slavePath());
  std::ofstream(simulatorNotePath(home_.portMap(), "COM2"))
      << goneProcess() << ' ' << peer().slavePath() << '\n';
  const int terminal =
      ::open(peer().slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal, &before), 0);
  openWindow();

  const std::string diagnostic = startFailsToOpen();
  EXPECT_NE(diagnostic.find("gateway simulator that has ended"), std::string::npos) << diagnostic;
  runAnswering(1200, "with the leftover entry");
  EXPECT_TRUE(peer().polls().empty());
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal, &after), 0);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  int exclusive = -1;
  ASSERT_EQ(::ioctl(terminal, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(terminal);
  click(form_->Stop);

  // The user maps COM2 to that terminal: an entry like any other.
  ASSERT_EQ(writeMapEntry(home_.portMap(), "COM2", peer().slavePath(), true).outcome,
            MapWrite::Outcome::Replaced);
  click(form_->Start);
  EXPECT_EQ(state_.mode, PollMode::Polling);
  EXPECT_TRUE(waitForPolls(peer(), 1, 5000));
  click(form_->Stop);
  EXPECT_EQ(boxes_.boxes(), kOpenFailureBoxes);
}

}  // namespace
}  // namespace brovik::testing
