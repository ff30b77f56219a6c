#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "fault_window.h"

namespace brovik::testing {
namespace {

// Another program holds the port the way serial programs do: with an exclusive lock on
// it, with the terminal's exclusive mode (which root's opens pass in the kernel), or
// with both. Start fails with the boxes of a failed open, the holder keeps the port as
// it had it, and once the holder lets go the next Start polls.
struct HoldCase {
  const char* name;
  bool lock;
  bool exclusive;
  friend void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }
};

bool sameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

class HeldPort : public FaultTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldPort, StartFailsWithTheOpenBoxesUntilTheHolderLetsGo) {
  const HoldCase& c = GetParam();
  openWindow();
  const int holder = ::open(peer().slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  if (c.lock) {
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  if (c.exclusive) {
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  }
  termios held{};
  ASSERT_EQ(::tcgetattr(holder, &held), 0);

  const std::string diagnostic = startFailsToOpen();
  EXPECT_NE(diagnostic.find("held by another program"), std::string::npos) << diagnostic;

  runAnswering(1200, "with the port held");
  EXPECT_TRUE(peer().polls().empty());
  EXPECT_EQ(boxes_.boxes().size(), kOpenFailureBoxes.size());
  EXPECT_EQ(panelText(kPanelMode), " Идет опрос шлюза ");
  EXPECT_EQ(panelText(kPanelLink), "Нет связи");
  // The holder's port is as the holder left it.
  termios after{};
  ASSERT_EQ(::tcgetattr(holder, &after), 0);
  EXPECT_TRUE(sameTermios(after, held));
  if (c.exclusive) {
    int exclusive = 0;
    ASSERT_EQ(::ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
  }
  click(form_->Stop);

  if (c.exclusive) ::ioctl(holder, TIOCNXCL);
  ::close(holder);
  click(form_->Start);
  EXPECT_EQ(state_.mode, PollMode::Polling);
  EXPECT_TRUE(waitForLog(home_.logPath(),
                         logFileOf({kRunSeparatorLine, kLoadedLine, kPollingOnLine, kPollingOffLine,
                                    kPollingOnLine, kLinkEstablishedLine}),
                         5000));
  expectResponsive("polling after the holder let go");
  click(form_->Stop);

  EXPECT_EQ(boxes_.boxes(), kOpenFailureBoxes);
  EXPECT_EQ(fileBytes(home_.logPath()),
            logFileOf({kRunSeparatorLine, kLoadedLine, kPollingOnLine, kPollingOffLine,
                       kPollingOnLine, kLinkEstablishedLine, kPollingOffLine}));
}

const HoldCase kHoldCases[] = {
    {"Locked", true, false},
    {"ExclusiveTerminal", false, true},
    {"LockedAndExclusiveTerminal", true, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, HeldPort, ::testing::ValuesIn(kHoldCases), CaseName());

}  // namespace
}  // namespace brovik::testing
