#pragma once

#include "link/cycle/clock.h"
#include "link/cycle/monitor.h"
#include "link/ops/box_presenter.h"
#include "link/ops/closing_gate.h"
#include "link/ops/port_ops.h"
#include "link/ops/window_view.h"
#include "link/state/link_state.h"
#include "log/event_log.h"
#include "port/serial/port_layer.h"

namespace brovik {

// The window's handlers with what they reach, put together in one place, and the one
// way out of the program: however it ends (the window closed, a stop signal, the display
// gone), the close record is written once and nothing comes after it.
class LinkHandlers {
 public:
  LinkHandlers(LinkState& state, PortLayer& port, BoxPresenter& boxes, WindowView& view,
               LogSink& log, LocalClock& clock)
      : gate_(port, boxes, log),
        ops_(state, gate_.port(), gate_.boxes(), view),
        monitor_(state, ops_, view, gate_.log(), clock) {}

  LinkMonitor& monitor() { return monitor_; }

  // Runs FormClose the first time, then closes the gate to the port, the boxes and the
  // log. Later calls do nothing.
  void closeProgram() {
    if (gate_.closed()) return;
    monitor_.FormClose();
    gate_.close();
  }
  bool closed() const { return gate_.closed(); }

 private:
  ClosingGate gate_;
  PortOperations ops_;
  LinkMonitor monitor_;
};

}  // namespace brovik
