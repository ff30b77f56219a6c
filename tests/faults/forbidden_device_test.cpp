#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/unprivileged.h"
#include "fault_window.h"
#include "link/cycle/handlers.h"

namespace brovik::testing {
namespace {

constexpr std::string_view kBoxLine = "box: ";
constexpr char kCaptionMark = '\t';

// The boxes that the child wrote to its standard error, in their order.
std::vector<Box> boxesIn(const std::string& errorOutput) {
  std::vector<Box> boxes;
  std::istringstream lines(errorOutput);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kBoxLine)) continue;
    const std::size_t mark = line.find(kCaptionMark);
    boxes.push_back({line.substr(kBoxLine.size(), mark - kBoxLine.size()),
                     mark == std::string::npos ? std::string() : line.substr(mark + 1)});
  }
  return boxes;
}

// The device exists, but the user may not open it (a serial port of the dialout group,
// the user not in it). Run as an unprivileged user in a child process: the window's
// handlers on the real port layer and log, with the boxes written out as they come.
using ForbiddenDevice = FaultTest;

TEST_F(ForbiddenDevice, StartFailsWithTheOpenBoxesAndNamesTheDialoutGroup) {
  mapPort(home_, "COM2", peer().slavePath());
  openHomeToOthers(home_);
  fs::permissions(home_.root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(home_.home(), fs::perms::all);  // the user writes the log here
  fs::permissions(peer().slavePath(), fs::perms::none);

  const ChildResult child = runUnprivileged([&] {
    const std::size_t descriptors = openDescriptors().size();
    PollMode failedMode;
    {
      LinkState state;
      PosixPortLayer port;
      FakeBoxes boxes(state);
      FakeView view;
      EventLogFile log(home_.logPath());
      FakeClock clock;
      LinkHandlers handlers(state, port, boxes, view, log, clock);
      LinkMonitor& window = handlers.monitor();
      window.StartClick();
      failedMode = state.mode;
      for (int tick = 0; tick < 3; ++tick) window.Timer2Timer();
      window.Timer1Timer();
      window.StopClick();
      for (const auto& box : boxes.shown) {
        std::fprintf(stderr, "%s%s%c%s\n", kBoxLine.data(), box.text.c_str(), kCaptionMark,
                     box.caption.c_str());
      }
      // The cause that the window says beside the boxes.
      for (const std::string& cause : boxes.causes) std::fprintf(stderr, "%s\n", cause.c_str());
    }
    if (failedMode != PollMode::PortFailed) return 2;
    if (openDescriptors().size() != descriptors) return 3;
    return 0;
  });
  if (child.exitCode == 125) GTEST_SKIP() << "cannot drop privileges to an unprivileged user";
  ASSERT_EQ(child.exitCode, 0) << "2: the port did not fail, 3: descriptors left open\n"
                               << child.errorOutput;
  EXPECT_EQ(boxesIn(child.errorOutput), kOpenFailureBoxes);
  EXPECT_NE(child.errorOutput.find("dialout group"), std::string::npos) << child.errorOutput;
  EXPECT_TRUE(peer().polls().empty());
  EXPECT_EQ(fileBytes(home_.logPath()), logFileOf({kPollingOnLine, kPollingOffLine}));
}

}  // namespace
}  // namespace brovik::testing
