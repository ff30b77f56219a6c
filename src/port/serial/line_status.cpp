/*
 * Queries a terminal's settings, modem lines and output queue, and classifies device majors.
 * tcgetattr() comes first as the test for a terminal; after it, an ioctl that fails leaves just
 * its own field unknown.
 */
#include "port/serial/line_status.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace brovik {

LineStatus readLineStatus(int fd) {
  LineStatus status;
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return status;
  status.hardwareFlowControl = (settings.c_cflag & CRTSCTS) != 0;
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) == 0) status.clearToSend = (lines & TIOCM_CTS) != 0;
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) == 0) status.outputQueued = queued;
  return status;
}

bool isPseudoTerminalMajor(unsigned int devMajor) {
  constexpr unsigned int kFirstUnix98 = 136;
  constexpr unsigned int kLastUnix98 = 143;
  constexpr unsigned int kBsd = 3;
  return (devMajor >= kFirstUnix98 && devMajor <= kLastUnix98) || devMajor == kBsd;
}

}  // namespace brovik
