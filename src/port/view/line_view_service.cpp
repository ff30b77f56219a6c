/*
 * Joins the recorder, which notes the link state around each poll tick and refresh, to the
 * listener, which hands the resulting record out. afterRefresh() picks the device to follow and
 * paces the retries; serve() builds the text only when a peer is to get it. After stop() the
 * recorder still takes notes, but nothing listens again.
 */
#include "port/view/line_view_service.h"

#include <utility>

#include "port/map/port_map.h"

namespace brovik {

LineViewService::LineViewService(const LinkState& state, PortLayer& port, uid_t operatorUid,
                                 MonotonicClock clock)
    : state_(state), port_(port), clock_(std::move(clock)), listener_(operatorUid) {}

void LineViewService::pollTick(const std::function<std::optional<PollStep>()>& steps) {
  // Must precede steps(), which may change the state that is noted here.
  recorder_.beforePollTick(state_);
  const std::optional<PollStep> poll = steps();
  recorder_.afterPollTick(poll, state_, clock_());
}

bool LineViewService::afterRefresh(int selectedPort) {
  recorder_.afterRefresh(state_, selectedPort);
  if (stopped_) return false;
  // An open port takes precedence over the selector; number 0 means none is open.
  const Followed now{state_.openPortNumber != 0 ? state_.openPortNumber : selectedPort,
                     state_.portHandle, state_.mode};
  const std::int64_t time = clock_();
  bool changed = false;
  if (followed_ != now) {
    followed_ = now;
    device_ = port_.serialDevice(comName(now.port), now.handle);
    changed = listener_.follow(device_);
    nextTry_ = time + kLineViewRetry.count();
  } else if (device_ && listener_.fd() < 0 && time >= nextTry_) {
    changed = listener_.follow(device_);
    nextTry_ = time + kLineViewRetry.count();
  }
  // Runs at each refresh, so a pause lasts no longer than until the next one.
  listener_.resume();
  return changed;
}

std::string LineViewService::recordText() const {
  LineView view = recorder_.view(clock_());
  if (device_) {
    view.device = device_->path.string();
    view.deviceMajor = device_->major;
    view.deviceMinor = device_->minor;
  }
  return serialiseLineView(view);
}

void LineViewService::serve() {
  if (stopped_) return;
  listener_.serve([this] { return recordText(); });
}

void LineViewService::stop() {
  stopped_ = true;
  listener_.close();
}

}  // namespace brovik
