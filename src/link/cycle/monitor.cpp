/*
 * Turns timer ticks and button clicks into port calls, log records and window updates. StartClick
 * resets the counters and enters Polling; Timer2Timer then runs one poll step per tick and derives
 * link events from silentPolls and replyStreak, while Timer1Timer copies the shared state to the
 * window. StopClick and the one-time sends go back to Idle and close the port.
 */
#include "link/cycle/monitor.h"

#include <string>

#include "link/state/frames.h"
#include "log/cp1251.h"

namespace brovik {

const std::vector<std::uint8_t>& probeText() {
  // Built on the first call and kept, so the returned reference stays valid. The zero bytes are
  // added after the conversion to Windows-1251.
  static const std::vector<std::uint8_t> bytes = [] {
    const std::string text = toWindows1251(kProbeTextUtf8);
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), kProbeTextNulls, 0);
    return out;
  }();
  return bytes;
}

void LinkMonitor::log(LogEvent event, const LocalStamp& stamp) {
  log_.WriteLogRecord(event, stamp, static_cast<std::int16_t>(view_.selectorPosition()));
}

void LinkMonitor::FormCreate() {
  view_.setLabel3(std::to_string(view_.selectorPosition()));
  log(LogEvent::ProgramLoaded, clock_.now());
}

void LinkMonitor::FormClose() {
  log(LogEvent::ProgramClosed, clock_.now());
}

std::optional<PollStep> LinkMonitor::Timer2Timer() {
  const LocalStamp stamp = clock_.now();
  // Cleared before the mode check, so an idle tick also drops the flags that Timer1Timer shows as
  // lamps.
  state_.stationOnline.fill(0);
  view_.setPriemK(state_.rxBlink == 0);
  view_.setPeredK(true);

  // Only a tick that polls decides on link events: an idle window must not repeat the
  // last event every tick.
  if (state_.mode != PollMode::Polling) return std::nullopt;

  WindowTransfers transfers(port_);
  const PollStep step = pollStep(state_, transfers);
  if (state_.silentPolls == 0) state_.replyStreak = state_.replyStreak + 1;
  if (state_.replyStreak > kStreakWrapAbove) state_.replyStreak = kStreakAfterWrap;

  // Equality keeps later ticks with a higher count from logging the loss again. The streak test
  // withholds the record while no reply has been counted since StartClick.
  if (state_.silentPolls == kLinkLostSilence && state_.replyStreak > 0) {
    log(LogEvent::LinkLost, stamp);
  }
  if (state_.silentPolls > kLineProblemSilence) {
    log(LogEvent::LineProblem, stamp);
    state_.silentPolls = kSilenceAfterLineProblem;
  }
  if (state_.silentPolls == 0 &&
      (state_.replyStreak == kStreakFirst || state_.replyStreak == kStreakRepeat)) {
    log(LogEvent::LinkEstablished, stamp);
  }
  return step;
}

void LinkMonitor::Timer1Timer() {
  view_.setPanelText(kPanelLink,
                     std::string(linkUp(state_.silentPolls) ? kLinkUpText : kLinkDownText));
  view_.setPanelText(kPanelPort, std::to_string(view_.selectorPosition()));
  const bool idle = state_.mode == PollMode::Idle;
  view_.setControlEnabled(Control::Start, idle);
  view_.setControlEnabled(Control::Stop, !idle);
  view_.setControlEnabled(Control::UpDown1, idle);
  view_.setPanelText(kPanelMode, std::string(idle ? kIdleModeText : kBusyModeText));
  // Slot 0 gets no lamp, so the loop starts at 1.
  for (int k = 1; k < static_cast<int>(kStationSlots); ++k)
    view_.setStationLamp(k, state_.stationOnline[k] == 1);
}

void LinkMonitor::StartClick() {
  const LocalStamp stamp = clock_.now();
  state_.mode = PollMode::Polling;
  state_.silentPolls = 0;
  state_.replyStreak = 0;
  port_.EnsurePortForSelection();
  log(LogEvent::PollingOn, stamp);
}

void LinkMonitor::StopClick() {
  const LocalStamp stamp = clock_.now();
  state_.mode = PollMode::Idle;
  port_.ClosePort();
  log(LogEvent::PollingOff, stamp);
}

// A timer tick handled while the mode is SendingOnce does not poll and keeps Start disabled. Both
// pauses block the calling thread, and the port is opened and closed within the call.
void LinkMonitor::SendOnce(const std::uint8_t* block, std::int32_t length) {
  state_.mode = PollMode::SendingOnce;
  clock_.pause(kSendPause);
  port_.EnsurePortForSelection();
  port_.MessageForRemikont(block, length);
  clock_.pause(kSendPause);
  state_.mode = PollMode::Idle;
  port_.ClosePort();
}

void LinkMonitor::Button1Click() {
  SendOnce(escapeBurst.data(), static_cast<std::int32_t>(escapeBurst.size()));
}

void LinkMonitor::Button2Click() {
  SendOnce(probeText().data(), static_cast<std::int32_t>(probeText().size()));
}

void LinkMonitor::UpDown1Click() {
  view_.setLabel3(std::to_string(view_.selectorPosition()));
}

}  // namespace brovik
