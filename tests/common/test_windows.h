#pragma once

#include <filesystem>

#include "common/answering_peer.h"
#include "common/fakes.h"
#include "common/temp_home.h"
#include "log/event_log.h"
#include "port/posix_port.h"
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
  SystemClock clock;
  TForm1 form{state, port, log, clock};
};

}  // namespace brovik::testing
