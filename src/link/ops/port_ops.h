#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/ops/box_presenter.h"
#include "link/ops/window_view.h"
#include "link/state/link_state.h"
#include "port/serial/port_layer.h"

namespace brovik {

// The error-box budget: a budgeted box is shown only while the incremented count is
// below this, so at most nine appear in a run.
inline constexpr std::int32_t kErrorBoxLimit = 10;

// The value both link counters are forced to when an error box is shown.
inline constexpr std::int32_t kForcedCounter = 3;

// The port operations: open and configure the selected port, close it, write to and
// read from the gateway, and report failures in error boxes. Every failure is shown
// (within the budget for the transfers) and never returned: the caller goes on. Why an
// open or a setup failed, which the boxes do not give, goes to standard error.
class PortOperations {
 public:
  PortOperations(LinkState& state, PortLayer& port, BoxPresenter& boxes, WindowView& view)
      : state_(state), port_(port), boxes_(boxes), view_(view) {}

  // Opens portName, applies the time-outs and the line settings; a box for each step
  // that fails, and every step is tried even after a failed open.
  void Nastrojka_COM();
  // Opens the selected port unless it is the one last opened (or failed).
  void EnsurePortForSelection();
  // Releases the port.
  void ClosePort();

  // Writes count bytes, blinking PeredK first.
  void MessageForRemikont(const std::uint8_t* data, std::int32_t count);
  // Reads up to count bytes into buffer from byte 0 on. Returns the count this read got,
  // taken before any box it shows (and whatever runs inside the box) can change the state.
  std::uint32_t ReadFromGateway(std::uint8_t* buffer, std::int32_t count);
  // Bytes received and waiting to be read on the open port; 0 when none or unknown. Shows
  // nothing: a failure here leaves the poll as it would be without the question.
  std::size_t WaitingBytes();
  // When the last byte of the latest read came, as the port layer told it.
  std::optional<std::chrono::steady_clock::time_point> LastByteTime() const;
  // Whether the open port takes its time over each byte (not a pseudo-terminal).
  bool TimedLine() const;
  // The system-error box for a failed write.
  void ShowLastError(const PortError& error);

 private:
  // One step of the budget: true when its box may be shown.
  bool budgetStep();
  void forceCounters();
  std::string portNumberText() const;
  // Why an open or a setup step failed, told beside the boxes, which give no cause.
  void tellCause(const OpenFailure& failure);

  LinkState& state_;
  PortLayer& port_;
  BoxPresenter& boxes_;
  WindowView& view_;
  std::optional<std::chrono::steady_clock::time_point> lastByte_;
};

}  // namespace brovik
