#include <unistd.h>

#include <QSocketNotifier>
#include <QStyleFactory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/application.h"
#include "app/command_line.h"
#include "app/single_instance.h"
#include "link/cycle/clock.h"
#include "link/state/link_state.h"
#include "log/event_log.h"
#include "port/process/diagnostics.h"
#include "port/process/signal_pipe.h"
#include "port/process/std_streams.h"
#include "port/process/user_dirs.h"
#include "port/serial/posix_port.h"
#include "ui/tform1.h"
#include "ui/window_look.h"
// Last: its _() is a macro.
#include "log/log_path.h"
#include "port/process/language.h"

namespace {

// What the exit hook needs while the window runs.
brovik::PosixPortLayer* runningPort = nullptr;

// Gives the port back: the exclusive flag cleared, the lock released, the descriptor
// closed. On a pseudo-terminal the flag would outlive the process and lock other users
// out of the line. Every port that the program opened goes, also one whose handle a
// handler dropped while it finished its steps behind the closed window.
void releasePort() {
  if (runningPort == nullptr) return;
  runningPort->releaseHeldPorts();
  brovik::linkState.portHandle = brovik::kNoPortHandle;
  runningPort = nullptr;
}

// The process ends without returning from main: the toolkit calls exit(1) when the
// display connection breaks (the X server ended at logout). The close record is still
// written, once, and the port given back; then the process ends with 0, since 1 means
// that another copy was running. What the standard streams hold is written first; the
// rest of the exit processing (the toolkit's own hooks among it) is skipped.
extern "C" void onExit() {
  if (runningPort == nullptr) return;
  if (Form1 != nullptr) Form1->FormClose();
  releasePort();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  brovik::ensureStandardStreams();
  brovik::setProgramName("brovik");
  // The messages of the command line in the user's language (the window's own texts are
  // Russian in every locale).
  brovik::setUpLanguage();
  // --help and --version are answered before anything starts; other arguments are noted.
  if (const auto answered = brovik::answerCommandLine(argc, argv)) return *answered;

  // A log or pipe that cannot take a write loses the write instead of ending the program;
  // stop signals wait in the pipe until the event loop takes them.
  brovik::ignoreWriteSignals();
  const bool signalsCaught = brovik::installStopSignals();
  if (!signalsCaught) {
    brovik::diagnose(brovik::fill(_("cannot catch the stop signals; they end the program without "
                                    "its close record: {1}"),
                                  {brovik::errnoText(errno)}));
  }

  // Another copy of this program holds the line: leave at once, without a trace.
  if (brovik::SingleInstanceGuard()) return 1;

  BrovikApplication app(argc, argv);
  brovik::PosixPortLayer port;
  try {
    QApplication::setApplicationName("brovik");
    QApplication::setStyle(QStyleFactory::create(brovik::ui::qs(brovik::ui::kStyleName)));
    brovik::EventLogFile log(brovik::logPathIn(brovik::homeDir()));
    brovik::SystemLocalClock clock;
    TForm1 form(brovik::linkState, port, log, clock);
    Form1 = &form;

    // A stop signal closes the window on the user-interface thread, whichever event loop
    // runs at the moment (a box's included): the same way out as the window's close.
    QSocketNotifier stopSignals(brovik::stopSignalFd(), QSocketNotifier::Read);
    stopSignals.setEnabled(signalsCaught);
    QObject::connect(&stopSignals, &QSocketNotifier::activated, &form, [&form] {
      brovik::takeStopSignal();
      form.close();
    });

    runningPort = &port;
    if (std::atexit(onExit) != 0) {
      brovik::diagnose(_("cannot set up the exit hook; a lost display skips the close record"));
    }
    form.show();
    BrovikApplication::exec();
    releasePort();
    Form1 = nullptr;
  } catch (const std::exception& e) {
    releasePort();
    BrovikApplication::showException(e.what());
  }
  return 0;
}
