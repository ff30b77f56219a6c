// The window's view of the line beside its refresh: the device it is named after is worked
// out when the port, its handle or the poll mode changes, never on every refresh, and a
// name that another process holds is tried again every few seconds. A real
// pseudo-terminal's device names it; the clock is the test's.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pty_pair.h"
#include "common/stderr_capture.h"
#include "common/view_name_texts.h"
#include "link/state/link_state.h"
#include "port/serial/no_port_layer.h"
#include "port/serial/serial_device.h"
#include "port/view/line_view_listener.h"
#include "port/view/line_view_service.h"
#include "port/view/view_name.h"

namespace brovik {
namespace {

using testing::PtyPair;
using testing::StderrCapture;

// A port layer that only knows where its ports lead, and counts how often it is asked.
class DevicePorts : public NoPortLayer {
 public:
  std::optional<SerialDevice> device;
  std::vector<std::string> asked;  // the port names, one per question

  std::optional<SerialDevice> serialDevice(const std::string& portName, int) override {
    asked.push_back(portName);
    return device;
  }
};

class LineViewServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.device = serialDeviceAt(pty_.slaveName());
    ASSERT_TRUE(ports_.device);
  }

  PtyPair pty_;
  DevicePorts ports_;
  LinkState state_;
  std::int64_t now_ = 1'000'000;
  LineViewService service_{state_, ports_, 0, [this] { return now_; }};
};

TEST_F(LineViewServiceTest, TheDeviceIsWorkedOutWhenThePortOrTheModeChanges) {
  struct Step {
    const char* what;
    int selected;
    PollMode mode;
    int handle;
    int openPort;
    std::vector<std::string> asked;  // the questions so far
  };
  const std::vector<Step> steps = {
      {"the first refresh", 2, PollMode::Idle, kNoPortHandle, 0, {"COM2"}},
      {"idle refreshes", 2, PollMode::Idle, kNoPortHandle, 0, {"COM2"}},
      {"another port selected", 3, PollMode::Idle, kNoPortHandle, 0, {"COM2", "COM3"}},
      {"Start", 3, PollMode::Polling, 7, 3, {"COM2", "COM3", "COM3"}},
      {"polling refreshes", 3, PollMode::Polling, 7, 3, {"COM2", "COM3", "COM3"}},
      {"Stop", 3, PollMode::Idle, kNoPortHandle, 0, {"COM2", "COM3", "COM3", "COM3"}},
      {"a Start whose open failed",
       3,
       PollMode::PortFailed,
       kNoPortHandle,
       0,
       {"COM2", "COM3", "COM3", "COM3", "COM3"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    state_.mode = s.mode;
    state_.portHandle = s.handle;
    state_.openPortNumber = s.openPort;
    for (int i = 0; i < 25; ++i) {
      service_.afterRefresh(s.selected);
      now_ += 200;
    }
    EXPECT_EQ(ports_.asked, s.asked);
    EXPECT_GE(service_.fd(), 0);
  }
}

TEST_F(LineViewServiceTest, ATakenNameIsTriedAgainEveryFewSecondsWithOneLineOfNewsEach) {
  LineViewListener squatter(0);
  squatter.follow(ports_.device);
  ASSERT_GE(squatter.fd(), 0);
  const std::string name = lineViewNameText(ports_.device->major, ports_.device->minor);

  std::string printed;
  {
    StderrCapture standardError;
    for (int i = 0; i < 10; ++i) {  // 2 s of refreshes
      EXPECT_FALSE(service_.afterRefresh(2));
      now_ += 200;
    }
    printed = standardError.text();
  }
  EXPECT_EQ(service_.fd(), -1);
  EXPECT_EQ(service_.takeNews(), std::vector<std::string>{testing::viewNameTakenText(name)});
  EXPECT_EQ(printed, "") << "the service prints nothing: the window says its news";

  squatter.close();
  {
    StderrCapture standardError;
    // Not before the retry is due: 2 s gone of the 3 s.
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(service_.afterRefresh(2));
      now_ += 200;
    }
    EXPECT_EQ(service_.fd(), -1);
    now_ += 200;  // 3 s after the first try
    EXPECT_TRUE(service_.afterRefresh(2));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(service_.afterRefresh(2));
    printed = standardError.text();
  }
  EXPECT_GE(service_.fd(), 0);
  EXPECT_EQ(service_.takeNews(), std::vector<std::string>{testing::viewNameFreeText(name)});
  EXPECT_EQ(printed, "");
  EXPECT_EQ(ports_.asked, std::vector<std::string>{"COM2"}) << "retries ask no port";
}

}  // namespace
}  // namespace brovik
