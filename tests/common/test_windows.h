#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/answering_peer.h"
#include "common/fakes.h"
#include "common/temp_home.h"
#include "log/event_log.h"
#include "port/serial/posix_port.h"
#include "ui/tform1.h"

namespace brovik::testing {

// The window on fakes: a scripted port, a recording log and a clock that stands still.
struct WindowOnFakes {
  LinkState state;
  FakePort port;
  RecordingLog log;
  FakeClock clock;
  TForm1 form{state, port, log, clock};
};

// A test on a fresh window on fakes, shown as the program shows it.
class WindowOnFakesTest : public ::testing::Test {
 protected:
  void SetUp() override { form_->show(); }

  std::unique_ptr<WindowOnFakes> w_ = std::make_unique<WindowOnFakes>();
  LinkState& state_ = w_->state;
  FakePort& port_ = w_->port;
  RecordingLog& log_ = w_->log;
  TForm1* form_ = &w_->form;
};

// The window on the real port layer and log, in a temporary home, with COM2 mapped to a
// pseudo-terminal whose far end answers like a gateway.
struct WindowOnPty {
  WindowOnPty() {
    std::filesystem::create_directories(home.portMap());
    std::filesystem::create_symlink(peer.slavePath(), home.portMap() / "COM2");
    form.show();
  }
  TempHome home;
  AnsweringPeer peer;
  LinkState state;
  PosixPortLayer port;  // after home: it takes the device map from the environment
  EventLogFile log{home.logPath()};
  SystemLocalClock clock;
  TForm1 form{state, port, log, clock};
};

}  // namespace brovik::testing
