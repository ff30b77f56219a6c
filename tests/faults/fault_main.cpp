#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <cstdlib>

#include "common/temp_home.h"
#include "port/process/signal_pipe.h"

// The fault tests run the window on Qt's offscreen platform, in a temporary home of their
// own. Like the program, they ignore the signals of writes that cannot be made, and they
// run in the C locale, so that the system's descriptions of errors are known texts.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  brovik::ignoreWriteSignals();
  brovik::testing::TempHome home;
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  return RUN_ALL_TESTS();
}
