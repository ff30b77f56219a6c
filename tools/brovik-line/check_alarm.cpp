#include "check_alarm.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "check_print.h"
#include "check_verdict.h"

namespace brovik::line {
namespace {

volatile sig_atomic_t alarmPortHandle = -1;
std::string alarmText;  // written by the handler; set before the alarm is armed

extern "C" void onCheckAlarm(int) {
  const int fd = alarmPortHandle;
  if (fd >= 0) {
    // Output that flow control holds back would hold the close at exit for the port's
    // closing wait (30 s by default): it is thrown away first.
    ::tcflush(fd, TCOFLUSH);
    ::ioctl(fd, TIOCNXCL);  // the exclusive flag would outlive the process
  }
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, alarmText.data(), alarmText.size());
  ::_exit(kExitUnknown);
}

}  // namespace

void armAlarm(const CheckReport& report, const CheckOptions& options) {
  // Made now, while the check may still allocate: the alarm's handler only writes it.
  CheckOptions quiet = options;
  quiet.quiet = true;
  quiet.verbose = false;
  alarmText = reportText(report, quiet);
  struct sigaction action {};
  action.sa_handler = onCheckAlarm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(static_cast<unsigned>(options.timeoutSeconds));
}

void setAlarmPort(int handle) {
  alarmPortHandle = handle;
}

void disarmAlarm() {
  ::alarm(0);
  alarmPortHandle = -1;
}

}  // namespace brovik::line
