#include <QStyleFactory>
#include <exception>

#include "app/application.h"
#include "app/single_instance.h"
#include "link/clock.h"
#include "link/link_state.h"
#include "log/event_log.h"
#include "port/posix_port.h"
#include "port/user_dirs.h"
#include "ui/tform1.h"

int main(int argc, char** argv) {
  // Another copy of this program holds the line: leave at once, without a trace.
  if (brovik::SingleInstanceGuard()) return 1;

  BrovikApplication app(argc, argv);
  try {
    QApplication::setApplicationName("brovik");
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    brovik::PosixPortLayer port;
    brovik::EventLogFile log(brovik::defaultLogPath());
    brovik::SystemClock clock;
    TForm1 form(brovik::linkState, port, log, clock);
    Form1 = &form;
    form.show();
    BrovikApplication::exec();
  } catch (const std::exception& e) {
    BrovikApplication::showException(e.what());
  }
  return 0;
}
