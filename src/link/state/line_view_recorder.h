#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "link/state/line_view.h"
#include "link/state/link_state.h"
#include "link/state/poll_outcome.h"

namespace brovik {

// Keeps the window's view of the line from outside its handlers: it looks at the link
// state before and after each poll tick and after each refresh, and changes nothing in it.
// Its counts are its own, kept here and read by nothing but the view.
//
// A Start is seen, since nothing tells of it, as the mode leaving Idle for Polling or
// PortFailed, or as a poll tick that finds the counters as Start leaves them (Polling,
// both 0): the counts since Start and the last polls begin again there.
class LineViewRecorder {
 public:
  // What a poll tick finds, taken before its steps. A Start is noted here, before the
  // steps, so that ticks run inside this one's error boxes count after it.
  struct TickStart {
    PollMode mode = PollMode::Idle;
  };
  TickStart beforePollTick(const LinkState& state);

  // After the tick's steps, at nowMs on the monotonic clock, with the poll the tick made
  // (none for a tick that did not poll). Only a tick that polled is the view's last tick.
  void afterPollTick(const std::optional<PollStep>& poll, const LinkState& state,
                     std::int64_t nowMs);

  // After a refresh of the window, with the selector at selectedPort.
  void afterRefresh(const LinkState& state, int selectedPort);

  // The view at nowMs on the monotonic clock; the device is left to the caller.
  LineView view(std::int64_t nowMs) const;

 private:
  void seeMode(PollMode mode);
  void seeState(const LinkState& state);
  void beginSinceStart();

  PollMode lastMode_ = PollMode::Idle;  // the mode at process start
  int port_ = 0;
  std::int32_t silentPolls_ = LinkState{}.silentPolls;  // as the process starts
  std::vector<int> controllers_;
  std::uint16_t statusWord_ = 0;
  std::deque<ViewPoll> lastPolls_;
  std::uint64_t sent_ = 0;
  std::uint64_t answered_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t garbled_ = 0;
  std::optional<std::int64_t> lastReplyMs_;
  std::optional<std::int64_t> tickMs_;
};

}  // namespace brovik
