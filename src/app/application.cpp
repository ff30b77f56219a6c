/*
 * Wraps every event delivery in a try block. After the error box is dismissed, exit(0) only asks
 * the event loop to return, so main's closing steps still run.
 */
#include "app/application.h"

#include <QMessageBox>
#include <exception>

bool BrovikApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    showException(e.what());
  } catch (...) {
    showException("Unknown exception");
  }
  QCoreApplication::exit(0);
  return false;
}

void BrovikApplication::showException(const char* what) {
  QMessageBox::critical(nullptr, QCoreApplication::applicationName(), QString::fromLocal8Bit(what));
}
