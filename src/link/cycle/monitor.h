#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "link/cycle/clock.h"
#include "link/cycle/poll_step.h"
#include "link/ops/port_ops.h"
#include "link/ops/window_view.h"
#include "link/state/link_state.h"
#include "link/state/thresholds.h"
#include "log/event_log.h"

namespace brovik {

// The probe text: this text in Windows-1251 followed by four NUL bytes, 35 bytes. It is
// written here in UTF-8 and converted once, by probeText(); the poll request and the
// escape block, plain bytes, are in the frames.
inline constexpr std::string_view kProbeTextUtf8 = " да пошел ты со своим DEZ .... ";
inline constexpr std::size_t kProbeTextNulls = 4;
const std::vector<std::uint8_t>& probeText();

// Texts of the status refresh.
inline constexpr std::string_view kLinkUpText = "Связь установлена";
inline constexpr std::string_view kLinkDownText = "Нет связи";
inline constexpr std::string_view kIdleModeText = "Можно переключать СОМ порты";
inline constexpr std::string_view kBusyModeText = " Идет опрос шлюза ";

// Status-bar panels written by the refresh.
inline constexpr int kPanelPort = 1;
inline constexpr int kPanelMode = 3;
inline constexpr int kPanelLink = 4;

// The pause before and after a one-shot send.
inline constexpr std::chrono::milliseconds kSendPause{500};

// The handlers of the operator window: the poll cycle, the status refresh and the
// operator's commands. They run on the user-interface thread; a handler that waits in
// an error box can have others run inside it, and goes on with what they left.
class LinkMonitor {
 public:
  LinkMonitor(LinkState& state, PortOperations& port, WindowView& view, LogSink& log,
              LocalClock& clock)
      : state_(state), port_(port), view_(view), log_(log), clock_(clock) {}

  void FormCreate();
  void FormClose();
  // The poll cycle, every 560 ms. Returns the tick's poll, when it made one.
  std::optional<PollStep> Timer2Timer();
  // The status refresh, every 200 ms.
  void Timer1Timer();
  void StartClick();
  void StopClick();
  void Button1Click();
  void Button2Click();
  void UpDown1Click();

  // Opens the selected port, writes one block and closes the port again, with a pause
  // before and after the write during which nothing else runs.
  void SendOnce(const std::uint8_t* block, std::int32_t length);

 private:
  void log(LogEvent event, const LocalStamp& stamp);

  LinkState& state_;
  PortOperations& port_;
  WindowView& view_;
  LogSink& log_;
  LocalClock& clock_;
};

}  // namespace brovik
