/*
 * Gathers what a LineView needs by watching LinkState from outside. The calls around each poll
 * tick and after each refresh copy the current state and detect a Start, while the polls
 * themselves are counted only in afterPollTick; view then assembles a snapshot without changing
 * anything.
 */
#include "link/state/line_view_recorder.h"

#include <algorithm>
#include <cmath>

#include "link/state/thresholds.h"

namespace brovik {
namespace {

ViewMode viewModeOf(PollMode mode) {
  switch (mode) {
    case PollMode::Polling:
      return ViewMode::Polling;
    case PollMode::Idle:
      return ViewMode::Idle;
    case PollMode::PortFailed:
      return ViewMode::PortFailed;
    case PollMode::SendingOnce:
      return ViewMode::Sending;
  }
  // Reached only when the stored number matches none of the named modes.
  return ViewMode::Idle;
}

}  // namespace

LineViewRecorder::TickStart LineViewRecorder::beforePollTick(const LinkState& state) {
  seeMode(state.mode);
  // Catches a Start that seeMode cannot, when the last mode seen was not Idle. Clearing twice does
  // no harm.
  if (state.mode == PollMode::Polling && state.silentPolls == 0 && state.replyStreak == 0)
    beginSinceStart();
  return {state.mode};
}

void LineViewRecorder::seeMode(PollMode mode) {
  if (lastMode_ == PollMode::Idle && (mode == PollMode::Polling || mode == PollMode::PortFailed))
    beginSinceStart();
  lastMode_ = mode;
}

// The times of the last reply and last tick are kept, so the reply age runs on across a Start.
void LineViewRecorder::beginSinceStart() {
  lastPolls_.clear();
  sent_ = 0;
  answered_ = 0;
  late_ = 0;
  garbled_ = 0;
}

void LineViewRecorder::seeState(const LinkState& state) {
  silentPolls_ = state.silentPolls;
  controllers_.clear();
  for (int k = 1; k < static_cast<int>(kStationSlots); ++k)
    if (state.stationOnline[static_cast<std::size_t>(k)] == 1) controllers_.push_back(k);
  statusWord_ = static_cast<std::uint16_t>(state.statusWord);
  // With no port open, the number already held stays.
  if (state.openPortNumber != 0) port_ = state.openPortNumber;
}

void LineViewRecorder::afterPollTick(const std::optional<PollStep>& poll, const LinkState& state,
                                     std::int64_t nowMs) {
  if (poll) {
    tickMs_ = nowMs;
    ++sent_;
    if (poll->outcome == PollOutcome::Answered) ++answered_;
    if (poll->outcome == PollOutcome::Late) ++late_;
    // A late reply also resets the age, though it does not count as answered.
    if (replied(poll->outcome)) lastReplyMs_ = nowMs;
    if (poll->garbled) ++garbled_;
    ViewPoll seen{poll->outcome, replied(poll->outcome) ? poll->status : std::nullopt,
                  std::nullopt};
    // Rounded to the tenth that the text carries: 21.26 becomes 21.3.
    if (poll->outcome == PollOutcome::Answered && poll->replyMs)
      seen.replyMs = std::round(*poll->replyMs * 10.0) / 10.0;
    lastPolls_.push_back(seen);
    while (lastPolls_.size() > kLineViewPolls) lastPolls_.pop_front();
  }
  seeMode(state.mode);
  seeState(state);
}

void LineViewRecorder::afterRefresh(const LinkState& state, int selectedPort) {
  seeMode(state.mode);
  // Set before seeState, so that an open port takes precedence over the selected one.
  port_ = selectedPort;
  seeState(state);
}

LineView LineViewRecorder::view(std::int64_t nowMs) const {
  LineView v;
  v.mode = viewModeOf(lastMode_);
  v.port = port_;
  v.lastPolls.assign(lastPolls_.begin(), lastPolls_.end());
  v.sent = sent_;
  v.answered = answered_;
  v.late = late_;
  v.garbled = garbled_;
  v.silentPolls = silentPolls_;
  v.linkUp = linkUp(v.silentPolls);
  // Held at 0 in case nowMs is earlier than the last reply.
  if (lastReplyMs_) v.replyAgeMs = std::max<std::int64_t>(nowMs - *lastReplyMs_, 0);
  v.controllers = controllers_;
  v.statusWord = statusWord_;
  v.tickMonoMs = tickMs_;
  v.nowMonoMs = nowMs;
  return v;
}

}  // namespace brovik
