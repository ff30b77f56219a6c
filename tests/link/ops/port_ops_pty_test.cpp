#include <locale.h>
#include <string.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/fakes.h"
#include "common/pty_pair.h"
#include "common/temp_home.h"
#include "link/ops/port_ops.h"
#include "link/state/frames.h"
#include "port/serial/posix_port.h"

namespace brovik {
namespace {

// A poll written to a port whose line has stopped taking output comes back and takes the
// path of any failed write: the system-error box with the system's text for the time-out,
// then the write box.
TEST(PortOpsOnAPty, AWriteToAStoppedLineTakesTheWriteFailurePath) {
  ::setlocale(LC_ALL, "C");
  testing::TempHome home;
  testing::PtyPair pty;
  testing::mapPort(home, "COM2", pty.slaveName());
  LinkState state;
  PosixPortLayer layer(home.configHome());
  testing::FakeBoxes boxes(state);
  testing::FakeView view;
  PortOperations ops(state, layer, boxes, view);

  state.mode = PollMode::Polling;
  state.silentPolls = 0;
  state.replyStreak = 0;
  ops.EnsurePortForSelection();
  ASSERT_NE(state.portHandle, kNoPortHandle);
  ASSERT_TRUE(boxes.shown.empty());

  ASSERT_EQ(::tcflow(pty.slave(), TCOOFF), 0);
  ops.MessageForRemikont(pollRequest.data(), static_cast<std::int32_t>(pollRequest.size()));

  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[0].owner, BoxOwner::None);
  EXPECT_EQ(boxes.shown[0].caption, ::strerror(ETIMEDOUT));
  EXPECT_EQ(boxes.shown[1].text, "Проблема");
  EXPECT_EQ(boxes.shown[1].caption, "Не могу отправить байт");
  EXPECT_EQ(state.errorBoxCount, 2);
  EXPECT_EQ(state.lastError, PortError::fromErrno(ETIMEDOUT));
  EXPECT_EQ(state.bytesMoved, 0u);
  EXPECT_EQ(state.silentPolls, kForcedCounter);
  EXPECT_EQ(state.replyStreak, kForcedCounter);

  ASSERT_EQ(::tcflow(pty.slave(), TCOON), 0);
  ops.ClosePort();
}

}  // namespace
}  // namespace brovik
