#include "ui/line_view_carrier.h"

#include <unistd.h>

#include <string>

#include "port/process/diagnostics.h"

LineViewCarrier::LineViewCarrier(const brovik::LinkState& state, brovik::PortLayer& port)
    : service_(state, port, ::getuid()) {}

void LineViewCarrier::afterRefresh(int selectedPort) {
  // A notifier belongs to one socket: a socket replaced or closed takes its notifier along.
  const int before = service_.fd();
  const bool changed = service_.afterRefresh(selectedPort);
  for (const std::string& news : service_.takeNews()) brovik::diagnose(news);
  if (changed || service_.fd() != before || service_.fd() < 0) notifier_.reset();
  if (service_.fd() >= 0 && !notifier_) {
    notifier_ = std::make_unique<QSocketNotifier>(service_.fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LineViewCarrier::readable);
  }
  if (notifier_) notifier_->setEnabled(service_.taking());
}

void LineViewCarrier::readable() {
  ++wakeUps_;
  service_.serve();
  // Paused (out of descriptors): quiet until the next refresh.
  if (notifier_ && !service_.taking()) notifier_->setEnabled(false);
}

void LineViewCarrier::stop() {
  notifier_.reset();
  service_.stop();
}
