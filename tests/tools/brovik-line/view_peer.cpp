// view_peer: a process on the name of a window's view of the line, for the table test of
// view peers. Copied under the brovik program's name it stands in for the window; under
// another name it is a squatter, a forger or a terminal program holding the port.
//
//   view_peer DEVICE [--hold] [--comm NAME] [--mode polling|idle|none] [--hand-over]
//
// --hold      opens DEVICE through the port layer's exclusive open (its lock and flag)
// --comm      sets the process name (prctl PR_SET_NAME)
// --mode      the view it serves: the window's recorder after polls that all answered,
//             an idle window's, or no name taken at all (none)
// --hand-over listens, then leaves the listening socket to a child that serves it and
//             ends: the name stays with a pid that is gone
//
// Prints "ready PID" (the pid that serves) on standard output once it listens (or holds,
// with --mode none), then serves until killed, ticking as the window's poll does.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "link/state/line_view.h"
#include "link/state/line_view_recorder.h"
#include "link/state/link_state.h"
#include "link/state/poll_outcome.h"
#include "link/state/thresholds.h"
#include "port/process/monotonic_clock.h"
#include "port/serial/posix_port.h"
#include "port/serial/serial_device.h"
#include "port/view/line_view_listener.h"

namespace {

using namespace brovik;

void sayReady(pid_t pid) {
  std::printf("ready %d\n", static_cast<int>(pid));
  std::fflush(stdout);
}

// Serves the view, a poll tick every period, the first at once; says it is ready after
// that first tick when sayIt.
int serve(const SerialDevice& device, LineViewListener& listener, PollMode mode, bool sayIt) {
  LinkState state;
  state.mode = mode;
  state.openPortNumber = mode == PollMode::Polling ? 2 : 0;
  state.statusWord = 0x0015;
  LineViewRecorder recorder;
  const auto text = [&] {
    LineView view = recorder.view(monotonicMs());
    view.device = device.path.string();
    view.deviceMajor = device.major;
    view.deviceMinor = device.minor;
    return serialiseLineView(view);
  };
  for (bool first = true;; first = false) {
    pollfd p{listener.fd(), POLLIN, 0};
    const int r = first ? 0 : ::poll(&p, 1, static_cast<int>(kPollInterval.count()));
    if (r > 0) {
      listener.serve(text);
      continue;
    }
    // A poll tick: every poll answered with controllers 1, 3 and 5.
    recorder.beforePollTick(state);
    std::optional<PollStep> poll;
    if (mode == PollMode::Polling) {
      state.silentPolls = 0;
      state.statusWord = 0x0015;
      state.stationOnline = {};
      for (const int k : {1, 3, 5}) state.stationOnline[static_cast<std::size_t>(k)] = 1;
      poll = PollStep{};
      poll->outcome = PollOutcome::Answered;
      poll->written = poll->read = true;
      poll->bytes = 7;
      poll->status = 0x0015;
      poll->replyMs = 30.0;
    }
    recorder.afterPollTick(poll, state, monotonicMs());
    recorder.afterRefresh(state, 2);
    if (first && sayIt) sayReady(::getpid());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: view_peer DEVICE [--hold] [--comm NAME] [--mode MODE] "
                 "[--hand-over]\n");
    return 2;
  }
  const std::string device = argv[1];
  bool hold = false, handOver = false;
  std::string mode = "polling";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--hold") {
      hold = true;
    } else if (a == "--hand-over") {
      handOver = true;
    } else if (a == "--comm" && i + 1 < argc) {
      ::prctl(PR_SET_NAME, argv[++i]);
    } else if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else {
      std::fprintf(stderr, "view_peer: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  PosixPortLayer port;
  OpenFailure failure;
  if (hold && port.openDevice(device, "COM2", failure) < 0) {
    std::fprintf(stderr, "view_peer: %s\n", failure.message.c_str());
    return 1;
  }
  const std::optional<SerialDevice> line = serialDeviceAt(device);
  if (!line) return 1;
  if (mode == "none") {
    sayReady(::getpid());
    for (;;) ::pause();
  }
  LineViewListener listener(::getuid());
  listener.follow(line);
  if (listener.fd() < 0) return 1;
  if (handOver) {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child > 0) {
      sayReady(child);
      return 0;  // the listener's pid goes; the child keeps the socket
    }
  }
  return serve(*line, listener, mode == "idle" ? PollMode::Idle : PollMode::Polling, !handOver);
}
