#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace brovik::testing {

// Runs the event loop until condition holds or ms have passed; true when it held. The
// loop sleeps between checks, so the program's timers keep their pace on a busy machine.
inline bool waitUntil(const std::function<bool()>& condition, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > ms) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Queues a call to the event loop and runs the loop until the call has run: true when
// it ran within ms of being queued, that is when no handler held the thread that long.
inline bool answersWithin(int ms) {
  struct Probe {
    QElapsedTimer clock;
    qint64 ranAfter = -1;
  };
  const auto probe = std::make_shared<Probe>();  // outlives this call if the loop is stuck
  probe->clock.start();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [probe] { probe->ranAfter = probe->clock.elapsed(); },
      Qt::QueuedConnection);
  waitUntil([&] { return probe->ranAfter >= 0; }, ms);
  return probe->ranAfter >= 0 && probe->ranAfter <= ms;
}

}  // namespace brovik::testing
