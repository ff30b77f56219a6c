#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <optional>

#include "link/state/link_state.h"
#include "port/serial/port_layer.h"
#include "port/view/line_view_service.h"

// Carries the view of the line on the window's event loop: the poll tick's steps run
// through it, the refresh tick tells it the selector, and a notifier on its listening
// socket hands waiting readers to it. Everything it does is plain code below.
class LineViewCarrier : public QObject {
  Q_OBJECT
 public:
  LineViewCarrier(const brovik::LinkState& state, brovik::PortLayer& port);

  void pollTick(const std::function<std::optional<brovik::PollStep>()>& steps) {
    service_.pollTick(steps);
  }
  void afterRefresh(int selectedPort);
  // The window is closing: no more readers.
  void stop();

  const brovik::LineViewService& service() const { return service_; }
  // How often readers woke the window so far.
  unsigned long wakeUps() const { return wakeUps_; }

 private:
  void readable();

  brovik::LineViewService service_;
  std::unique_ptr<QSocketNotifier> notifier_;
  unsigned long wakeUps_ = 0;
};
