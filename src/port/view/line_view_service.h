#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "link/state/line_view.h"
#include "link/state/line_view_recorder.h"
#include "link/state/link_state.h"
#include "port/process/monotonic_clock.h"
#include "port/serial/port_layer.h"
#include "port/serial/serial_device.h"
#include "port/view/line_view_listener.h"

namespace brovik {

// The window's view of the line, kept and offered beside the window's handlers: it reads
// the link state around the poll tick and after the refresh, keeps its own record, and
// listens on the name of the device that the window's port leads to. It changes nothing
// of the link state, the window, the log or the exit code, and no handler reads it.
class LineViewService {
 public:
  using MonotonicClock = std::function<std::int64_t()>;

  LineViewService(const LinkState& state, PortLayer& port, uid_t operatorUid,
                  MonotonicClock clock = monotonicMs);

  // Runs the poll tick's steps, then notes what they did: the poll they made, if any.
  void pollTick(const std::function<std::optional<PollStep>()>& steps);

  // After the refresh, with the selector at selectedPort: notes the state and takes
  // connections again after a pause. The device that the port leads to, after which the
  // view is named, is worked out only when the port to follow, its handle or the poll
  // mode changed (a port selected, a Start, a Stop), so that a port map changed in
  // between takes effect then: the refresh itself does no file system work. A name taken
  // by another process is tried again every kLineViewRetry. True when the listening
  // socket changed.
  bool afterRefresh(int selectedPort);

  // The listening socket is readable.
  void serve();

  // The record as a reader gets it now.
  std::string recordText() const;

  // No more listening, for good: the window is closing.
  void stop();

  // The listening socket (-1 when none) and whether connections are taken now.
  int fd() const { return listener_.fd(); }
  bool taking() const { return listener_.fd() >= 0 && !listener_.paused(); }
  const LineViewListener& listener() const { return listener_; }

  // The listener's news since the last call (a name taken by another process, and free
  // again), for the window to say.
  std::vector<std::string> takeNews() { return listener_.takeNews(); }

 private:
  const LinkState& state_;
  PortLayer& port_;
  MonotonicClock clock_;
  LineViewRecorder recorder_;
  LineViewListener listener_;
  std::optional<SerialDevice> device_;
  // What device_ was worked out for.
  struct Followed {
    int port = 0;
    int handle = -1;
    PollMode mode = PollMode::Idle;
    bool operator==(const Followed&) const = default;
  };
  std::optional<Followed> followed_;
  std::int64_t nextTry_ = 0;  // when a taken name is tried again
  bool stopped_ = false;
};

}  // namespace brovik
