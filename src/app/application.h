#pragma once

#include <QApplication>

// The application object. An exception that escapes an event handler is shown in the
// standard error box, and the program then ends with exit code 0: exceptions never
// cross the event loop.
class BrovikApplication : public QApplication {
 public:
  BrovikApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // The standard error box for an exception.
  static void showException(const char* what);
};
